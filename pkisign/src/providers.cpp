#include "providers.h"

#include <openssl/err.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <mutex>

namespace velvona::pkisign::detail {

// Certificates exported by older tools encrypt their bags with RC2 or
// single DES, which OpenSSL 3 keeps in its legacy provider. The PKCS#12
// decoder has no library-context form, so the providers go into the default
// context. Loading "default" explicitly keeps it present now that a
// provider is loaded by hand. Without the legacy module such files fail
// later with OpenSSL's "unsupported" error, which names the algorithm.
//
// Both stay loaded until the process exits. They are unloaded then, ahead
// of OpenSSL's own clean-up (registered earlier, so run later): a provider
// still held at that point leaves its inner library context behind.
namespace {
OSSL_PROVIDER* g_default = nullptr;
OSSL_PROVIDER* g_legacy = nullptr;

void unload_at_exit() {
  if (g_legacy) OSSL_PROVIDER_unload(g_legacy);
  if (g_default) OSSL_PROVIDER_unload(g_default);
  g_legacy = g_default = nullptr;
}
}  // namespace

void ensure_providers() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_default = OSSL_PROVIDER_try_load(nullptr, "default", 1);
    g_legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
    ERR_clear_error();
    std::atexit(unload_at_exit);
  });
}

}  // namespace velvona::pkisign::detail
