// Reading a WebSocket URL ("wss://relay.example.com:7444/ws/agent"), private
// to this folder.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vonra::transport::wss::detail {

struct WSSURL {
  std::string host;       // for resolving, SNI and verification; IPv6 without brackets
  std::string port;       // "443" when the URL names none
  std::string authority;  // the Host header: host and port as written
  std::string target;     // path and query, "/" at least
};

// Accepts "wss" (and its HTTP spelling "https"); plain "ws" is refused, as is
// a URL carrying user information.
[[nodiscard]] Result<WSSURL> parseWSSURL(std::string_view url);

}  // namespace vonra::transport::wss::detail
