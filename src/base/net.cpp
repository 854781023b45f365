/*
 * Splits "host:port" text and parses IP literals into 16 bytes. SplitHostPort takes the port after
 * the last colon and allows colons in the host only inside brackets. ParseIP tries dotted decimal
 * first, stored in the IPv4-mapped form (::ffff:a.b.c.d), then the colon form; IsLoopbackHost
 * builds on ParseIP.
 */
#include "base/net.h"

#include <fmt/format.h>

#include <cstring>

#include "base/text.h"

namespace vonra {

namespace {

// An empty address gives the bare reason, without the "address :" part.
Error addrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error(std::string(why));
  return Error(fmt::format("address {}: {}", addr, why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  const auto colon = hostport.rfind(':');
  // Example: "example.org" fails with "address example.org: missing port in address".
  if (colon == std::string_view::npos) return Fail(addrError(hostport, kMissingPort));

  std::string_view host;
  std::size_t open_from = 0;   // no '[' may appear from here on
  std::size_t close_from = 0;  // no ']' may appear from here on
  // Example: "[::1]:22" has ']' at 4 and the last ':' at 5, giving host "::1" and port "22".
  if (hostport.front() == '[') {
    // The first ']' must stand just before the last ':'.
    const auto end = hostport.find(']');
    if (end == std::string_view::npos) {
      return Fail(addrError(hostport, "missing ']' in address"));
    }
    if (end + 1 == hostport.size()) return Fail(addrError(hostport, kMissingPort));
    // "[::1]:22:3" fails with too many colons, "[::1]x:22" with a missing port.
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return Fail(addrError(hostport, kTooManyColons));
      return Fail(addrError(hostport, kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    // An unbracketed IPv6 such as "::1:22" leaves a colon in the host.
    if (host.find(':') != std::string_view::npos) {
      return Fail(addrError(hostport, kTooManyColons));
    }
  }
  // Past the leading '[' and the matching ']' no bracket may appear, so "a[b:1" fails.
  if (hostport.find('[', open_from) != std::string_view::npos) {
    return Fail(addrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.find(']', close_from) != std::string_view::npos) {
    return Fail(addrError(hostport, "unexpected ']' in address"));
  }
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal into four bytes at `out`.
bool parseIPv4(std::string_view text, std::uint8_t* out) {
  std::uint8_t parts[4] = {};
  int count = 0;  // parts begun
  unsigned value = 0;
  int digits = 0;  // of the current part
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // A part that began with '0' and gets another digit has a leading zero: "01" fails, "0"
      // passes.
      if (digits > 0 && value == 0) return false;  // a leading zero
      if (digits == 0 && ++count > 4) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      ++digits;
    } else if (c == '.' && digits > 0 && count < 4) {
      parts[count - 1] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // A trailing dot or fewer than four parts fails; `out` is written only on success.
  if (count < 4 || digits == 0) return false;
  parts[3] = static_cast<std::uint8_t>(value);
  std::memcpy(out, parts, 4);
  return true;
}

// Groups of up to four hex digits separated by ':', at most one "::" for a
// run of zero groups, and optionally dotted decimal for the last 32 bits.
bool parseIPv6(std::string_view text, std::uint8_t* out) {
  std::uint8_t buf[16] = {};
  std::size_t at = 0;              // bytes filled
  std::optional<std::size_t> gap;  // where "::" stands
  std::size_t i = 0;
  if (text.empty()) return false;
  // A leading "::" is read from its second colon, which marks the gap at 0; a single leading ':'
  // fails.
  if (text[0] == ':') {
    if (text.size() < 2 || text[1] != ':') return false;
    i = 1;
  }
  std::size_t token = i;  // where the current group starts
  unsigned value = 0;
  int digits = 0;
  while (i < text.size()) {
    char c = text[i++];
    if (int h = hexValue(c); h >= 0) {
      if (digits == 4) return false;
      value = value << 4 | static_cast<unsigned>(h);
      ++digits;
      continue;
    }
    if (c == ':') {
      token = i;
      // A colon with no digits before it is the "::"; a second one, as in "1:::2", fails.
      if (digits == 0) {
        if (gap) return false;
        gap = at;
        continue;
      }
      if (i == text.size()) return false;  // a trailing single ':'
      if (at + 2 > 16) return false;
      buf[at++] = static_cast<std::uint8_t>(value >> 8);
      buf[at++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
      continue;
    }
    if (c == '.' && at + 4 <= 16 && parseIPv4(text.substr(token), buf + at)) {
      at += 4;
      digits = 0;
      i = text.size();
      break;
    }
    return false;
  }
  if (digits > 0) {
    if (at + 2 > 16) return false;
    buf[at++] = static_cast<std::uint8_t>(value >> 8);
    buf[at++] = static_cast<std::uint8_t>(value);
  }
  if (gap) {
    if (at == 16) return false;  // "::" must stand for at least one group
    std::size_t tail = at - *gap;
    // Example "1::2": bytes 00 01 00 02, gap 2, tail 2; the tail moves to bytes 14 and 15 and
    // bytes 2 to 13 become zero.
    std::memmove(buf + 16 - tail, buf + *gap, tail);
    std::memset(buf + *gap, 0, 16 - tail - *gap);
    at = 16;
  }
  if (at != 16) return false;
  std::memcpy(out, buf, 16);
  return true;
}

}  // namespace

std::optional<IPBytes> ParseIP(std::string_view text) {
  IPBytes ip{};
  if (parseIPv4(text, ip.data() + 12)) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    return ip;
  }
  if (parseIPv6(text, ip.data())) return ip;
  return std::nullopt;
}

bool IsLoopbackHost(std::string_view host) {
  // A bracketed host such as "[::1]" is unwrapped first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (EqualFoldASCII(host, "localhost")) return true;
  auto ip = ParseIP(host);
  if (!ip) return false;
  static constexpr IPBytes kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (*ip == kLoopback6) return true;
  // Any address whose first IPv4 byte is 127, in either form, counts.
  return std::memcmp(ip->data(), kMapped, 12) == 0 && (*ip)[12] == 127;
}

}  // namespace vonra
