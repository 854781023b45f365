// The devstack's state folder: its CA, the enrollment tokens it accepts, the
// devices enrolled with it and the ports file of a running instance. Every
// file is owner-only. A running `serve` and a `token` command may share the
// folder: tokens are read afresh at each check.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ca.h"
#include "json/json.h"

namespace vonra::devstack {

// The organisation that tokens belong to unless told otherwise.
inline constexpr const char* kDefaultOrg = "org-local";

struct Device {
  std::string id;
  std::string name;
  std::string slug;
  std::string org_id;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agent_version;
  std::string enrolled_at;
  std::string expires_at;
  bool online = false;  // seen by the relay; not kept on disk

  static constexpr auto JsonFields() {
    return json::Record<Device>(
        "devstack.Device", json::Field("id", &Device::id), json::Field("name", &Device::name),
        json::Field("slug", &Device::slug), json::Field("orgId", &Device::org_id),
        json::Field("hostname", &Device::hostname), json::Field("os", &Device::os),
        json::Field("arch", &Device::arch), json::Field("agentVersion", &Device::agent_version),
        json::Field("enrolledAt", &Device::enrolled_at),
        json::Field("expiresAt", &Device::expires_at));
  }
};

// devices.json
struct DeviceFile {
  std::vector<Device> devices;
  static constexpr auto JsonFields() {
    return json::Record<DeviceFile>("devstack.DeviceFile",
                                    json::Field("devices", &DeviceFile::devices));
  }
};

class State {
 public:
  // Opens the folder, creating it (mode 0700) and the CA on first use. A
  // folder that another user owns or that group or others may use is
  // refused (see state_folder.h).
  [[nodiscard]] static Result<std::unique_ptr<State>> Open(const std::filesystem::path& dir);

  const std::filesystem::path& Dir() const { return dir_; }
  const CertificateAuthority& CA() const { return ca_; }

  // A new enrollment token for `org`, kept (as its SHA-256) in the folder;
  // the token itself is returned once and stored nowhere.
  [[nodiscard]] Result<std::string> CreateToken(const std::string& org);
  // Accepts `token` for `org` for the life of this process only.
  void AllowToken(const std::string& token, const std::string& org);
  // The organisation of a valid token.
  std::optional<std::string> TokenOrg(std::string_view token) const;

  // Records a newly enrolled device, giving it its id and a slug unique in
  // its organisation.
  [[nodiscard]] Result<Device> AddDevice(Device device);
  std::vector<Device> Devices(const std::string& org) const;
  void SetOnline(const std::string& device_id, bool online);
  // The organisation of an enrolled device.
  std::optional<std::string> DeviceOrg(const std::string& device_id) const;

  // The relay's own certificate when one is kept in the folder ("relay.pem").
  std::string RelayCertPEM() const;

  // Writes `name` in the folder atomically, owner-only.
  [[nodiscard]] Result<void> WriteFile(const std::string& name, std::string_view contents) const;

 private:
  State(std::filesystem::path dir, CertificateAuthority ca)
      : dir_(std::move(dir)), ca_(std::move(ca)) {}

  [[nodiscard]] Result<void> saveDevices() const;

  std::filesystem::path dir_;
  CertificateAuthority ca_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> session_tokens_;  // hash, org
  std::vector<Device> devices_;
};

}  // namespace vonra::devstack
