// Shared-memory names and segments. Names are built without a leading
// "/" (the same text goes to the router at login); the platform calls add
// the "/" that Linux's shm_open and sem_open require.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mqClientInt.h"

void _mqClient_shmBaseName(char *buf, size_t size, uint32_t contextNum, uint32_t seqNum, char suffix);
int _mqClient_shmSemName(char *buf, size_t size, const char *baseName);
int _mqClient_shmFifoName(char *buf, size_t size, const char *baseName, uint32_t first, uint32_t second);
// The object name Linux wants: name with a leading "/".
void _mqClient_shmPlatformName(char *buf, size_t size, const char *name);
uint32_t _mqClient_shmNextSeqNum(void);

// The process id in a name made by _mqClient_shmBaseName, or -1.
int _mqClient_shmCreatorPid(const char *name);
// The text is a base name as _mqClient_shmBaseName makes them (without a
// suffix) and nothing else: "Deduro<pid>_c<number>_<number>".
bool _mqClient_shmIsBaseName(const char *text);
// The process has ended (also when it waits to be reaped).
bool _mqClient_shmProcessEnded(int pid);
// 0 when the object behind fd is this user's alone (no group or other
// access) and the process named in its name still runs; else the error
// number that tells why not.
int _mqClient_shmCheckOwner(int fd, const char *name);
int _mqClient_initSharedMemSegment(int *fd_p, const char *name, bool creator, void **addr_pp, uint32_t *size_p);
int _mqClient_destroySharedMemSegment(int fd, const char *name, bool creator, void *addr, uint32_t size);
