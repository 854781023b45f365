// The keystore's own operations, shared between its files (and its tests);
// not for use outside src/keystore.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "keystore/keystore.h"

namespace vonra::keystore {

// ~/.vonra/certs, created (owner-only) when missing. "home dir: …" when the
// home folder is unknown; a failure to create the folder comes unchanged.
[[nodiscard]] Result<std::filesystem::path> certDir();

[[nodiscard]] Result<std::string> marshalBundle(const Bundle& bundle);
[[nodiscard]] Result<Bundle> unmarshalBundle(std::string_view data);

// Loads through the store `options` select; when that gives no certificate
// and key, falls back to the loose PEM files and migrates them into the
// store.
[[nodiscard]] Result<Bundle> loadOrMigrate(std::string_view device_id, const StoreOptions& options);

// The loose PEM files of the older layout: cert.pem and key.pem are
// required, ca.pem and relay.pem optional (unset when missing).
[[nodiscard]] Result<Bundle> loadLegacyPEMs(std::string_view device_id);
// Removes the four loose files, ignoring every removal error.
[[nodiscard]] Result<void> removeLegacyPEMs();

// A path as UTF-8 text for messages (path::string() may throw on Windows
// for names outside the ANSI code page).
inline std::string displayPath(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Removes one file; a missing file is an error ("remove <path>: no such
// file or directory").
[[nodiscard]] Result<void> removeFile(const std::filesystem::path& path);

}  // namespace vonra::keystore
