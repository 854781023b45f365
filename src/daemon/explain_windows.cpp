#include <windows.h>

#include <string>
#include <string_view>

#include "daemon/explain.h"

namespace vonra::daemon {
namespace {

// UTF-16 of `text`, or nothing when it is not valid UTF-8.
bool toUTF16(std::string_view text, std::wstring& out) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  out.assign(static_cast<std::size_t>(n), L'\0');
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                             static_cast<int>(text.size()), out.data(), n) == n;
}

}  // namespace

void explainNoWindow() {
  std::wstring text;
  std::wstring caption;
  if (!toUTF16(explanation(), text) || !toUTF16(kExplanationCaption, caption)) return;
  // MB_OK | MB_ICONINFORMATION, no owner window.
  MessageBoxW(nullptr, text.c_str(), caption.c_str(), 0x40);
}

}  // namespace vonra::daemon
