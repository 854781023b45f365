// The device's credentials: its identifier, client certificate and key, and
// the certificates it trusts for the relay, kept together as one Bundle in
// one file of the credential folder ~/.vonra/certs. The default store keeps
// the file protected for the current user (bundle.dpapi); StoreOptions (the
// programs fill it from VONRA_KEYSTORE=file) select a plain JSON file
// (bundle.json) instead. Enrollment saves a bundle with SaveBundle; the agent
// reads it back through LoadTLS (keystore/tls.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"
#include "platform/data_protection.h"

namespace vonra::keystore {

// A stored bundle belongs to another device than the one asked for.
inline const ErrorKind kDeviceMismatch{"keystore device mismatch"};

// The credentials of one device. The PEM fields are byte strings that may be
// unset (written as null) or set and empty (written as ""); readers treat
// both as empty. RelayPEM is left out of the JSON when it is empty.
struct Bundle {
  std::string DeviceID;
  std::optional<std::string> CertPEM;
  std::optional<std::string> KeyPEM;
  std::optional<std::string> CAPEM;
  std::optional<std::string> RelayPEM;

  static constexpr auto JsonFields() {
    return json::Record<Bundle>("keystore.Bundle", json::Field("deviceId", &Bundle::DeviceID),
                                json::BytesField("certPem", &Bundle::CertPEM),
                                json::BytesField("keyPem", &Bundle::KeyPEM),
                                json::BytesField("caPem", &Bundle::CAPEM),
                                json::BytesField("relayPem", &Bundle::RelayPEM, json::kOmitEmpty));
  }
};

// The text of a byte-string field, empty when unset.
inline std::string_view Text(const std::optional<std::string>& field) {
  return field ? std::string_view(*field) : std::string_view();
}

// Where a bundle is kept. The stores hold no state: each call finds its file
// anew, so any thread (or process) may call any operation.
class Store {
 public:
  virtual ~Store() = default;
  // Removes the bundle file; a missing file is an error. The device id is
  // not looked at.
  [[nodiscard]] virtual Result<void> Delete(std::string_view device_id) const = 0;
  // Reads the bundle; a non-empty `device_id` must match a non-empty stored
  // DeviceID (kDeviceMismatch otherwise).
  [[nodiscard]] virtual Result<Bundle> Load(std::string_view device_id) const = 0;
  // Writes the bundle owner-only, replacing the previous one only once the
  // new one is completely written.
  [[nodiscard]] virtual Result<void> Save(const Bundle& bundle) const = 0;
};

// bundle.dpapi: the bundle's JSON protected for the current user with
// platform::Protect (DPAPI on Windows, a per-user key elsewhere).
class DPAPIStore final : public Store {
 public:
  [[nodiscard]] Result<void> Delete(std::string_view device_id) const override;
  [[nodiscard]] Result<Bundle> Load(std::string_view device_id) const override;
  // Load that changes nothing: a key file stays a file even where a Secret
  // Service answers (Load moves it there).
  [[nodiscard]] Result<Bundle> Peek(std::string_view device_id) const;
  [[nodiscard]] Result<void> Save(const Bundle& bundle) const override;
  // Save, saying where the key that protects the file is kept.
  [[nodiscard]] Result<void> Save(const Bundle& bundle, std::string* key_place) const;
  // The bundle file; makes sure its folder exists.
  [[nodiscard]] Result<std::filesystem::path> path() const;

 private:
  [[nodiscard]] Result<Bundle> load(std::string_view device_id,
                                    platform::UnprotectOptions unprotect) const;
};

// bundle.json: the bundle's JSON in plain text.
class FileStore final : public Store {
 public:
  [[nodiscard]] Result<void> Delete(std::string_view device_id) const override;
  [[nodiscard]] Result<Bundle> Load(std::string_view device_id) const override;
  [[nodiscard]] Result<void> Save(const Bundle& bundle) const override;
  [[nodiscard]] Result<std::filesystem::path> path() const;
};

// Which store keeps the bundle, and whether the loose PEM files an older
// version kept (cert.pem, key.pem, ca.pem, relay.pem) stay once the bundle is
// stored. The programs fill it from VONRA_KEYSTORE and
// VONRA_KEYSTORE_KEEP_FILES.
struct StoreOptions {
  bool plain_file = false;         // FileStore; otherwise DPAPIStore
  bool keep_legacy_files = false;  // leave the loose files in place
};

// The store `options` select.
const Store& Selected(const StoreOptions& options);

// Saves through the selected store, then removes the loose PEM files unless
// `options` keep them. Says where the protection is, in words for people:
// platform::Protect's key place for bundle.dpapi ("OS keystore (Secret
// Service)", "key file …"), "plain file <path>" for bundle.json.
[[nodiscard]] Result<std::string> SaveBundle(const Bundle& bundle, const StoreOptions& options);

}  // namespace vonra::keystore
