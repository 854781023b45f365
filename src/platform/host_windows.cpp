#include <windows.h>
// after windows.h
#define SECURITY_WIN32
#include <security.h>

#include <string>

#include "base/wide_text.h"
#include "platform/host.h"

namespace vonra::platform {
namespace {

Error systemError(const char* what) {
  DWORD code = GetLastError();
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = text != nullptr ? text : L"";
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  return Errorf("{}: {}", what, UTF8FromWide(message));
}

}  // namespace

Result<std::string> HostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  std::wstring name(size, L'\0');
  if (size == 0 || !GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) {
    return Fail(systemError("hostname"));
  }
  name.resize(size);
  return UTF8FromWide(name);
}

Result<std::string> AccountName() {
  // DOMAIN\user, the form Task Scheduler's UserId and Go's user.Current use.
  ULONG size = 0;
  GetUserNameExW(NameSamCompatible, nullptr, &size);
  std::wstring name(size, L'\0');
  if (size == 0 || !GetUserNameExW(NameSamCompatible, name.data(), &size)) {
    return Fail(systemError("user"));
  }
  name.resize(size);
  return UTF8FromWide(name);
}

}  // namespace vonra::platform
