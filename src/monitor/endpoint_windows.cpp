#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <string>

#include "base/wide_text.h"
#include "monitor/endpoint.h"
#include "monitor/local_socket.h"

namespace vonra::monitor {
namespace {

Error winError(std::string_view what, DWORD code = ::GetLastError()) {
  return Errorf("{}: Windows error {}", what, code);
}

// This process' user as a SID string ("S-1-5-21-…").
Result<std::string> userSID() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail(winError("open process token"));
  }
  alignas(TOKEN_USER) unsigned char buf[256];
  DWORD len = 0;
  const BOOL ok = ::GetTokenInformation(token, TokenUser, buf, sizeof buf, &len);
  ::CloseHandle(token);
  if (!ok) return Fail(winError("token user"));
  LPSTR text = nullptr;
  if (!::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
    return Fail(winError("user SID"));
  }
  std::string sid(text);
  ::LocalFree(text);
  return sid;
}

std::wstring wide(const std::string& s) {
  return WideFromUTF8(s);
}

// A connected pipe instance as a stream. Reset cancels a blocked read or
// write from another task and disconnects.
class PipeStream final : public transport::Stream {
 public:
  PipeStream(HANDLE pipe, bool server) : pipe_(pipe), server_(server) {}
  ~PipeStream() override {
    if (server_) ::DisconnectNamedPipe(pipe_);
    ::CloseHandle(pipe_);
  }
  Result<std::size_t> Read(std::span<char> buf) override {
    DWORD n = 0;
    if (!::ReadFile(pipe_, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) return Fail(Error(kEOF));
      return Fail(winError("read pipe", err));
    }
    if (n == 0) return Fail(Error(kEOF));
    return static_cast<std::size_t>(n);
  }
  Result<void> Write(std::string_view data) override {
    while (!data.empty()) {
      DWORD n = 0;
      if (!::WriteFile(pipe_, data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
        return Fail(winError("write pipe"));
      }
      data.remove_prefix(n);
    }
    return Ok();
  }
  Result<void> Close() override {
    // A byte pipe has no half close: the server's answer ends with the
    // connection, which its owner drops after Close.
    ::FlushFileBuffers(pipe_);
    if (server_) ::DisconnectNamedPipe(pipe_);
    return Ok();
  }
  void Reset() override {
    ::CancelIoEx(pipe_, nullptr);
    if (server_) ::DisconnectNamedPipe(pipe_);
  }

 private:
  HANDLE pipe_;
  bool server_;
};

// Pipe instances made one after the other, one waiting for the next
// client: only this user may open them (their DACL), never from another
// machine, and the first must be ours (a name another user took first is
// refused).
class PipeListener final : public Listener {
 public:
  PipeListener(std::wstring name, std::string sddl)
      : name_(std::move(name)), sddl_(std::move(sddl)) {}

  ~PipeListener() override {
    if (pending_ != INVALID_HANDLE_VALUE) ::CloseHandle(pending_);
  }

  // The waiting instance is made before the connected one is handed out,
  // so that an instance of ours exists at every moment and the name never
  // falls free for another user to take.
  Result<std::shared_ptr<transport::Stream>> Accept() override {
    if (closed_.load() || pending_ == INVALID_HANDLE_VALUE) return Fail(Error("listener closed"));
    HANDLE pipe = pending_;
    const BOOL connected =
        ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    if (!connected || closed_.load()) return Fail(Error("listener closed"));
    auto next = makeInstance();
    if (!next) return Fail(next.error());
    pending_ = *next;
    return std::shared_ptr<transport::Stream>(std::make_shared<PipeStream>(pipe, true));
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    // Wakes a ConnectNamedPipe waiting for a client by being one.
    HANDLE h = ::CreateFileW(name_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }

  // Makes the first instance now, so that a name someone else took first
  // is an error at start rather than at the first client.
  Result<void> Start() {
    auto first = makeInstance();
    if (!first) return Fail(first.error());
    pending_ = *first;
    return Ok();
  }

 private:
  Result<HANDLE> makeInstance() {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl_).c_str(),
                                                                SDDL_REVISION_1, &sd, nullptr)) {
      return Fail(winError("pipe security"));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | (first_ ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    HANDLE pipe = ::CreateNamedPipeW(
        name_.c_str(), open_mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, &sa);
    const DWORD err = ::GetLastError();
    ::LocalFree(sd);
    if (pipe == INVALID_HANDLE_VALUE) return Fail(winError("create pipe", err));
    first_ = false;
    return pipe;
  }

  std::wstring name_;
  std::string sddl_;
  bool first_ = true;
  HANDLE pending_ = INVALID_HANDLE_VALUE;  // the instance waiting for a client
  std::atomic<bool> closed_{false};
};

// Whether the pipe's owner is `sid`: a pipe of another user's, made under
// our name first, is not our agent.
bool ownedBy(HANDLE pipe, const std::string& sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  LPSTR text = nullptr;
  bool same = false;
  if (::ConvertSidToStringSidA(owner, &text)) {
    same = sid == text;
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return same;
}

}  // namespace

Result<std::string> EndpointAddress(bool /*create*/) {
  auto sid = userSID();
  if (!sid) return Fail(sid.error());
  DWORD session = 0;
  if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) {
    return Fail(winError("session id"));
  }
  return pipeName(*sid, session);
}

Result<std::unique_ptr<Listener>> listenLocal(const std::string& address) {
  auto sid = userSID();
  if (!sid) return Fail(sid.error());
  auto listener = std::make_unique<PipeListener>(wide(address), ownerOnlySDDL(*sid));
  if (auto r = listener->Start(); !r) return Fail(r.error());
  return std::unique_ptr<Listener>(std::move(listener));
}

Result<std::shared_ptr<transport::Stream>> dialLocal(const std::string& address) {
  auto sid = userSID();
  if (!sid) return Fail(sid.error());
  HANDLE pipe =
      ::CreateFileW(wide(address).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PIPE_BUSY) return Fail(Error(kNoAgent));
    return Fail(winError("open status pipe", err));
  }
  if (!ownedBy(pipe, *sid)) {
    ::CloseHandle(pipe);
    return Fail(Error("status pipe: another user's program listens there"));
  }
  return std::shared_ptr<transport::Stream>(std::make_shared<PipeStream>(pipe, false));
}

}  // namespace vonra::monitor
