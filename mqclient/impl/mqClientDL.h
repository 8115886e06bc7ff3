// Optional shared libraries opened at run time, and symbols resolved from
// them or from the main program.
#pragma once

#include <cstdint>

#include "mqClientInt.h"

typedef struct _mqClient_dlLib {
  void *handle_p;
  char fileName[1024];  // file holding the first symbol found
} _mqClient_dlLib_t;

typedef void (*_mqClient_dlFunc)(void);

typedef struct _mqClient_dlSymbol {
  const char *name;
  _mqClient_dlFunc *dest_p;
  uint8_t optional;
} _mqClient_dlSymbol_t;

_mqClient_dlLib_t *_mqClient_dlOpen(const char *path, bool report);
void _mqClient_dlClose(_mqClient_dlLib_t *lib);
_mqClient_dlFunc _mqClient_getSymbolFromMain(const char *name, bool optional);
_mqClient_dlFunc _mqClient_getSymbolFromSharedLib(_mqClient_dlLib_t *lib, const char *name, bool optional);
int _mqClient_dlLoadSymbols(_mqClient_dlLib_t **lib_pp, const char *path, const _mqClient_dlSymbol_t *table,
                            uint32_t count);
const char *_mqClient_dlGetName(const _mqClient_dlLib_t *lib);
