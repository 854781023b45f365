// Data protection through DPAPI for the current Windows user: no description,
// no extra entropy, no prompt, flags 0 (neither the machine scope nor a UI).
#include <windows.h>
// wincrypt.h needs windows.h first.
#include <dpapi.h>
#include <wincrypt.h>

#include <string>

#include "base/wide_text.h"
#include "platform/data_protection.h"

namespace vonra::platform {
namespace {

// The system's text for `code`, in UTF-8, without the trailing line break.
std::string systemMessage(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD len = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (len > 0 && buf != nullptr) text = UTF8FromWide(std::wstring_view(buf, len));
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

// Copies DPAPI's output into our own buffer; a blob without data is empty.
std::string blobBytes(const DATA_BLOB& blob) {
  if (blob.cbData == 0 || blob.pbData == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
}

DATA_BLOB inputBlob(std::string_view bytes) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(bytes.size());
  in.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return in;
}

}  // namespace

Result<std::string> Protect(std::string_view data, std::string* key_place) {
  if (key_place != nullptr) *key_place = kKeyInKeystore;
  if (data.size() > MAXDWORD) return Fail(Error("CryptProtectData: data too large"));
  DATA_BLOB in = inputBlob(data);
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    return Fail(Wrap("CryptProtectData", Error(systemMessage(GetLastError()))));
  }
  std::string bytes = blobBytes(out);
  LocalFree(out.pbData);
  return bytes;
}

Result<std::string> Unprotect(std::string_view blob, UnprotectOptions /*options*/) {
  if (blob.size() > MAXDWORD) return Fail(Error("CryptUnprotectData: data too large"));
  DATA_BLOB in = inputBlob(blob);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
    return Fail(Wrap("CryptUnprotectData", Error(systemMessage(GetLastError()))));
  }
  std::string bytes = blobBytes(out);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

Result<void> DeleteProtectionKey() {
  return Ok();
}

}  // namespace vonra::platform
