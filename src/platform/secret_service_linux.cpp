// The Secret Service over sd-bus, the D-Bus library the tray already uses:
// each call has its own time limit, no prompt is ever started (a locked
// keyring is reported, not unlocked), and nothing of a main loop or of a
// shared bus connection stays in the process. The secret travels in the
// "plain" session form: the session bus is the user's own.
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/secret_service.h"

namespace vonra::platform::secret_service {
namespace {

constexpr const char* kName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";

// What marks our item among the user's secrets.
constexpr const char* kAttributes[][2] = {{"application", "vonraio"},
                                          {"xdg:schema", "vonraio.ProtectionKey"}};
constexpr const char* kLabel = "vonraio: the key that protects this machine's enrollment";

using Message = std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>;

Error unavailable(std::string why) {
  return Error(kUnavailable, "the Secret Service is unavailable: " + std::move(why));
}

std::string errnoText(int r) {
  return std::strerror(r < 0 ? -r : r);
}

int appendAttributes(sd_bus_message* m) {
  int r = sd_bus_message_open_container(m, 'a', "{ss}");
  for (const auto& [key, value] : kAttributes) {
    if (r >= 0) r = sd_bus_message_append(m, "{ss}", key, value);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Reads an "ao" into `paths`.
int readPaths(sd_bus_message* m, std::vector<std::string>& paths) {
  int r = sd_bus_message_enter_container(m, 'a', "o");
  if (r < 0) return r;
  const char* path = nullptr;
  while ((r = sd_bus_message_read(m, "o", &path)) > 0)
    paths.emplace_back(path);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

struct Client::State {
  sd_bus* bus = nullptr;
  std::string session;
  std::chrono::steady_clock::time_point deadline;

  ~State() {
    if (bus == nullptr) return;
    if (!session.empty()) {
      Message m(nullptr, &sd_bus_message_unref);
      (void)call(
          session.c_str(), kSessionInterface, "Close", [](sd_bus_message*) { return 0; }, m);
    }
    sd_bus_flush_close_unref(bus);
  }

  // Calls `member`, leaving the reply in `reply`; whatever the bus or the
  // service answers, or its silence past the deadline, is kUnavailable:
  // for the caller it is all one, a keystore it cannot use now.
  template <typename Fill>
  Result<void> call(const char* path, const char* interface, const char* member, Fill fill,
                    Message& reply) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(unavailable("no answer in time"));
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, kName, path, interface, member);
    Message m(raw, &sd_bus_message_unref);
    if (r >= 0) r = fill(m.get());
    if (r < 0) return Fail(unavailable(fmt::format("{}: {}", member, errnoText(r))));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    r = sd_bus_call(bus, m.get(), static_cast<uint64_t>(left.count()), &error, &answer);
    reply.reset(answer);
    if (r < 0) {
      std::string why = r == -ETIMEDOUT            ? std::string("no answer in time")
                        : error.message != nullptr ? std::string(error.message)
                                                   : errnoText(r);
      sd_bus_error_free(&error);
      return Fail(unavailable(fmt::format("{}: {}", member, why)));
    }
    return Ok();
  }

  // Whether the default keyring exists and is open, and its path.
  Result<std::string> defaultCollection() {
    Message reply(nullptr, &sd_bus_message_unref);
    if (auto r = call(
            kServicePath, kServiceInterface, "ReadAlias",
            [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "default"); }, reply);
        !r) {
      return Fail(r.error());
    }
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &path) < 0 || path == nullptr ||
        std::strcmp(path, "/") == 0) {
      return Fail(unavailable("no default keyring"));
    }
    std::string collection = path;
    if (auto r = call(
            collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
            [](sd_bus_message* m) {
              return sd_bus_message_append(m, "ss", kCollectionInterface, "Locked");
            },
            reply);
        !r) {
      return Fail(r.error());
    }
    int locked = 0;
    if (sd_bus_message_read(reply.get(), "v", "b", &locked) < 0) {
      return Fail(unavailable("unreadable keyring state"));
    }
    if (locked != 0) return Fail(unavailable("the keyring is locked"));
    return collection;
  }

  // Our items, unlocked ones apart from locked ones.
  Result<std::pair<std::vector<std::string>, std::vector<std::string>>> search() {
    Message reply(nullptr, &sd_bus_message_unref);
    if (auto r = call(kServicePath, kServiceInterface, "SearchItems", appendAttributes, reply);
        !r) {
      return Fail(r.error());
    }
    std::pair<std::vector<std::string>, std::vector<std::string>> found;
    if (readPaths(reply.get(), found.first) < 0 || readPaths(reply.get(), found.second) < 0) {
      return Fail(unavailable("unreadable search result"));
    }
    return found;
  }
};

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Open() {
  auto state = std::make_unique<State>();
  state->deadline = std::chrono::steady_clock::now() + kLimit;
  // The user's session bus as DBUS_SESSION_BUS_ADDRESS or
  // $XDG_RUNTIME_DIR/bus name it; never one launched for the purpose.
  if (int r = sd_bus_open_user(&state->bus); r < 0) {
    state->bus = nullptr;
    return Fail(unavailable("no session bus: " + errnoText(r)));
  }
  Message reply(nullptr, &sd_bus_message_unref);
  if (auto r = state->call(
          kServicePath, kServiceInterface, "OpenSession",
          [](sd_bus_message* m) { return sd_bus_message_append(m, "sv", "plain", "s", ""); },
          reply);
      !r) {
    return Fail(r.error());
  }
  const char* session = nullptr;
  if (sd_bus_message_skip(reply.get(), "v") < 0 ||
      sd_bus_message_read(reply.get(), "o", &session) < 0 || session == nullptr) {
    return Fail(unavailable("unreadable session"));
  }
  state->session = session;
  return std::unique_ptr<Client>(new Client(std::move(state)));
}

Result<std::vector<std::string>> Client::Find() {
  auto found = state_->search();
  if (!found) return Fail(found.error());
  if (!found->second.empty()) return Fail(unavailable("the keyring is locked"));
  std::vector<std::string> secrets;
  for (const std::string& item : found->first) {
    Message reply(nullptr, &sd_bus_message_unref);
    const std::string& session = state_->session;
    if (auto r = state_->call(
            item.c_str(), kItemInterface, "GetSecret",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", session.c_str()); },
            reply);
        !r) {
      return Fail(r.error());
    }
    // (oayays): session, parameters, value, content type.
    const void* value = nullptr;
    size_t size = 0;
    if (sd_bus_message_enter_container(reply.get(), 'r', "oayays") < 0 ||
        sd_bus_message_skip(reply.get(), "oay") < 0 ||
        sd_bus_message_read_array(reply.get(), 'y', &value, &size) < 0) {
      return Fail(unavailable("unreadable secret"));
    }
    secrets.emplace_back(static_cast<const char*>(value), size);
  }
  return secrets;
}

Result<void> Client::Store(std::string_view secret) {
  auto collection = state_->defaultCollection();
  if (!collection) return Fail(collection.error());
  Message reply(nullptr, &sd_bus_message_unref);
  const std::string& session = state_->session;
  auto fill = [&](sd_bus_message* m) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0)
      r = sd_bus_message_append(m, "{sv}", "org.freedesktop.Secret.Item.Label", "s", kLabel);
    if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "org.freedesktop.Secret.Item.Attributes");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a{ss}");
    if (r >= 0) r = appendAttributes(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "oayays");
    if (r >= 0) r = sd_bus_message_append(m, "o", session.c_str());
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', nullptr, 0);
    if (r >= 0) r = sd_bus_message_append_array(m, 'y', secret.data(), secret.size());
    if (r >= 0) r = sd_bus_message_append(m, "s", "application/octet-stream");
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_append(m, "b", 1);  // replace ours
    return r;
  };
  if (auto r = state_->call(collection->c_str(), kCollectionInterface, "CreateItem", fill, reply);
      !r) {
    return Fail(r.error());
  }
  const char* item = nullptr;
  const char* prompt = nullptr;
  if (sd_bus_message_read(reply.get(), "oo", &item, &prompt) < 0 || prompt == nullptr ||
      std::strcmp(prompt, "/") != 0) {
    // A prompt would ask the user; it is never started, so nothing was
    // stored.
    return Fail(unavailable("the keyring asks for confirmation"));
  }
  return Ok();
}

Result<void> Client::Remove() {
  auto found = state_->search();
  if (!found) return Fail(found.error());
  for (const std::string& item : found->first) {
    Message reply(nullptr, &sd_bus_message_unref);
    if (auto r = state_->call(
            item.c_str(), kItemInterface, "Delete", [](sd_bus_message*) { return 0; }, reply);
        !r) {
      return Fail(r.error());
    }
    const char* prompt = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &prompt) < 0 || prompt == nullptr ||
        std::strcmp(prompt, "/") != 0) {
      return Fail(unavailable("the keyring asks for confirmation"));
    }
  }
  if (!found->second.empty()) return Fail(unavailable("the keyring is locked"));
  return Ok();
}

}  // namespace vonra::platform::secret_service
