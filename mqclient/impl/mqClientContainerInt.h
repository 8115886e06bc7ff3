// Helpers shared by the container sources (records, growth, field codec).
#pragma once

#include "mqClientMsg.h"

mqClient_container_t *_mqClient_container_allocRecord(void);
uint32_t _mqClient_container_partOffset(uint32_t part);
void _mqClient_container_shrink(mqClient_container_t *c, char *pos, uint32_t amount);

// Decodes the field at p (at most avail bytes). Returns its total length,
// or 0 with the last error set. Map and stream values are reported with
// their type and length only; the caller opens the sub-container.
uint32_t _mqClient_container_decodeField(const char *p, uint64_t avail, mqClient_field_t *field_p);
// Reads a map entry's name field. Returns its total length (2 = no name,
// *name_pp NULL), or 0 with the last error set.
uint32_t _mqClient_container_readName(const char *p, uint64_t avail, const char **name_pp);
// Map only: when `name` is the map's last field, no other field has that
// name and its value is a string as long as `value`, writes `value` over
// it and returns true. The bytes are then exactly those a delete and an
// add of the field would leave, without moving the map. False, with the
// map untouched, in every other case (the caller deletes and adds).
bool _mqClient_container_replaceLastString(mqClient_container_t *c, const char *name, const char *value);
