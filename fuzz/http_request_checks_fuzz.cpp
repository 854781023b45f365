// The HTTP proxy's checks of what the relay asks for: the request target, the
// method token and the header fields, with what their results must satisfy
// whatever the input:
//   - a target that passes starts with '/' but not "//", holds only bytes
//     0x21-0x7e, has a valid escape after every '%', passes again unchanged,
//     and appended to the service's origin leaves host and port as they are;
//   - IsHTTPToken agrees with the token grammar written out independently;
//   - header fields that pass have canonical token names, each once, none of
//     Host, the body's framing, the hop-by-hop fields or those Connection
//     names, values free of CR, LF and NUL, and a User-Agent; fields that are
//     refused had a bad name or value.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <map>
#include <set>
#include <string>

#include "agent/http_request_checks.h"
#include "base/build_settings.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "http/http.h"
#include "http/http_url.h"

namespace vonra::fuzz {
namespace {

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// RFC 9110's tchar, spelt out.
bool tokenChar(char c) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         kSymbols.find(c) != std::string_view::npos;
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

void checkTarget(std::string_view path) {
  auto target = agent::RequestTarget(path);
  if (!target) return;
  const std::string& t = *target;
  Require(t.starts_with('/'), "a request target starts with '/'");
  Require(!t.starts_with("//"), "a request target never names a host");
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    Require(c >= 0x21 && c < 0x7f, "a request target holds visible ASCII only");
    if (c == '%') {
      Require(i + 2 < t.size() && isHex(t[i + 1]) && isHex(t[i + 2]),
              "every '%' in a request target starts an escape");
    }
  }
  auto again = agent::RequestTarget(t);
  Require(again && *again == t, "a request target passes the check unchanged");
  // The proxy appends the target to the service's origin: the request must
  // stay there.
  auto url = http::ParseURL("http://localhost:11434" + t);
  Require(url && url->host == "localhost" && url->port == "11434",
          "a request target keeps the request on the service's host and port");
}

bool hopByHop(std::string_view canonical) {
  return canonical == "Connection" || canonical == "Keep-Alive" || canonical == "Upgrade" ||
         canonical == "Te" || canonical == "Trailer" || canonical.starts_with("Proxy-");
}

void checkHeaders(const std::map<std::string, std::string>& fields) {
  auto headers = agent::RequestHeaders(fields);
  bool acceptable = true;
  for (const auto& [name, value] : fields) {
    if (!token(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      acceptable = false;
    }
  }
  Require(headers.has_value() == acceptable,
          "header fields are refused exactly for a bad name or value");
  if (!headers) return;

  // The names Connection lists, canonical.
  std::set<std::string> named;
  for (const auto& [name, value] : fields) {
    if (!EqualFoldASCII(name, "connection")) continue;
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      named.insert(http::CanonicalHeaderKey(TrimBlanks(rest.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  std::set<std::string> seen;
  for (const auto& [name, value] : *headers) {
    Require(token(name), "a field name is a token");
    Require(http::CanonicalHeaderKey(name) == name, "a field name is canonical");
    Require(seen.insert(name).second, "each field is sent once");
    Require(name != "Host" && name != "Content-Length" && name != "Transfer-Encoding",
            "Host and the body's framing are left to the client");
    Require(!hopByHop(name), "hop-by-hop fields stay behind");
    Require(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
            "a field value holds no CR, LF or NUL");
    // Our own User-Agent, where the relay's did not come through.
    if (name == "User-Agent" && value == std::string("vonra/") + build::kVersion) continue;
    Require(!named.contains(name), "fields Connection names stay behind");
    bool from_relay = false;
    for (const auto& [in_name, in_value] : fields) {
      from_relay |= http::CanonicalHeaderKey(in_name) == name && in_value == value;
    }
    Require(from_relay, "a field sent is one the relay gave");
  }
  Require(seen.contains("User-Agent"), "a User-Agent is always sent");
}

}  // namespace
}  // namespace vonra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vonra;
  FuzzedDataProvider in(data, size);
  const std::string path = in.ConsumeRandomLengthString(1024);
  fuzz::checkTarget(path);

  const std::string method = in.ConsumeRandomLengthString(64);
  fuzz::Require(agent::IsHTTPToken(method) == fuzz::token(method),
                "IsHTTPToken follows the token grammar");

  std::map<std::string, std::string> fields;
  while (in.remaining_bytes() > 0 && fields.size() < 32) {
    std::string name = in.ConsumeRandomLengthString(64);
    fields.insert_or_assign(std::move(name), in.ConsumeRandomLengthString(256));
  }
  fuzz::checkHeaders(fields);
  return 0;
}
