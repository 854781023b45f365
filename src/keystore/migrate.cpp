// Loading with migration from the older layout, which kept the four PEM
// texts as loose files (cert.pem, key.pem, ca.pem, relay.pem) in the
// credential folder. The first load after an upgrade moves them into the
// selected store and removes them.
#include <fmt/format.h>

#include "base/file.h"
#include "keystore/internal.h"
#include "keystore/keystore.h"

namespace vonra::keystore {
namespace {

constexpr const char* kLegacyFiles[] = {"cert.pem", "key.pem", "ca.pem", "relay.pem"};

}  // namespace

Result<Bundle> loadLegacyPEMs(std::string_view device_id) {
  auto dir = certDir();
  if (!dir) return Fail(dir.error());
  auto cert = ReadFile(*dir / "cert.pem");
  if (!cert) return Fail(cert.error());
  auto key = ReadFile(*dir / "key.pem");
  if (!key) return Fail(key.error());

  Bundle bundle;
  bundle.DeviceID = std::string(device_id);
  bundle.CertPEM = std::move(*cert);
  bundle.KeyPEM = std::move(*key);
  // Optional: a missing or unreadable file leaves the field unset.
  if (auto ca = ReadFile(*dir / "ca.pem")) bundle.CAPEM = std::move(*ca);
  if (auto relay = ReadFile(*dir / "relay.pem")) bundle.RelayPEM = std::move(*relay);
  return bundle;
}

Result<void> removeLegacyPEMs() {
  auto dir = certDir();
  if (!dir) return Fail(dir.error());
  for (const char* name : kLegacyFiles) {
    (void)removeFile(*dir / name);  // most are usually absent
  }
  return Ok();
}

Result<Bundle> loadOrMigrate(std::string_view device_id, const StoreOptions& options) {
  const Store& store = Selected(options);
  auto stored = store.Load(device_id);
  if (stored && !Text(stored->CertPEM).empty() && !Text(stored->KeyPEM).empty()) return stored;

  auto loose = loadLegacyPEMs(device_id);
  if (!loose) {
    // What the user must hear about is the store's failure, not that the
    // loose files of an older version are absent too.
    if (!stored) {
      return Fail(
          Error::Wrapping(fmt::format("load cert ({}) \u2014 run: vonra login --org <orgId>",
                                      stored.error().Message()),
                          stored.error()));
    }
    return Fail(Error("load cert \u2014 run: vonra login --org <orgId>"));
  }

  // Migrate. A failed save keeps the loose files, so the next start tries
  // again; this start goes on with what it read.
  if (store.Save(*loose) && !options.keep_legacy_files) (void)removeLegacyPEMs();
  return loose;
}

}  // namespace vonra::keystore
