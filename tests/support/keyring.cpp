#include "support/keyring.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/poll.h"

extern char** environ;

namespace vonra::support {
namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

Bus connectTo(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return Bus(bus);
}

// The default keyring's path, or "" while there is none (yet).
std::string defaultCollection(sd_bus* bus) {
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus, kName, kServicePath, kServiceInterface, "ReadAlias", nullptr, &reply,
                         "s", "default") < 0) {
    return "";
  }
  Message owned(reply);
  const char* path = nullptr;
  if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) return "";
  return std::strcmp(path, "/") == 0 ? "" : path;
}

}  // namespace

Keyring::Keyring(const std::string& bus_address, const fs::path& dir) : address_(bus_address) {
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  std::vector<std::string> env_text = {
      "DBUS_SESSION_BUS_ADDRESS=" + bus_address, "HOME=" + dir.string(),
      "XDG_DATA_HOME=" + (dir / "data").string(), "XDG_RUNTIME_DIR=" + (dir / "run").string()};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    if (!var.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !var.starts_with("HOME=") &&
        !var.starts_with("XDG_DATA_HOME=") && !var.starts_with("XDG_RUNTIME_DIR=")) {
      env_text.emplace_back(var);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe: " + std::string(std::strerror(errno));
    return;
  }
  const char* argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                        nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, "gnome-keyring-daemon", &actions, nullptr,
                              const_cast<char**>(argv), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    error_ = std::string("cannot start gnome-keyring-daemon: ") + std::strerror(rc);
    pid_ = -1;
    return;
  }
  // The password that makes and unlocks the keyring, then end of input.
  (void)::write(in[1], "test-password", 13);
  ::close(in[1]);
  Bus bus = connectTo(bus_address);
  if (!bus || !Eventually([&] { return !defaultCollection(bus.get()).empty(); })) {
    error_ = "gnome-keyring-daemon made no default keyring on " + bus_address;
  }
}

Keyring::~Keyring() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool Keyring::Lock() {
  Bus bus = connectTo(address_);
  if (!bus) return false;
  const std::string collection = defaultCollection(bus.get());
  if (collection.empty()) return false;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &raw, kName, kServicePath, kServiceInterface,
                                     "Lock") < 0) {
    return false;
  }
  Message m(raw);
  sd_bus_message* reply = nullptr;
  if (sd_bus_message_append(m.get(), "ao", 1, collection.c_str()) < 0 ||
      sd_bus_call(bus.get(), m.get(), 0, nullptr, &reply) < 0) {
    return false;
  }
  Message owned(reply);
  return true;
}

int Keyring::VonraItems() {
  Bus bus = connectTo(address_);
  if (!bus) return -1;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(bus.get(), kName, kServicePath, kServiceInterface, "SearchItems", nullptr,
                         &reply, "a{ss}", 1, "application", "vonraio") < 0) {
    return -1;
  }
  Message owned(reply);
  int count = 0;
  for (int list = 0; list < 2; ++list) {
    if (sd_bus_message_enter_container(reply, 'a', "o") < 0) return -1;
    const char* path = nullptr;
    while (sd_bus_message_read(reply, "o", &path) > 0)
      ++count;
    if (sd_bus_message_exit_container(reply) < 0) return -1;
  }
  return count;
}

}  // namespace vonra::support
