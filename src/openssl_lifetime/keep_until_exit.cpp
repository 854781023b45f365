// Linked into every program (and test program) that uses OpenSSL: it tells
// OpenSSL, before anything else touches it, not to tear its global state
// down from an exit handler. Connection tasks run on detached threads and can
// still be inside OpenSSL while the process exits; a cleanup at that moment
// would pull shared state from under them (and leaves their per-thread state
// unreachable). The operating system reclaims everything at exit anyway.
#include <openssl/crypto.h>

namespace {

[[gnu::constructor(101)]] void keepOpenSSLUntilExit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
