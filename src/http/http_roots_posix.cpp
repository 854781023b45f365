/*
 * Sets no option, so each handle keeps libcurl's default trust settings.
 */
#include "http/http_roots.h"

namespace vonra::http::detail {

void UseSystemRoots(CURL*) {}

}  // namespace vonra::http::detail
