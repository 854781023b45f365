// D-Bus for the tray's tests, all real: a private session bus (the system's
// dbus-daemon on a socket of the test's own, allowing everything), a small
// org.kde.StatusNotifierWatcher serving on it from a thread of its own, a
// notification server that keeps what it was handed, and a client that
// reads a StatusNotifierItem and its dbusmenu back the way a tray host does.
//
//   support::PrivateBus bus(home.Root());
//   support::Watcher watcher(bus.Address());
//   ... start the item with DBUS_SESSION_BUS_ADDRESS=bus.Address() ...
//   ASSERT_TRUE(watcher.WaitForItem());
//   support::ItemReader host(bus.Address(), watcher.Items()[0]);
//   EXPECT_EQ(host.ToolTipTitle(), "vonraio — not connected");
#pragma once

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace vonra::support {

// A dbus-daemon of the test's own, ended with the object.
class PrivateBus {
 public:
  // The socket and the daemon's configuration go into `dir`.
  explicit PrivateBus(const std::filesystem::path& dir);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start (see Error()).
  const std::string& Address() const { return address_; }
  const std::string& Error() const { return error_; }
  // Ends the daemon now, as when a session ends under its programs.
  void Stop();

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string error_;
};

// A connection of the test's own, served on a thread while it lives.
class BusService {
 public:
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;
  virtual ~BusService();

 protected:
  BusService() = default;
  // Connects to `address`; `setup` exports objects and names. On failure
  // Ok() is false.
  bool Start(const std::string& address, const std::function<int(sd_bus*)>& setup);

  std::mutex mu_;

 private:
  void serve();
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A tray host's watcher: keeps every item that registers with it.
class Watcher : public BusService {
 public:
  explicit Watcher(const std::string& address);
  ~Watcher() override;
  bool Ok() const { return ok_; }
  // The service names items registered with, in order.
  std::vector<std::string> Items();
  // Waits until `count` registrations have come in.
  bool WaitForItems(std::size_t count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  static int onRegisterItem(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onRegisterHost(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int getProperty(sd_bus* bus, const char* path, const char* interface, const char* property,
                         sd_bus_message* reply, void* userdata, sd_bus_error* error);
  static const sd_bus_vtable kVtable[];
  bool ok_ = false;
  std::vector<std::string> items_;
};

// A desktop's notification server: keeps (app name, summary, body) of each
// notification.
class NotificationServer : public BusService {
 public:
  struct Notification {
    std::string app_name;
    std::string summary;
    std::string body;
  };
  explicit NotificationServer(const std::string& address);
  ~NotificationServer() override;
  bool Ok() const { return ok_; }
  std::vector<Notification> Received();

 private:
  static int onNotify(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static const sd_bus_vtable kVtable[];
  bool ok_ = false;
  std::vector<Notification> received_;
};

// One entry of a dbusmenu layout as the host reads it.
struct MenuNode {
  int id = 0;
  std::map<std::string, std::variant<std::string, bool>> properties;
  std::vector<MenuNode> children;

  std::string Text(const std::string& name) const;
  // `fallback` when the entry does not carry the property.
  bool Flag(const std::string& name, bool fallback) const;
};

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> argb;
};

// Reads a StatusNotifierItem, named by the service it registered with, the
// way a tray host does; a failed read is a test failure and an empty value.
class ItemReader {
 public:
  ItemReader(const std::string& address, std::string service);
  ~ItemReader();
  ItemReader(const ItemReader&) = delete;
  ItemReader& operator=(const ItemReader&) = delete;

  std::string String(const std::string& property);
  bool Flag(const std::string& property);
  std::string ObjectPath(const std::string& property);
  // The ToolTip's title.
  std::string ToolTipTitle();
  std::vector<IconImage> IconPixmap();
  // The whole menu from the root, as GetLayout gives it.
  MenuNode Layout();
  // A click on the menu entry `id`, as the host reports it.
  bool Click(int id);
  // How many of the item's and its menu's signals named `member` arrived.
  int Signals(const std::string& member);
  // The entries and properties of each ItemsPropertiesUpdated so far.
  std::vector<std::vector<MenuNode>> PropertyUpdates();

 private:
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error* error);
  void pump();
  sd_bus* bus_ = nullptr;
  std::string service_;
  std::string menu_path_;
  std::map<std::string, int> signals_;
  std::vector<std::vector<MenuNode>> updates_;
};

}  // namespace vonra::support
