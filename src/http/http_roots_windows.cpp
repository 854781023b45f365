/*
 * Turns on libcurl's native-CA flag, replacing any SSL option bits set earlier.
 */
#include "http/http_roots.h"

namespace vonra::http::detail {

void UseSystemRoots(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace vonra::http::detail
