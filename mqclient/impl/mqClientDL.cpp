// Dynamic loading. A library the loader cannot find on its search path is
// tried once more beside the file that holds this code.
#include "mqClientDL.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

// dlerror() also clears the pending error, so a second call with no new failure returns null; the
// fallback text keeps a null out of the "%s" formats.
const char *dlErrorText() {
  const char *e = dlerror();
  return e ? e : "unknown error";
}

}  // namespace

// Returns a record the caller releases with _mqClient_dlClose, or null once both attempts have
// failed.
_mqClient_dlLib_t *_mqClient_dlOpen(const char *path, bool report) {
  // Zeroed memory leaves fileName empty, which _mqClient_getSymbolFromSharedLib takes to mean that
  // no file name is recorded yet.
  auto *lib = static_cast<_mqClient_dlLib_t *>(calloc(1, sizeof(_mqClient_dlLib_t)));
  if (lib == nullptr) return nullptr;
  // RTLD_NOW binds undefined symbols during the open, so an unresolved one fails here and not at a
  // later call.
  lib->handle_p = dlopen(path, RTLD_NOW);
  if (lib->handle_p != nullptr) return lib;
  char firstError[512];
  // Copied because later dl calls may replace the loader's text, and this one is still reported if
  // dladdr finds no file.
  snprintf(firstError, sizeof firstError, "%s", dlErrorText());
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Could not load library '%s' without tweaking the path, error: %s", path,
               firstError);
  Dl_info info;
  const char *lastError = firstError;
  // Declared outside the block below because lastError may point to it when the failure is
  // reported.
  char secondError[512];
  if (dladdr(reinterpret_cast<void *>(&_mqClient_dlOpen), &info) != 0 && info.dli_fname != nullptr) {
    char beside[1024];
    snprintf(beside, sizeof beside, "%s", info.dli_fname);
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "dazedaVodada found at '%s'", beside);
    char *slash = strrchr(beside, '/');
    // Keeps the directory with its slash: for "/opt/lib/libx.so" the slash is at 8, keep is 9, and
    // "liby.so" gives "/opt/lib/liby.so". Without a slash, keep is 0 and path replaces the whole
    // text.
    size_t keep = slash ? (size_t)(slash - beside + 1) : 0;
    snprintf(beside + keep, sizeof beside - keep, "%s", path);
    lib->handle_p = dlopen(beside, RTLD_NOW);
    if (lib->handle_p != nullptr) return lib;
    snprintf(secondError, sizeof secondError, "%s", dlErrorText());
    lastError = secondError;
  }
  if (report)
    MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_LIBRARY_NOT_LOADED, MQCLIENT_LOG_ERROR, "Could not load library '%s', error: %s",
                       path, lastError);
  else
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Could not load library '%s', error: %s", path, lastError);
  free(lib);
  return nullptr;
}

// Function pointers taken from the library, and the name from _mqClient_dlGetName, must not be
// used after this.
void _mqClient_dlClose(_mqClient_dlLib_t *lib) {
  if (lib == nullptr) return;
  if (lib->handle_p) dlclose(lib->handle_p);
  free(lib);
}

static _mqClient_dlFunc lookUp(void *handle, const char *name, bool optional) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Trying to load symbol '%s'", name);
  // Drops any stale error, so that the text read after dlsym belongs to this lookup.
  dlerror();
  void *sym = dlsym(handle, name);
  const char *err = sym ? nullptr : dlerror();
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Tried to load symbol '%s', pointer: %p dlerror: %s", name, sym,
               err ? err : "(none)");
  // The optional flag only suppresses the error record; the caller gets null either way.
  if (sym == nullptr) {
    char text[512];
    snprintf(text, sizeof text, "%s", err ? err : "symbol not found");
    MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Could not load symbol '%s', error: %s (manual)", name, text);
    if (!optional)
      MQCLIENT_SET_ERROR(MQCLIENT_SUBCODE_INTERNAL_ERROR, MQCLIENT_LOG_ERROR, "Could not load symbol '%s', error: %s",
                         name, text);
  }
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "returning symbol '%s', pointer: %p", name, sym);
  return reinterpret_cast<_mqClient_dlFunc>(sym);
}

_mqClient_dlFunc _mqClient_getSymbolFromMain(const char *name, bool optional) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_getSymbolFromMain called, %s", name);
  return lookUp(RTLD_DEFAULT, name, optional);
}

_mqClient_dlFunc _mqClient_getSymbolFromSharedLib(_mqClient_dlLib_t *lib, const char *name, bool optional) {
  MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "_mqClient_getSymbolFromSharedLib called, %p, %s", (void *)lib, name);
  if (lib == nullptr) return nullptr;
  _mqClient_dlFunc f = lookUp(lib->handle_p, name, optional);
  // Runs for the first symbol found only, since even "unknown" makes the name non-empty.
  if (f != nullptr && lib->fileName[0] == '\0') {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(f), &info) != 0 && info.dli_fname != nullptr) {
      snprintf(lib->fileName, sizeof lib->fileName, "%s", info.dli_fname);
    } else {
      MQCLIENT_LOG(MQCLIENT_LOG_DEBUG, "Did not find file name for %s('%p')", name, (void *)f);
      snprintf(lib->fileName, sizeof lib->fileName, "%s", "unknown");
    }
  }
  return f;
}

int _mqClient_dlLoadSymbols(_mqClient_dlLib_t **lib_pp, const char *path, const _mqClient_dlSymbol_t *table,
                            uint32_t count) {
  *lib_pp = _mqClient_dlOpen(path, true);
  if (*lib_pp == nullptr) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    *table[i].dest_p = _mqClient_getSymbolFromSharedLib(*lib_pp, table[i].name, table[i].optional != 0);
    // On this failure the library stays open in *lib_pp and earlier entries keep their pointers,
    // so the caller still has to close it. A missing optional symbol leaves null in its
    // destination, to be tested before calling.
    if (*table[i].dest_p == nullptr && !table[i].optional) return -1;
  }
  return 0;
}

// Empty until a symbol has been found; the text lives inside the record.
const char *_mqClient_dlGetName(const _mqClient_dlLib_t *lib) { return lib ? lib->fileName : nullptr; }
