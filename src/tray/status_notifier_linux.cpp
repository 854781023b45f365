// The tray on a Linux desktop: a StatusNotifierItem on the session bus
// (sd-bus), with its menu exported as com.canonical.dbusmenu, registered
// with the tray host's org.kde.StatusNotifierWatcher. The host reads the
// properties and the menu layout when it likes and is told of changes by
// signals; a click reaches us as a menu Event.
//
// Everything on the bus happens on Run's thread. Other tasks hand a new
// look over under a lock and wake that thread through an eventfd.
//
// Without a session bus the tray runs without an icon for the life of the
// process; without a watcher it waits, at no cost, for the bus to announce
// one (a panel that starts after the agent at login) and registers then.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "base/text.h"
#include "tray/dbusmenu_linux.h"
#include "tray/desktop.h"
#include "tray/pixmap_linux.h"

namespace vonra::tray {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

std::string errnoText(int negative_errno) {
  return std::strerror(-negative_errno);
}

class StatusNotifier final : public Backend {
 public:
  explicit StatusNotifier(const DesktopOptions& desktop)
      : desktop_(desktop), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StatusNotifier() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void Run(const Look& look, Events events) override {
    {
      std::lock_guard lock(mu_);
      given_ = look;
    }
    shown_ = look;
    events_ = std::move(events);
    menu_ = std::make_unique<DBusMenu>([this](int id) { click(id); });
    menu_->Set(look.menu);
    connect();
    if (events_.ready) events_.ready();
    loop();
    if (bus_ != nullptr) bus_ = sd_bus_flush_close_unref(bus_);
  }

  // The refresh hands the same look over every second: only a change
  // wakes the bus thread.
  void Show(const Look& look) override {
    {
      std::lock_guard lock(mu_);
      if (given_ == look) return;
      given_ = look;
      pending_ = look;
    }
    wake();
  }

  void Quit() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    wake();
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
  // Property getters and methods of the item, with `this` as userdata.
  static const sd_bus_vtable kItemVtable[];

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  void connect() {
    if (wake_fd_ < 0) {
      Logf("[tray] cannot wait for changes ({}) \u2014 running without a tray icon",
           std::strerror(errno));
      return;
    }
    int r = sd_bus_open_user(&bus_);
    if (r < 0) {
      Logf("[tray] no session bus ({}) \u2014 running without a tray icon", errnoText(r));
      bus_ = nullptr;
      return;
    }
    if (auto failed = exportAll(); !failed.empty()) {
      Logf("[tray] the session bus refused the tray icon ({}) \u2014 running without it", failed);
      bus_ = sd_bus_flush_close_unref(bus_);
    }
  }

  // Publishes the item and its menu and asks the watcher to show them; the
  // watcher's answer comes later. Returns what failed, or empty.
  std::string exportAll() {
    name_ = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
    // The slots below float: they live as long as the bus connection.
    int r = sd_bus_add_object_vtable(bus_, nullptr, kItemPath, kItemInterface, kItemVtable, this);
    if (r < 0) return "item: " + errnoText(r);
    if (auto failed = menu_->Export(bus_); !failed.empty()) return failed;
    // A watcher that starts (or restarts) later is told about us then.
    r = sd_bus_add_match_async(bus_, nullptr,
                               "type='signal',sender='org.freedesktop.DBus',"
                               "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                               "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
                               &StatusNotifier::onWatcherChanged, nullptr, this);
    if (r < 0) return "watch for a tray host: " + errnoText(r);
    r = sd_bus_request_name(bus_, name_.c_str(), 0);
    if (r < 0) return "name " + name_ + ": " + errnoText(r);
    registerItem();
    return {};
  }

  void registerItem() {
    int r = sd_bus_call_method_async(bus_, nullptr, kWatcherName, kWatcherPath, kWatcherName,
                                     "RegisterStatusNotifierItem", &StatusNotifier::onRegistered,
                                     this, "s", name_.c_str());
    if (r < 0) {
      Logf("[tray] cannot reach a tray host ({})", errnoText(r));
    }
  }

  static int onRegistered(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
      if (sd_bus_error_has_names(e, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
        if (!self->told_no_host_) {
          Logf(
              "[tray] no tray host on the session bus \u2014 the agent runs without an icon "
              "until one starts");
          self->told_no_host_ = true;
        }
      } else {
        Logf("[tray] the tray host refused the icon: {}",
             e->message != nullptr ? e->message : e->name);
      }
      return 0;
    }
    Logf("[tray] icon shown by the tray host");
    self->told_no_host_ = false;
    return 0;
  }

  static int onWatcherChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (new_owner != nullptr && *new_owner != '\0')
      static_cast<StatusNotifier*>(userdata)->registerItem();
    return 0;
  }

  void loop() {
    for (;;) {
      if (bus_ != nullptr) {
        int r = 0;
        while ((r = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (r < 0) lost(r);
      }
      std::optional<Look> next;
      bool quit = false;
      {
        std::lock_guard lock(mu_);
        next.swap(pending_);
        quit = quit_;
      }
      if (quit) return;
      if (next) publish(*next);
      if (bus_ != nullptr && sd_bus_flush(bus_) < 0) lost(-ENOTCONN);

      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
      int timeout_ms = -1;
      if (bus_ != nullptr) {
        fds[1] = {sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0};
        timeout_ms = busTimeoutMs();
      }
      if (::poll(fds, bus_ != nullptr ? 2 : 1, timeout_ms) < 0 && errno != EINTR) {
        // Nothing to wait on is left: only Quit can still matter.
        Logf("[tray] poll: {}", std::strerror(errno));
        lost(-EIO);
      }
      if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  int busTimeoutMs() {
    std::uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
                                 static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    if (until <= now_us) return 0;
    return static_cast<int>(std::min<std::uint64_t>((until - now_us + 999) / 1000, 60000));
  }

  // The bus went away (the session ends, the daemon died): the icon goes
  // with it and the agent runs on; nothing tries to come back.
  void lost(int r) {
    if (bus_ == nullptr) return;
    Logf("[tray] the session bus is gone ({}) \u2014 running without a tray icon", errnoText(r));
    bus_ = sd_bus_flush_close_unref(bus_);
  }

  // Tells the host what changed since it last looked.
  void publish(const Look& next) {
    const Look before = std::exchange(shown_, next);
    menu_->Set(next.menu);
    if (bus_ == nullptr) return;
    if (before.icon != next.icon)
      sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewIcon", "");
    if (before.tooltip != next.tooltip) {
      sd_bus_emit_signal(bus_, kItemPath, kItemInterface, "NewToolTip", "");
    }
    if (before.menu != next.menu) menu_->EmitChanges(bus_, before.menu);
  }

  void click(int menu_index) {
    if (menu_index < 0 || static_cast<std::size_t>(menu_index) >= shown_.menu.size()) return;
    const MenuItem& item = shown_.menu[static_cast<std::size_t>(menu_index)];
    if (item.id == ItemId::kSeparator || !item.enabled || !item.visible) return;
    if (events_.clicked) events_.clicked(item.id);
  }

  // --- properties of the item ---

  static int getString(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                       const char* property, sd_bus_message* reply, void* /*userdata*/,
                       sd_bus_error* /*error*/) {
    std::string_view name = property;
    const char* value = "";
    if (name == "Category") value = "ApplicationStatus";
    if (name == "Id" || name == "Title") value = "vonraio";
    if (name == "Status") value = "Active";
    return sd_bus_message_append(reply, "s", value);
  }

  static int getWindowId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                         void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
  }

  static int getItemIsMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                           void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
  }

  static int getMenu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
    return sd_bus_message_append(reply, "o", kMenuPath);
  }

  static int getIconPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                           void* userdata, sd_bus_error*) {
    return appendPixmaps(reply, static_cast<StatusNotifier*>(userdata)->shown_.icon);
  }

  static int getNoPixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                         void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "a(iiay)", 0);
  }

  static int getToolTip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* userdata, sd_bus_error*) {
    auto* self = static_cast<StatusNotifier*>(userdata);
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = sd_bus_message_append(reply, "a(iiay)", 0);
    // UTF-8 or nothing: the first line of an error may be cut inside a
    // character, or carry bytes from outside.
    const std::string tooltip = ValidUTF8(self->shown_.tooltip);
    if (r >= 0) r = sd_bus_message_append(reply, "ss", tooltip.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  // The host asks us to act on a click on the icon. With ItemIsMenu the
  // host shows the menu itself, which is all either button does.
  static int onActivate(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "");
  }

  const DesktopOptions desktop_;
  const int wake_fd_;
  std::mutex mu_;
  std::optional<Look> pending_;  // guarded by mu_
  Look given_;                   // guarded by mu_: the last look handed over
  bool quit_ = false;            // guarded by mu_

  // Run's thread only:
  sd_bus* bus_ = nullptr;
  std::string name_;
  Look shown_;
  Events events_;
  std::unique_ptr<DBusMenu> menu_;
  bool told_no_host_ = false;
};

const sd_bus_vtable StatusNotifier::kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", &StatusNotifier::getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", &StatusNotifier::getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", &StatusNotifier::getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", &StatusNotifier::getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", &StatusNotifier::getWindowId, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", &StatusNotifier::getString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", &StatusNotifier::getString, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", &StatusNotifier::getIconPixmap, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", &StatusNotifier::getString, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", &StatusNotifier::getNoPixmap, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", &StatusNotifier::getString, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", &StatusNotifier::getNoPixmap, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", &StatusNotifier::getString, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", &StatusNotifier::getToolTip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", &StatusNotifier::getItemIsMenu, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", &StatusNotifier::getMenu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", &StatusNotifier::onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Activate", "ii", "", &StatusNotifier::onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", &StatusNotifier::onActivate,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", &StatusNotifier::onActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

}  // namespace

std::shared_ptr<Backend> PlatformBackend(const DesktopOptions& desktop) {
  return std::make_shared<StatusNotifier>(desktop);
}

}  // namespace vonra::tray
