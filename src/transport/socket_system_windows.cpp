// Windows: Winsock is started once per process and never cleaned up (the
// process's end does that, and a detached task may still hold a socket).
// The failures that network tools name the same way everywhere read as on
// POSIX; others take the system's own message.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h
#include <windows.h>

#include <string>

#include "base/error.h"
#include "base/wide_text.h"
#include "transport/socket_system.h"

namespace vonra::transport {
namespace {

std::string systemText(int code) {
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = text != nullptr ? text : L"";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) return "winsock error " + std::to_string(code);
  return UTF8FromWide(message);
}

}  // namespace

Result<void> StartSockets() {
  static const int started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return Fail(Errorf("winsock: {}", SocketErrorText(started)));
  return Ok();
}

std::string SocketErrorText(int code) {
  switch (code) {
    case WSAECONNREFUSED:
      return "connection refused";
    case WSAECONNRESET:
      return "connection reset by peer";
    case WSAECONNABORTED:
      return "software caused connection abort";
    case WSAETIMEDOUT:
      return "connection timed out";
    case WSAENETUNREACH:
      return "network is unreachable";
    case WSAEHOSTUNREACH:
      return "no route to host";
    case WSAENETDOWN:
      return "network is down";
    case WSAEADDRINUSE:
      return "address already in use";
    case WSAEADDRNOTAVAIL:
      return "cannot assign requested address";
    case WSAEAFNOSUPPORT:
      return "address family not supported by protocol";
    case WSAENOTCONN:
      return "transport endpoint is not connected";
    case WSAESHUTDOWN:
      return "broken pipe";
    case WSAEACCES:
      return "permission denied";
    default:
      break;
  }
  std::string text = systemText(code);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string LookupErrorText(int code) {
  // getaddrinfo answers with WSA codes; the EAI_* names are the same values.
  switch (code) {
    case WSAHOST_NOT_FOUND:
      return "Name or service not known";
    case WSATRY_AGAIN:
      return "Temporary failure in name resolution";
    case WSANO_DATA:
      return "No address associated with hostname";
    case WSANO_RECOVERY:
      return "Non-recoverable failure in name resolution";
    case WSATYPE_NOT_FOUND:
      return "Servname not supported for ai_socktype";
    default:
      return systemText(code);
  }
}

}  // namespace vonra::transport
