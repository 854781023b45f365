// The tray's menu as com.canonical.dbusmenu, the menu a StatusNotifierItem
// names in its Menu property: the host reads the layout and the items'
// properties, shows them itself, and reports a click as an Event. Entry i of
// the menu has the id i + 1; the root, which holds them all, is 0.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tray/tray.h"

namespace vonra::tray {

inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

class DBusMenu {
 public:
  // `clicked` gets the index of the entry the host says was clicked.
  explicit DBusMenu(std::function<void(int index)> clicked) : clicked_(std::move(clicked)) {}
  DBusMenu(const DBusMenu&) = delete;
  DBusMenu& operator=(const DBusMenu&) = delete;

  // The entries shown from now on.
  void Set(const std::vector<MenuItem>& menu) { menu_ = menu; }

  // Publishes the menu on `bus` at kMenuPath. Returns what failed, or empty.
  std::string Export(sd_bus* bus);

  // Tells the host which entries changed since they were `before`.
  void EmitChanges(sd_bus* bus, const std::vector<MenuItem>& before);

  // A title as a dbusmenu label: an underscore marks the access key there,
  // so a real one is doubled; bytes that are not UTF-8 become U+FFFD.
  static std::string Label(std::string_view title);

 private:
  static const sd_bus_vtable kVtable[];

  int appendProperties(sd_bus_message* m, int id, const std::vector<std::string>& names) const;
  int appendNode(sd_bus_message* m, int id, int depth, const std::vector<std::string>& names) const;
  bool known(int id) const { return id >= 0 && static_cast<std::size_t>(id) <= menu_.size(); }
  void event(int id, std::string_view event_id);

  static int getLayout(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int getGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int getProperty(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onEvent(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int aboutToShow(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int aboutToShowGroup(sd_bus_message* m, void* userdata, sd_bus_error* error);
  static int getMenuProperty(sd_bus* bus, const char* path, const char* interface,
                             const char* property, sd_bus_message* reply, void* userdata,
                             sd_bus_error* error);

  std::function<void(int)> clicked_;
  std::vector<MenuItem> menu_;
  std::uint32_t revision_ = 1;
};

}  // namespace vonra::tray
