/*
 * Test doubles for a session bus, built on sd-bus. PrivateBus starts its own dbus-daemon on a
 * socket in a given folder and waits until it accepts clients. BusService connects to such an
 * address and answers calls on a thread of its own; Watcher and NotificationServer build on it and
 * record what the program under test registers or sends. ItemReader plays the host over a separate
 * connection: it reads an item's properties and menu and counts the signals the item emits.
 * Service handlers run on the serving thread under mu_, and the accessors copy recorded state
 * under the same mutex. ItemReader has no thread and handles its signals only when a test asks.
 */
#include "support/session_bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "support/poll.h"

extern char** environ;

namespace vonra::support {
namespace {

namespace fs = std::filesystem;

// Lets Message drop its reference with sd_bus_message_unref on every return path.
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// Opens a client connection with the bus handshake, so the connection can own names. Any failure
// releases the half-built bus and gives nullptr; on success the caller owns the reference.
sd_bus* connectTo(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

PrivateBus::PrivateBus(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path socket = dir / "bus";
  const fs::path config = dir / "bus.conf";
  // The configuration sets up a session-type bus that listens only on the socket in `dir`. Its
  // default policy lets any client own any name and send anywhere, which the services' name
  // requests need.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
                           "Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:path="
                        << socket.string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  const std::string config_arg = "--config-file=" + config.string();
  // --nofork keeps the daemon as the spawned child itself, so pid_ is the process that Stop kills
  // and reaps.
  const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawnp searches PATH. On failure, pid_ is set to -1, which makes Stop do nothing.
  const int rc =
      posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error_ = std::string("cannot start dbus-daemon: ") + std::strerror(rc);
    pid_ = -1;
    return;
  }
  const std::string address = "unix:path=" + socket.string();
  // The socket file appears early, but only a completed connection shows that the daemon accepts
  // clients. Each probe connection is flushed and dropped, and the wait uses Eventually's default
  // limit of 20 seconds.
  if (!Eventually([&] {
        sd_bus* probe = fs::exists(socket) ? connectTo(address) : nullptr;
        if (probe == nullptr) return false;
        sd_bus_flush_close_unref(probe);
        return true;
      })) {
    error_ = "dbus-daemon did not listen on " + socket.string();
    Stop();
    return;
  }
  // address_ is assigned only after a probe succeeded.
  address_ = address;
}

PrivateBus::~PrivateBus() {
  Stop();
}

void PrivateBus::Stop() {
  // A pid_ of -1, left after a stop or a failed start, skips this; so both the constructor's
  // failure path and the destructor can call Stop.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

BusService::~BusService() {
  // The bus is released only after the thread has ended, since serve uses it. The join waits for
  // at most one sd_bus_wait of 20'000 microseconds plus the processing in flight.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

// `setup` registers objects and names before the thread starts, so no call is handled before setup
// has finished. A failed setup starts no thread, and the destructor still releases the connection.
bool BusService::Start(const std::string& address, const std::function<int(sd_bus*)>& setup) {
  bus_ = connectTo(address);
  if (bus_ == nullptr) return false;
  if (setup(bus_) < 0) return false;
  thread_ = std::thread([this] { serve(); });
  return true;
}

void BusService::serve() {
  while (!stop_) {
    int r = 0;
    {
      std::lock_guard lock(mu_);
      // Handles every queued message under mu_, so handlers and the locked accessors never
      // overlap. The lock is dropped before waiting, so accessors are not held up by the wait.
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
    }
    // A processing error, such as a closed connection, ends the serving thread for good.
    if (r < 0) return;
    // 20'000 is in microseconds: at most 20 ms pass between checks of stop_.
    sd_bus_wait(bus_, 20'000);
  }
}

// --- the watcher ---

const sd_bus_vtable Watcher::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &Watcher::onRegisterItem, 0),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", &Watcher::onRegisterHost, 0),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", &Watcher::getProperty, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", &Watcher::getProperty, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", &Watcher::getProperty, 0, 0),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_VTABLE_END};

Watcher::Watcher(const std::string& address) {
  ok_ = Start(address, [this](sd_bus* bus) {
    int r = sd_bus_add_object_vtable(bus, nullptr, "/StatusNotifierWatcher",
                                     "org.kde.StatusNotifierWatcher", kVtable, this);
    if (r < 0) return r;
    return sd_bus_request_name(bus, "org.kde.StatusNotifierWatcher", 0);
  });
}

Watcher::~Watcher() = default;

// Records the given service string as is, duplicates included, and replies with no arguments. No
// Registered signal is emitted.
int Watcher::onRegisterItem(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* self = static_cast<Watcher*>(userdata);
  const char* service = nullptr;
  int r = sd_bus_message_read(m, "s", &service);
  if (r < 0) return r;
  // Called on the serving thread, which holds mu_.
  self->items_.emplace_back(service);
  return sd_bus_reply_method_return(m, "");
}

// Host registration is accepted but not recorded; IsStatusNotifierHostRegistered answers true
// either way.
int Watcher::onRegisterHost(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "");
}

// One getter serves all three properties, chosen by name. The two fixed answers come first, and
// any other name is answered with the recorded items as an array of strings. After a failed
// append, the rest are skipped and the error is returned.
int Watcher::getProperty(sd_bus*, const char*, const char*, const char* property,
                         sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* self = static_cast<Watcher*>(userdata);
  std::string_view name = property;
  if (name == "IsStatusNotifierHostRegistered") return sd_bus_message_append(reply, "b", 1);
  if (name == "ProtocolVersion") return sd_bus_message_append(reply, "i", 0);
  int r = sd_bus_message_open_container(reply, 'a', "s");
  for (const std::string& item : self->items_) {
    if (r >= 0) r = sd_bus_message_append(reply, "s", item.c_str());
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

std::vector<std::string> Watcher::Items() {
  std::lock_guard lock(mu_);
  return items_;
}

bool Watcher::WaitForItems(std::size_t count, std::chrono::milliseconds limit) {
  // Each look copies the list under the lock. With count 2, a single registration keeps this
  // waiting until a second arrives or `limit` passes.
  return Eventually([&] { return Items().size() >= count; }, limit);
}

// --- the notification server ---

const sd_bus_vtable NotificationServer::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &NotificationServer::onNotify, 0),
    SD_BUS_VTABLE_END};

NotificationServer::NotificationServer(const std::string& address) {
  ok_ = Start(address, [this](sd_bus* bus) {
    int r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", kVtable, this);
    if (r < 0) return r;
    return sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
  });
}

NotificationServer::~NotificationServer() = default;

// Only the leading app, replaces id, icon, summary and body are read; actions, hints and time-out
// stay unread. The reply id is the number of notifications recorded so far, so the first gets 1
// and the second gets 2, whatever replaces says.
int NotificationServer::onNotify(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<NotificationServer*>(userdata);
  const char* app = nullptr;
  std::uint32_t replaces = 0;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
  if (r < 0) return r;
  self->received_.push_back({app, summary, body});
  return sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(self->received_.size()));
}

std::vector<NotificationServer::Notification> NotificationServer::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

// --- the host's side ---

std::string MenuNode::Text(const std::string& name) const {
  // A missing property and a boolean one both give an empty string, so this cannot tell an empty
  // label from an absent one.
  auto it = properties.find(name);
  if (it == properties.end() || !std::holds_alternative<std::string>(it->second)) return {};
  return std::get<std::string>(it->second);
}

bool MenuNode::Flag(const std::string& name, bool fallback) const {
  auto it = properties.find(name);
  if (it == properties.end() || !std::holds_alternative<bool>(it->second)) return fallback;
  return std::get<bool>(it->second);
}

namespace {
// Declared ahead because onSignal parses updates before the definition below.
int readProperties(sd_bus_message* m, MenuNode& node);
}  // namespace

// Subscribes to every signal whose sender is `service`, then reads the Menu object path once for
// Layout and Click. A failed connection is a non-fatal test failure, and the constructor returns
// early.
ItemReader::ItemReader(const std::string& address, std::string service)
    : service_(std::move(service)) {
  bus_ = connectTo(address);
  EXPECT_NE(bus_, nullptr) << "cannot connect to " << address;
  if (bus_ == nullptr) return;
  const std::string match = "type='signal',sender='" + service_ + "'";
  sd_bus_add_match(bus_, nullptr, match.c_str(), &ItemReader::onSignal, this);
  menu_path_ = ObjectPath("Menu");
}

ItemReader::~ItemReader() {
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

// Runs only inside pump, on the test's thread. Every matched signal is counted by member name. For
// ItemsPropertiesUpdated, the first array is also kept as one batch of nodes, each holding its id
// and its string and boolean properties.
int ItemReader::onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<ItemReader*>(userdata);
  const char* member = sd_bus_message_get_member(m);
  if (member == nullptr) return 0;
  ++self->signals_[member];
  if (std::string_view(member) != "ItemsPropertiesUpdated") return 0;
  std::vector<MenuNode> updated;
  int r = sd_bus_message_enter_container(m, 'a', "(ia{sv})");
  // Entering returns 0 at the end of the array. An error stops the loop, but the node that was
  // being read is still kept.
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "ia{sv}")) > 0) {
    MenuNode node;
    r = sd_bus_message_read(m, "i", &node.id);
    if (r >= 0) r = readProperties(m, node);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    updated.push_back(std::move(node));
  }
  EXPECT_GE(r, 0) << "ItemsPropertiesUpdated unreadable";
  self->updates_.push_back(std::move(updated));
  return 0;
}

std::vector<std::vector<MenuNode>> ItemReader::PropertyUpdates() {
  pump();
  return updates_;
}

// Dispatches only what has already arrived, without waiting, so a signal still in flight is seen
// by a later call.
void ItemReader::pump() {
  if (bus_ == nullptr) return;
  while (sd_bus_process(bus_, nullptr) > 0) {
  }
}

// operator[] adds a zero entry for a member never seen, so an unseen signal counts 0.
int ItemReader::Signals(const std::string& member) {
  pump();
  return signals_[member];
}

namespace {

// Reads the property `name` of the item into a message positioned at its
// value.
Message getProperty(sd_bus* bus, const std::string& service, const std::string& name,
                    const char* type) {
  // Every property is read from the object /StatusNotifierItem. A failure is reported with the bus
  // error text, or with errno text when there is none, and gives an empty Message.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_get_property(bus, service.c_str(), "/StatusNotifierItem",
                              "org.kde.StatusNotifierItem", name.c_str(), &error, &reply, type);
  EXPECT_GE(r, 0) << name << ": " << (error.message != nullptr ? error.message : strerror(-r));
  sd_bus_error_free(&error);
  return Message(r >= 0 ? reply : nullptr);
}

// Reads an "a{sv}" of menu properties (strings and booleans; others skipped).
int readProperties(sd_bus_message* m, MenuNode& node) {
  // Each entry's variant is peeked: a boolean is stored as bool and a string as std::string,
  // replacing an earlier value of that name; other types are skipped. A negative result returns at
  // once, with the message still inside its containers.
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* name = nullptr;
    r = sd_bus_message_read(m, "s", &name);
    if (r < 0) return r;
    const char* contents = nullptr;
    r = sd_bus_message_peek_type(m, nullptr, &contents);
    if (r < 0) return r;
    if (std::string_view(contents) == "b") {
      int flag = 0;
      r = sd_bus_message_read(m, "v", "b", &flag);
      node.properties[name] = flag != 0;
    } else if (std::string_view(contents) == "s") {
      const char* text = nullptr;
      r = sd_bus_message_read(m, "v", "s", &text);
      node.properties[name] = std::string(text);
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r < 0) return r;
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

// Reads one (ia{sv}av) node depth first: its id, its properties, then each child wrapped in a
// variant, by recursion. A missing struct counts as -EBADMSG. The last two exits leave the child
// array and the node's struct.
int readNode(sd_bus_message* m, MenuNode& node) {
  int r = sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  r = sd_bus_message_read(m, "i", &node.id);
  if (r < 0) return r;
  r = readProperties(m, node);
  if (r < 0) return r;
  r = sd_bus_message_enter_container(m, 'a', "v");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'v', "(ia{sv}av)")) > 0) {
    MenuNode child;
    r = readNode(m, child);
    if (r < 0) return r;
    node.children.push_back(std::move(child));
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

std::string ItemReader::String(const std::string& property) {
  Message m = getProperty(bus_, service_, property, "s");
  const char* value = nullptr;
  if (!m || sd_bus_message_read(m.get(), "s", &value) < 0) return {};
  return value;
}

// false also covers a failed get or read.
bool ItemReader::Flag(const std::string& property) {
  Message m = getProperty(bus_, service_, property, "b");
  int value = 0;
  if (!m || sd_bus_message_read(m.get(), "b", &value) < 0) return false;
  return value != 0;
}

std::string ItemReader::ObjectPath(const std::string& property) {
  Message m = getProperty(bus_, service_, property, "o");
  const char* value = nullptr;
  if (!m || sd_bus_message_read(m.get(), "o", &value) < 0) return {};
  return value;
}

// The ToolTip struct is icon name, pixmaps, title, description. The pixmap array is skipped to
// reach the title.
std::string ItemReader::ToolTipTitle() {
  Message m = getProperty(bus_, service_, "ToolTip", "(sa(iiay)ss)");
  const char* icon = nullptr;
  const char* title = nullptr;
  const char* description = nullptr;
  if (!m || sd_bus_message_enter_container(m.get(), 'r', "sa(iiay)ss") < 0 ||
      sd_bus_message_read(m.get(), "s", &icon) < 0 || sd_bus_message_skip(m.get(), "a(iiay)") < 0 ||
      sd_bus_message_read(m.get(), "ss", &title, &description) < 0) {
    ADD_FAILURE() << "ToolTip unreadable";
    return {};
  }
  return title;
}

// Each struct's bytes point into the reply, so they are copied into the IconImage. An unreadable
// entry is a test failure and returns the images read so far.
std::vector<IconImage> ItemReader::IconPixmap() {
  std::vector<IconImage> out;
  Message m = getProperty(bus_, service_, "IconPixmap", "a(iiay)");
  if (!m || sd_bus_message_enter_container(m.get(), 'a', "(iiay)") < 0) return out;
  while (sd_bus_message_enter_container(m.get(), 'r', "iiay") > 0) {
    IconImage image;
    const void* data = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read(m.get(), "ii", &image.width, &image.height) < 0 ||
        sd_bus_message_read_array(m.get(), 'y', &data, &size) < 0) {
      ADD_FAILURE() << "IconPixmap unreadable";
      return out;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    image.argb.assign(bytes, bytes + size);
    out.push_back(std::move(image));
    sd_bus_message_exit_container(m.get());
  }
  return out;
}

// Parent 0, depth -1 and an empty property list ask for the whole menu from its root. The revision
// is read and dropped so that the root node can be reached. A failure returns what was read, at
// worst an empty root.
MenuNode ItemReader::Layout() {
  MenuNode root;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus_, service_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu",
                             "GetLayout", &error, &raw, "iias", 0, -1, 0);
  Message reply(raw);
  EXPECT_GE(r, 0) << "GetLayout: " << (error.message != nullptr ? error.message : strerror(-r));
  sd_bus_error_free(&error);
  if (r < 0) return root;
  std::uint32_t revision = 0;
  r = sd_bus_message_read(raw, "u", &revision);
  if (r >= 0) r = readNode(raw, root);
  EXPECT_GE(r, 0) << "GetLayout reply unreadable: " << strerror(-r);
  return root;
}

// Sends a click on `id` with an empty string as data and timestamp 0. It waits for the reply and
// reports only whether the call succeeded, adding no test failure.
bool ItemReader::Click(int id) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(bus_, service_.c_str(), menu_path_.c_str(), "com.canonical.dbusmenu",
                             "Event", &error, nullptr, "isvu", id, "clicked", "s", "", 0u);
  sd_bus_error_free(&error);
  return r >= 0;
}

}  // namespace vonra::support
