/*
 * The POSIX side of the socket layer: there is nothing to start, and error texts come from
 * strerror and gai_strerror.
 */
#include <netdb.h>

#include <cstring>

#include "transport/socket_system.h"

namespace vonra::transport {

Result<void> StartSockets() {
  return Ok();
}

std::string SocketErrorText(int code) {
  std::string text = std::strerror(code);
  // Only an ASCII capital is lowered, so "Connection refused" becomes "connection refused".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string LookupErrorText(int code) {
  return ::gai_strerror(code);
}

}  // namespace vonra::transport
