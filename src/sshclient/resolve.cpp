#include "sshclient/resolve.h"

#include <chrono>
#include <vector>

#include "base/text.h"
#include "http/http.h"
#include "json/json.h"
#include "wire/control_plane.h"

namespace vonra::sshclient {
namespace {

constexpr auto kLookupTimeout = std::chrono::seconds(5);
// Far beyond any organization's list; a larger answer is not a device list.
constexpr std::size_t kMaxListSize = 16 * 1024 * 1024;

// The organization's device list, or nothing when it cannot be had.
std::optional<wire::DeviceList> fetchDevices(const config::Config& cfg,
                                             std::string_view auth_token) {
  auto request = http::NewRequest("GET", cfg.ControlURL + std::string(wire::kDevicesPath) +
                                             "?orgId=" + http::QueryEscape(cfg.OrganizationID));
  if (!request) return std::nullopt;
  if (!auth_token.empty()) {
    request->headers.push_back({"Authorization", "Bearer " + std::string(auth_token)});
    request->headers.push_back({"X-Organization-Id", cfg.OrganizationID});
  }
  http::Client client({.timeout = kLookupTimeout});
  auto response = client.Do(*request, kMaxListSize);
  if (!response || response->status != 200) return std::nullopt;
  wire::DeviceList list;
  if (!json::DecodeFirst(response->body, list)) return std::nullopt;
  return list;
}

}  // namespace

Result<std::string> resolveDevice(const config::Config& cfg, std::string_view argument,
                                  std::string_view auth_token) {
  // The lookup only helps: when it fails, the relay is asked with what the
  // user typed and its answer decides.
  auto list = fetchDevices(cfg, auth_token);
  if (!list) return std::string(argument);
  for (const wire::ListedDevice& d : list->Devices) {
    if (d.ID != argument && d.Slug != argument && d.Name != argument) continue;
    if (d.Status == "online") return d.ID;
    return Fail(
        Errorf("device {} is {} \u2014 run: vonra up on that machine", Quote(argument), d.Status));
  }
  return std::string(argument);
}

}  // namespace vonra::sshclient
