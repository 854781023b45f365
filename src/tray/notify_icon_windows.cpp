// The tray on Windows: an icon in the notification area, owned by a hidden
// window on Run's thread (the program's main thread). Show and Quit come
// from any task: they leave their work for that window and post it a
// message, so the icon and the menu are only ever touched on its thread.
// Either mouse button on the icon opens the menu there. Windows menus have
// no tooltips: the tooltip of the item the user is on shows in a tooltip
// window beside the menu (menu_tips.h).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first
#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/log.h"
#include "base/wide_text.h"
#include "tray/desktop.h"
#include "tray/icons.h"
#include "tray/menu_tips.h"

namespace vonra::tray {
namespace {

constexpr wchar_t kWindowClass[] = L"vonraioTray";
constexpr UINT kIconId = 1;
constexpr UINT kTrayMessage = WM_APP + 1;  // the icon's mouse messages
constexpr UINT kShowMessage = WM_APP + 2;  // a new look is waiting
constexpr UINT kQuitMessage = WM_APP + 3;
// The tooltip window's one tool, the tip of the menu item the user is on.
constexpr UINT_PTR kMenuTipTool = 1;
// Longer tips wrap at this width.
constexpr int kMenuTipWidth = 320;

// A menu title: "&" marks the access key in a Windows menu, so a real one
// is doubled.
std::wstring menuText(std::string_view title) {
  std::wstring out;
  for (wchar_t c : WideFromUTF8(title)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

HICON iconFrom(Icon icon) {
  const std::span<const unsigned char> image = IconImage(IconFile(icon));
  if (image.empty()) return nullptr;
  // The PNG of the icon file, scaled to the size the notification area uses.
  return CreateIconFromResourceEx(const_cast<PBYTE>(image.data()), static_cast<DWORD>(image.size()),
                                  TRUE, 0x00030000, GetSystemMetrics(SM_CXSMICON),
                                  GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR);
}

class NotifyIcon final : public Backend {
 public:
  explicit NotifyIcon(const DesktopOptions& desktop) : desktop_(desktop) {}

  void Run(const Look& look, Events events) override {
    events_ = std::move(events);
    shown_ = look;
    {
      std::lock_guard lock(mu_);
      given_ = look;
    }
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // Explorer broadcasts this when it starts again: the icon must be added
    // anew.
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &NotifyIcon::windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);  // already registered by an earlier Run: fine
    // A hidden top-level window (not a message-only one, which would miss
    // the TaskbarCreated broadcast).
    HWND hwnd = CreateWindowExW(0, kWindowClass, L"vonraio", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                nullptr, instance, this);
    if (hwnd == nullptr) {
      Logf("[tray] cannot create the tray window (error {}) \u2014 running without a tray icon",
           GetLastError());
      if (events_.ready) events_.ready();
      waitForQuit();
      return;
    }
    icons_[0] = iconFrom(Icon::kIdle);
    icons_[1] = iconFrom(Icon::kConnected);
    createMenuTip(instance);
    addIcon();
    bool quit = false;
    bool waiting = false;
    {
      std::lock_guard lock(mu_);
      hwnd_ = hwnd;
      quit = quit_;
      waiting = pending_.has_value();
    }
    if (waiting) PostMessageW(hwnd, kShowMessage, 0, 0);
    if (quit) PostMessageW(hwnd, kQuitMessage, 0, 0);
    if (events_.ready) events_.ready();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    {
      std::lock_guard lock(mu_);
      hwnd_ = nullptr;
    }
    for (HICON& icon : icons_) {
      if (icon != nullptr) DestroyIcon(icon);
      icon = nullptr;
    }
  }

  void Show(const Look& look) override {
    HWND hwnd = nullptr;
    {
      std::lock_guard lock(mu_);
      if (given_ == look) return;  // the refresh repeats itself every second
      given_ = look;
      pending_ = look;
      hwnd = hwnd_;
    }
    if (hwnd != nullptr) PostMessageW(hwnd, kShowMessage, 0, 0);
  }

  void Quit() override {
    HWND hwnd = nullptr;
    {
      std::lock_guard lock(mu_);
      quit_ = true;
      hwnd = hwnd_;
    }
    quit_cv_.notify_all();
    if (hwnd != nullptr) PostMessageW(hwnd, kQuitMessage, 0, 0);
  }

  void Open(const std::string& target) override { openWithDesktop(target, desktop_); }
  void StartUpdate(const std::filesystem::path& program) override {
    startUpdate(program, desktop_);
  }
  void CopyDiagnostics(const std::filesystem::path& program,
                       const std::filesystem::path& report_file) override {
    copyDiagnostics(program, report_file, desktop_);
  }

 private:
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      static_cast<NotifyIcon*>(create->lpCreateParams)->window_ = hwnd;
    }
    auto* self = reinterpret_cast<NotifyIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wparam, lparam);
    return self->handle(hwnd, msg, wparam, lparam);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
      case kShowMessage:
        showPending();
        return 0;
      case kTrayMessage:
        // Without NOTIFYICON_VERSION_4 the mouse message is lparam itself.
        if (lparam == WM_LBUTTONUP || lparam == WM_RBUTTONUP) showMenu(hwnd);
        return 0;
      case WM_MENUSELECT:
        // The menu's selection moved (mouse or keyboard); closing the menu
        // reports 0xFFFF without a menu.
        if (HIWORD(wparam) == 0xFFFF && lparam == 0) {
          hideMenuTip();
        } else {
          showMenuTip(reinterpret_cast<HMENU>(lparam), LOWORD(wparam), HIWORD(wparam));
        }
        return 0;
      case WM_EXITMENULOOP:
        hideMenuTip();
        return 0;
      case kQuitMessage:
        removeIcon();
        if (menu_tip_ != nullptr) DestroyWindow(menu_tip_);
        menu_tip_ = nullptr;
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
      default:
        if (taskbar_created_ != 0 && msg == taskbar_created_) {
          addIcon();
          return 0;
        }
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
  }

  NOTIFYICONDATAW iconData(UINT flags) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window_;
    nid.uID = kIconId;
    nid.uFlags = flags;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = icons_[shown_.icon == Icon::kConnected ? 1 : 0];
    // The tooltip holds at most 127 characters and the terminating zero.
    const std::wstring tip = WideFromUTF8(shown_.tooltip);
    const std::size_t n = std::min<std::size_t>(tip.size(), ARRAYSIZE(nid.szTip) - 1);
    tip.copy(nid.szTip, n);
    nid.szTip[n] = L'\0';
    return nid;
  }

  void addIcon() {
    NOTIFYICONDATAW nid = iconData(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) {
      // Already there (Explorer kept it): bring it up to date instead.
      Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
  }

  void removeIcon() {
    NOTIFYICONDATAW nid = iconData(0);
    Shell_NotifyIconW(NIM_DELETE, &nid);
  }

  void showPending() {
    std::optional<Look> next;
    {
      std::lock_guard lock(mu_);
      next.swap(pending_);
    }
    if (!next) return;
    const bool changed = next->icon != shown_.icon || next->tooltip != shown_.tooltip;
    shown_ = std::move(*next);
    if (changed) {
      NOTIFYICONDATAW nid = iconData(NIF_ICON | NIF_TIP);
      Shell_NotifyIconW(NIM_MODIFY, &nid);
    }
  }

  void showMenu(HWND hwnd) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    for (std::size_t i = 0; i < shown_.menu.size(); ++i) {
      const MenuItem& item = shown_.menu[i];
      if (item.id == ItemId::kSeparator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else if (item.visible) {
        const std::wstring text = menuText(item.title);
        AppendMenuW(menu, MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED),
                    kFirstMenuCommand + i, text.c_str());
      }
    }
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if our window is
    // in the foreground, and the message after it lets it close for good.
    // The window hears the menu's selection (WM_MENUSELECT, for the tips);
    // the chosen command comes back here rather than as WM_COMMAND.
    SetForegroundWindow(hwnd);
    const UINT chosen = static_cast<UINT>(
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd, nullptr));
    PostMessageW(hwnd, WM_NULL, 0, 0);
    hideMenuTip();
    DestroyMenu(menu);
    const MenuItem* item = menuItemOfCommand(shown_, chosen);
    if (item != nullptr && item->enabled && item->visible && events_.clicked) {
      events_.clicked(item->id);
    }
  }

  // The tooltip window of the menu's tips; without it the menu shows none.
  void createMenuTip(HINSTANCE instance) {
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    menu_tip_ =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                        WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr, instance, nullptr);
    if (menu_tip_ == nullptr) return;
    TTTOOLINFOW tool = menuTipTool(nullptr);
    SendMessageW(menu_tip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    SendMessageW(menu_tip_, TTM_SETMAXTIPWIDTH, 0, kMenuTipWidth);
  }

  TTTOOLINFOW menuTipTool(const wchar_t* text) const {
    TTTOOLINFOW tool{};
    // The size every version of the common controls accepts (without a
    // manifest asking for version 6, a larger one is refused).
    tool.cbSize = TTTOOLINFOW_V2_SIZE;
    tool.uFlags = TTF_TRACK | TTF_ABSOLUTE;
    tool.hwnd = window_;
    tool.uId = kMenuTipTool;
    tool.lpszText = const_cast<wchar_t*>(text != nullptr ? text : L"");
    return tool;
  }

  void showMenuTip(HMENU menu, UINT command, UINT flags) {
    const MenuItem* item =
        (flags & (MF_POPUP | MF_SEPARATOR)) != 0 ? nullptr : menuItemOfCommand(shown_, command);
    if (menu_tip_ == nullptr || menu == nullptr || item == nullptr || item->tooltip.empty()) {
      hideMenuTip();
      return;
    }
    // The item's place on the screen: its position in the menu (hidden
    // items are left out of it, so it is looked up, not counted).
    RECT rect{};
    bool found = false;
    const int count = GetMenuItemCount(menu);
    for (int pos = 0; pos < count && !found; ++pos) {
      found = GetMenuItemID(menu, pos) == command && GetMenuItemRect(nullptr, menu, pos, &rect);
    }
    if (!found) {
      hideMenuTip();
      return;
    }
    const std::wstring text = WideFromUTF8(item->tooltip);
    TTTOOLINFOW tool = menuTipTool(text.c_str());
    SendMessageW(menu_tip_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
    const LRESULT size =
        SendMessageW(menu_tip_, TTM_GETBUBBLESIZE, 0, reinterpret_cast<LPARAM>(&tool));
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromRect(&rect, MONITOR_DEFAULTTONEAREST), &monitor);
    const RECT& work = monitor.rcWork;
    const ScreenPoint at =
        menuTipPosition({rect.left, rect.top, rect.right, rect.bottom}, LOWORD(size), HIWORD(size),
                        {work.left, work.top, work.right, work.bottom});
    SendMessageW(menu_tip_, TTM_TRACKPOSITION, 0,
                 MAKELPARAM(static_cast<short>(at.x), static_cast<short>(at.y)));
    SendMessageW(menu_tip_, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
  }

  void hideMenuTip() {
    if (menu_tip_ == nullptr) return;
    TTTOOLINFOW tool = menuTipTool(nullptr);
    SendMessageW(menu_tip_, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&tool));
  }

  // Without a window only Quit is left to wait for.
  void waitForQuit() {
    std::unique_lock lock(mu_);
    quit_cv_.wait(lock, [this] { return quit_; });
  }

  const DesktopOptions desktop_;
  std::mutex mu_;
  std::condition_variable quit_cv_;
  HWND hwnd_ = nullptr;          // guarded by mu_: where Show and Quit post
  std::optional<Look> pending_;  // guarded by mu_
  Look given_;                   // guarded by mu_: the last look handed over
  bool quit_ = false;            // guarded by mu_

  // The window's thread only:
  HWND window_ = nullptr;
  UINT taskbar_created_ = 0;
  HICON icons_[2] = {nullptr, nullptr};
  HWND menu_tip_ = nullptr;
  Look shown_;
  Events events_;
};

}  // namespace

std::shared_ptr<Backend> PlatformBackend(const DesktopOptions& desktop) {
  return std::make_shared<NotifyIcon>(desktop);
}

}  // namespace vonra::tray
