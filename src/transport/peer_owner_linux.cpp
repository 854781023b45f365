// Linux: the kernel lists every TCP socket of this network namespace in
// /proc/net/tcp (IPv4 sockets) and /proc/net/tcp6 (IPv6 sockets, including
// those that reach an IPv4 address through its mapped form), each with the
// user that created it.
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "transport/peer_owner.h"

namespace vonra::transport {
namespace {

// Columns of a /proc/net/tcp* line: "sl local_address rem_address st
// tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode …".
constexpr std::size_t kLocalColumn = 1;
constexpr std::size_t kRemoteColumn = 2;
constexpr std::size_t kUidColumn = 7;
constexpr std::size_t kInodeColumn = 9;

// The whole of `text` as a number.
template <typename T>
bool parseNumber(std::string_view text, T& out, int base) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

template <typename T>
bool parseHex(std::string_view text, T& out) {
  return parseNumber(text, out, 16);
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as a number in this machine's byte
// order, so storing the number back gives the address's bytes; the port is
// printed in host order.
bool parseEndpoint(std::string_view text, TCPAddr& out) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !parseHex(text.substr(colon + 1), out.port)) return false;
  const std::string_view ip = text.substr(0, colon);
  if (ip.size() != 8 && ip.size() != 32) return false;
  out.ip = {};
  std::uint8_t* at = out.ip.data();
  if (ip.size() == 8) {  // IPv4, kept IPv6-mapped
    out.ip[10] = 0xff;
    out.ip[11] = 0xff;
    at += 12;
  }
  for (std::size_t i = 0; i < ip.size(); i += 8) {
    std::uint32_t word = 0;
    if (!parseHex(ip.substr(i, 8), word)) return false;
    std::memcpy(at, &word, sizeof word);
    at += sizeof word;
  }
  return true;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

}  // namespace

Result<bool> PeerOwnedByThisUser(const TCPAddr& peer, const TCPAddr& local) {
  bool any_table = false;
  Error last = Error("no table of TCP connections");
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = ReadFile(table);
    if (!text) {  // tcp6 is missing on a system without IPv6
      last = text.error();
      continue;
    }
    any_table = true;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      const auto f = fields(line);
      if (f.size() <= kInodeColumn) continue;
      // The connecting socket's entry: its own address is our peer, and it
      // is connected to our end.
      TCPAddr entry_local, entry_remote;
      if (!parseEndpoint(f[kLocalColumn], entry_local) || entry_local != peer ||
          !parseEndpoint(f[kRemoteColumn], entry_remote) || entry_remote != local) {
        continue;
      }
      // Inode 0: a closed connection's remains (time-wait, orphaned); they
      // are shown with uid 0 whoever made them, so they prove nothing.
      if (f[kInodeColumn] == "0") continue;
      uid_t uid = 0;
      if (!parseNumber(f[kUidColumn], uid, 10)) return false;
      return uid == ::geteuid();
    }
  }
  if (!any_table) return Fail(Wrap("owner of a local connection", last));
  return false;
}

}  // namespace vonra::transport
