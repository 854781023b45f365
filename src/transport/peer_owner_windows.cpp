// Windows: the IP helper lists every TCP connection with the process that
// owns it; the process's token names its user.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>
// after windows.h
#include <iphlpapi.h>

#include <cstring>
#include <optional>
#include <vector>

#include "transport/peer_owner.h"

namespace vonra::transport {
namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  HANDLE* out() { return &h_; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = nullptr;
};

// The TOKEN_USER of a process's token (its user's SID), or nothing when the
// process is gone or we may not look at it.
std::optional<std::vector<BYTE>> tokenUser(HANDLE process) {
  Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, token.out())) return std::nullopt;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> buf(size);
  if (!GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return std::nullopt;
  return buf;
}

// Whether process `pid` runs as the same user as this process.
bool processOfThisUser(DWORD pid) {
  if (pid == 0) return false;  // the idle process: a connection's remains
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  // Another user's process is often closed to us; either way it is not ours.
  if (process.get() == nullptr) return false;
  auto theirs = tokenUser(process.get());
  auto ours = tokenUser(GetCurrentProcess());
  if (!theirs || !ours) return false;
  return EqualSid(reinterpret_cast<TOKEN_USER*>(theirs->data())->User.Sid,
                  reinterpret_cast<TOKEN_USER*>(ours->data())->User.Sid) != FALSE;
}

// The table of `family`'s TCP connections with their owning processes; the
// table may grow between the size query and the copy, so ask again.
std::optional<std::vector<BYTE>> connectionTable(ULONG family) {
  std::vector<BYTE> buf;
  DWORD size = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD rc = GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    buf.resize(size);
  }
  return std::nullopt;
}

TCPAddr mappedV4(DWORD addr, DWORD port) {
  TCPAddr out;
  out.ip[10] = 0xff;
  out.ip[11] = 0xff;
  std::memcpy(out.ip.data() + 12, &addr, 4);  // network byte order as stored
  out.port = ntohs(static_cast<u_short>(port));
  return out;
}

TCPAddr v6(const UCHAR (&addr)[16], DWORD port) {
  TCPAddr out;
  std::memcpy(out.ip.data(), addr, 16);
  out.port = ntohs(static_cast<u_short>(port));
  return out;
}

}  // namespace

Result<bool> PeerOwnedByThisUser(const TCPAddr& peer, const TCPAddr& local) {
  auto v4_table = connectionTable(AF_INET);
  auto v6_table = connectionTable(AF_INET6);
  if (!v4_table && !v6_table) {
    return Fail(Error("owner of a local connection: the TCP connection table is unavailable"));
  }
  // The connecting socket's row: its own end is our peer, its far end ours.
  if (v4_table) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4_table->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (mappedV4(row.dwLocalAddr, row.dwLocalPort) == peer &&
          mappedV4(row.dwRemoteAddr, row.dwRemotePort) == local) {
        return processOfThisUser(row.dwOwningPid);
      }
    }
  }
  if (v6_table) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6_table->data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      if (v6(row.ucLocalAddr, row.dwLocalPort) == peer &&
          v6(row.ucRemoteAddr, row.dwRemotePort) == local) {
        return processOfThisUser(row.dwOwningPid);
      }
    }
  }
  return false;
}

}  // namespace vonra::transport
