#include "config/last_transport.h"

#include <algorithm>
#include <vector>

#include "base/file.h"
#include "config/config.h"
#include "json/json.h"

namespace vonra::config {
namespace {

namespace fs = std::filesystem;

constexpr char kFileName[] = "transports.json";

struct Entry {
  std::string Relay;
  std::string Transport;

  static constexpr auto JsonFields() {
    return json::Record<Entry>("config.transportEntry", json::Field("relay", &Entry::Relay),
                               json::Field("transport", &Entry::Transport));
  }
};

struct File {
  std::vector<Entry> Relays;

  static constexpr auto JsonFields() {
    return json::Record<File>("config.transportFile", json::Field("relays", &File::Relays));
  }
};

bool known(std::string_view transport) {
  return transport == "quic" || transport == "wss";
}

// The recorded entries, most recent first; none when the file is missing or
// unreadable (it is only a hint: the next successful dial writes it anew).
std::vector<Entry> load(const fs::path& dir) {
  auto bytes = ReadFile(dir / kFileName);
  if (!bytes) return {};
  File file;
  if (!json::Unmarshal(*bytes, file)) return {};
  return std::move(file.Relays);
}

}  // namespace

std::string LastTransport(std::string_view relay_address) {
  auto dir = Dir();
  if (!dir) return {};
  for (const Entry& e : load(*dir)) {
    if (e.Relay == relay_address) return known(e.Transport) ? e.Transport : std::string();
  }
  return {};
}

Result<void> RememberTransport(std::string_view relay_address, std::string_view transport) {
  auto dir = Dir();
  if (!dir) return Fail(dir.error());
  std::vector<Entry> entries = load(*dir);
  if (!entries.empty() && entries.front().Relay == relay_address &&
      entries.front().Transport == transport) {
    return Ok();
  }
  std::erase_if(entries, [&](const Entry& e) { return e.Relay == relay_address; });
  entries.insert(entries.begin(), Entry{std::string(relay_address), std::string(transport)});
  if (entries.size() > kRememberedRelays) entries.resize(kRememberedRelays);
  auto bytes = json::MarshalIndent(File{std::move(entries)});
  if (!bytes) return Fail(bytes.error());
  return WriteFileAtomic(*dir / kFileName, *bytes, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace vonra::config
