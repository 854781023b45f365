#include "tray/dbusmenu_linux.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/text.h"

namespace vonra::tray {
namespace {

// One property of a menu entry: a string or a boolean.
struct Property {
  const char* name;
  std::string text;
  bool flag = false;
  bool is_flag = false;
};

std::vector<Property> entryProperties(int id, const std::vector<MenuItem>& menu) {
  if (id == 0) return {{"children-display", "submenu"}};
  const MenuItem& item = menu[static_cast<std::size_t>(id - 1)];
  if (item.id == ItemId::kSeparator) {
    return {{"type", "separator"}, {"visible", {}, true, true}};
  }
  std::vector<Property> props = {{"label", DBusMenu::Label(item.title)},
                                 {"enabled", {}, item.enabled, true},
                                 {"visible", {}, item.visible, true}};
  // dbusmenu has no tooltips; the text it gives screen readers is the
  // closest it has.
  if (!item.tooltip.empty()) props.push_back({"accessible-desc", ValidUTF8(item.tooltip)});
  return props;
}

bool wanted(const Property& p, const std::vector<std::string>& names) {
  if (names.empty()) return true;
  for (const std::string& n : names) {
    if (n == p.name) return true;
  }
  return false;
}

int appendValue(sd_bus_message* m, const Property& p) {
  int r = sd_bus_message_open_container(m, 'v', p.is_flag ? "b" : "s");
  if (r < 0) return r;
  r = p.is_flag ? sd_bus_message_append(m, "b", static_cast<int>(p.flag))
                : sd_bus_message_append(m, "s", p.text.c_str());
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// Reads an "as" argument.
int readNames(sd_bus_message* m, std::vector<std::string>& names) {
  char** strv = nullptr;
  int r = sd_bus_message_read_strv(m, &strv);
  if (r < 0) return r;
  for (char** s = strv; s != nullptr && *s != nullptr; ++s) {
    names.emplace_back(*s);
    std::free(*s);
  }
  std::free(static_cast<void*>(strv));
  return 0;
}

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

int noSuchItem(sd_bus_error* error, int id) {
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "no menu item %d", id);
}

}  // namespace

std::string DBusMenu::Label(std::string_view title) {
  std::string out;
  // A D-Bus string must be UTF-8, or the whole message is refused: a title
  // made of outside text (a release's version, an error) must not take the
  // menu with it.
  for (char c : ValidUTF8(title)) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

std::string DBusMenu::Export(sd_bus* bus) {
  int r = sd_bus_add_object_vtable(bus, nullptr, kMenuPath, kMenuInterface, kVtable, this);
  if (r < 0) return std::string("menu: ") + std::strerror(-r);
  return {};
}

void DBusMenu::EmitChanges(sd_bus* bus, const std::vector<MenuItem>& before) {
  // Each changed entry with only the properties that changed (hosts warn
  // about properties they do not know, so they get no more than news), and
  // those that went away.
  struct Change {
    int id;
    std::vector<std::string> updated;
    std::vector<std::string> removed;
  };
  std::vector<Change> changes;
  if (before.size() == menu_.size()) {
    for (std::size_t i = 0; i < menu_.size(); ++i) {
      if (before[i] == menu_[i]) continue;
      const int id = static_cast<int>(i) + 1;
      Change change{id, {}, {}};
      const std::vector<Property> old_props = entryProperties(id, before);
      const std::vector<Property> new_props = entryProperties(id, menu_);
      for (const Property& p : new_props) {
        bool same = false;
        for (const Property& o : old_props) {
          same = same || (std::string_view(o.name) == p.name && o.text == p.text &&
                          o.flag == p.flag && o.is_flag == p.is_flag);
        }
        if (!same) change.updated.emplace_back(p.name);
      }
      for (const Property& o : old_props) {
        bool kept = false;
        for (const Property& p : new_props)
          kept = kept || std::string_view(o.name) == p.name;
        if (!kept) change.removed.emplace_back(o.name);
      }
      changes.push_back(std::move(change));
    }
  }
  sd_bus_message* raw = nullptr;
  if (!changes.empty() && sd_bus_message_new_signal(bus, &raw, kMenuPath, kMenuInterface,
                                                    "ItemsPropertiesUpdated") >= 0) {
    Message signal(raw);
    int r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
    for (const Change& c : changes) {
      if (r < 0 || c.updated.empty()) continue;
      r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(raw, "i", c.id);
      if (r >= 0) r = appendProperties(raw, c.id, c.updated);
      if (r >= 0) r = sd_bus_message_close_container(raw);
    }
    if (r >= 0) r = sd_bus_message_close_container(raw);
    if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "(ias)");
    for (const Change& c : changes) {
      if (r < 0 || c.removed.empty()) continue;
      r = sd_bus_message_open_container(raw, 'r', "ias");
      if (r >= 0) r = sd_bus_message_append(raw, "i", c.id);
      if (r >= 0) r = sd_bus_message_open_container(raw, 'a', "s");
      for (const std::string& name : c.removed) {
        if (r >= 0) r = sd_bus_message_append(raw, "s", name.c_str());
      }
      if (r >= 0) r = sd_bus_message_close_container(raw);
      if (r >= 0) r = sd_bus_message_close_container(raw);
    }
    if (r >= 0) r = sd_bus_message_close_container(raw);
    if (r >= 0) sd_bus_send(bus, raw, nullptr);
  }
  // Hosts that rebuild the menu from the layout learn of it this way.
  sd_bus_emit_signal(bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", ++revision_, 0);
}

int DBusMenu::appendProperties(sd_bus_message* m, int id,
                               const std::vector<std::string>& names) const {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  for (const Property& p : entryProperties(id, menu_)) {
    if (!wanted(p, names)) continue;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", p.name);
    if (r >= 0) r = appendValue(m, p);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

int DBusMenu::appendNode(sd_bus_message* m, int id, int depth,
                         const std::vector<std::string>& names) const {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = appendProperties(m, id, names);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  // Only the root has children; a depth of -1 means all levels.
  if (id == 0 && depth != 0) {
    for (std::size_t i = 0; r >= 0 && i < menu_.size(); ++i) {
      r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = appendNode(m, static_cast<int>(i) + 1, depth - 1, names);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

void DBusMenu::event(int id, std::string_view event_id) {
  if (event_id == "clicked" && id > 0 && known(id) && clicked_) clicked_(id - 1);
}

int DBusMenu::getLayout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<DBusMenu*>(userdata);
  int parent = 0;
  int depth = 0;
  std::vector<std::string> names;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r >= 0) r = readNames(m, names);
  if (r < 0) return r;
  if (!self->known(parent)) return noSuchItem(error, parent);
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  Message reply(raw);
  r = sd_bus_message_append(raw, "u", self->revision_);
  if (r >= 0) r = self->appendNode(raw, parent, depth, names);
  if (r < 0) return r;
  return sd_bus_send(nullptr, raw, nullptr);
}

int DBusMenu::getGroupProperties(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<DBusMenu*>(userdata);
  const void* data = nullptr;
  std::size_t size = 0;
  std::vector<std::string> names;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r >= 0) r = readNames(m, names);
  if (r < 0) return r;
  std::vector<int> ids(static_cast<const std::int32_t*>(data),
                       static_cast<const std::int32_t*>(data) + size / sizeof(std::int32_t));
  if (ids.empty()) {  // all of them
    for (std::size_t i = 0; i <= self->menu_.size(); ++i)
      ids.push_back(static_cast<int>(i));
  }
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  Message reply(raw);
  r = sd_bus_message_open_container(raw, 'a', "(ia{sv})");
  for (int id : ids) {
    if (r < 0) break;
    if (!self->known(id)) continue;
    r = sd_bus_message_open_container(raw, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(raw, "i", id);
    if (r >= 0) r = self->appendProperties(raw, id, names);
    if (r >= 0) r = sd_bus_message_close_container(raw);
  }
  if (r >= 0) r = sd_bus_message_close_container(raw);
  if (r < 0) return r;
  return sd_bus_send(nullptr, raw, nullptr);
}

int DBusMenu::getProperty(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<DBusMenu*>(userdata);
  int id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  if (!self->known(id)) return noSuchItem(error, id);
  for (const Property& p : entryProperties(id, self->menu_)) {
    if (std::string_view(p.name) != name) continue;
    sd_bus_message* raw = nullptr;
    r = sd_bus_message_new_method_return(m, &raw);
    if (r < 0) return r;
    Message reply(raw);
    r = appendValue(raw, p);
    if (r < 0) return r;
    return sd_bus_send(nullptr, raw, nullptr);
  }
  return sd_bus_error_setf(error, SD_BUS_ERROR_INVALID_ARGS, "menu item %d has no property %s", id,
                           name);
}

int DBusMenu::onEvent(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  int id = 0;
  const char* event_id = nullptr;
  std::uint32_t timestamp = 0;
  int r = sd_bus_message_read(m, "is", &id, &event_id);
  if (r >= 0) r = sd_bus_message_skip(m, "v");
  if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
  if (r < 0) return r;
  static_cast<DBusMenu*>(userdata)->event(id, event_id);
  return sd_bus_reply_method_return(m, "");
}

int DBusMenu::onEventGroup(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<DBusMenu*>(userdata);
  std::vector<std::int32_t> unknown;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  for (;;) {
    r = sd_bus_message_enter_container(m, 'r', "isvu");
    if (r < 0) return r;
    if (r == 0) break;
    int id = 0;
    const char* event_id = nullptr;
    std::uint32_t timestamp = 0;
    r = sd_bus_message_read(m, "is", &id, &event_id);
    if (r >= 0) r = sd_bus_message_skip(m, "v");
    if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    if (self->known(id)) {
      self->event(id, event_id);
    } else {
      unknown.push_back(id);
    }
  }
  r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  sd_bus_message* raw = nullptr;
  r = sd_bus_message_new_method_return(m, &raw);
  if (r < 0) return r;
  Message reply(raw);
  r = sd_bus_message_append_array(raw, 'i', unknown.data(), unknown.size() * sizeof(std::int32_t));
  if (r < 0) return r;
  return sd_bus_send(nullptr, raw, nullptr);
}

// The menu never changes just because it is about to be shown.
int DBusMenu::aboutToShow(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/) {
  return sd_bus_reply_method_return(m, "b", 0);
}

int DBusMenu::aboutToShowGroup(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/) {
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

int DBusMenu::getMenuProperty(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/,
                              const char* property, sd_bus_message* reply, void* /*userdata*/,
                              sd_bus_error* /*error*/) {
  std::string_view name = property;
  if (name == "Version") return sd_bus_message_append(reply, "u", 3);
  if (name == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (name == "Status") return sd_bus_message_append(reply, "s", "normal");
  return sd_bus_message_append(reply, "as", 0);  // IconThemePath
}

const sd_bus_vtable DBusMenu::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", &DBusMenu::getMenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", &DBusMenu::getMenuProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", &DBusMenu::getMenuProperty, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", &DBusMenu::getMenuProperty, 0,
                    SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", &DBusMenu::getLayout,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", &DBusMenu::getGroupProperties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", &DBusMenu::getProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", &DBusMenu::onEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", &DBusMenu::onEventGroup,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", &DBusMenu::aboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", &DBusMenu::aboutToShowGroup,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

}  // namespace vonra::tray
