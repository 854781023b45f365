// The system's trusted roots for the HTTP client's TLS (libcurl over OpenSSL
// on every platform). Internal to http/.
#pragma once

#include <curl/curl.h>

namespace vonra::http::detail {

// POSIX: OpenSSL's own default locations, which libcurl uses unasked.
// Windows: the system's certificate store ("ROOT"), which libcurl hands to
// OpenSSL only when asked to.
void UseSystemRoots(CURL* curl);

}  // namespace vonra::http::detail
