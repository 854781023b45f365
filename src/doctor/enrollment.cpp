// The enrollment: the configuration, the credentials and the certificate.
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <memory>
#include <system_error>

#include "base/file.h"
#include "base/text.h"
#include "doctor/checks.h"
#include "platform/data_protection.h"
#include "platform/paths.h"

namespace vonra::doctor {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnroll = "enroll this machine: vonra login --token <key>";
constexpr std::string_view kEnrollAgain =
    "enroll this machine again: vonra login --token <key> (a token from the dashboard)";
// A certificate this close to its end is worth renewing before it stops
// the agent.
constexpr std::int64_t kRenewDays = 14;

std::string displayPath(const fs::path& path) {
  auto text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The per-user folder, without making it.
Result<fs::path> vonraDir() {
  auto home = platform::HomeDir();
  if (!home) return Fail(Wrap("home dir", home.error()));
  return *home / config::kFolderName;
}

std::string day(std::time_t t) {
  // The date in UTC, as certificates state it.
  const std::int64_t days = static_cast<std::int64_t>(t) / 86400 - (t < 0 && t % 86400 != 0);
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm).
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

}  // namespace

CheckResult checkConfiguration(std::optional<config::Config>& cfg) {
  const std::string name = "configuration";
  auto dir = vonraDir();
  if (!dir) return result(name, Status::kFail, dir.error().Message());
  const fs::path file = *dir / "config.json";
  if (!present(file)) {
    return result(name, Status::kFail, "not enrolled: no " + displayPath(file),
                  std::string(kEnroll));
  }
  auto loaded = config::Load();
  if (!loaded) return result(name, Status::kFail, loaded.error().Message(), std::string(kEnroll));
  if (loaded->DeviceID.empty() || loaded->RelayURL.empty() || loaded->ControlURL.empty()) {
    return result(name, Status::kFail,
                  displayPath(file) + " lacks the device, the relay or the control plane",
                  std::string(kEnrollAgain));
  }
  cfg = *loaded;
  return result(name, Status::kOK,
                fmt::format("device {}, relay {}, control plane {}", loaded->DeviceID,
                            loaded->RelayURL, loaded->ControlURL));
}

CheckResult checkCredentials(const config::Config& cfg, const keystore::StoreOptions& options,
                             std::optional<keystore::TLSIdentity>& identity) {
  const std::string name = "credentials";
  auto dir = vonraDir();
  if (!dir) return result(name, Status::kFail, dir.error().Message());
  const fs::path certs = *dir / "certs";
  const fs::path file = certs / (options.plain_file ? "bundle.json" : "bundle.dpapi");
  if (!present(file)) {
    // The agent moves an older version's loose files into the store at its
    // next start; the doctor leaves them where they are.
    if (present(certs / "cert.pem") && present(certs / "key.pem")) {
      return result(name, Status::kWarn,
                    "kept in an older layout (cert.pem, key.pem in " + displayPath(certs) + ")",
                    "start the agent once (vonra up) to move them into the store");
    }
    std::string detail = "none: no " + displayPath(file);
    std::string remedy(kEnroll);
    const fs::path other = certs / (options.plain_file ? "bundle.dpapi" : "bundle.json");
    if (present(other)) {
      detail += options.plain_file ? " (VONRA_KEYSTORE=file), but a sealed bundle.dpapi"
                                   : ", but a plain bundle.json (made with VONRA_KEYSTORE=file)";
      remedy = options.plain_file ? "unset VONRA_KEYSTORE" : "set VONRA_KEYSTORE=file";
    }
    return result(name, Status::kFail, detail, remedy);
  }
  // Peek, not Load: loading would move a key file into the Secret Service.
  auto bundle = options.plain_file ? keystore::FileStore().Load(cfg.DeviceID)
                                   : keystore::DPAPIStore().Peek(cfg.DeviceID);
  if (!bundle) {
    const Error& e = bundle.error();
    if (e.Is(platform::kKeyringLocked)) {
      return result(name, Status::kFail, "cannot be opened now: " + e.Message(),
                    "unlock the keyring (log in to the desktop), then run this again");
    }
    if (e.Is(keystore::kDeviceMismatch)) {
      return result(name, Status::kFail,
                    "stored for another device than " + cfg.DeviceID + " of config.json",
                    std::string(kEnrollAgain));
    }
    if (e.Message().starts_with("CryptUnprotectData")) {
      return result(name, Status::kFail,
                    "cannot be opened: " + e.Message() +
                        " (sealed for another user or machine, or the key was replaced)",
                    std::string(kEnrollAgain));
    }
    return result(name, Status::kFail, "cannot be read: " + e.Message(), std::string(kEnrollAgain));
  }
  auto built = keystore::BuildTLSIdentity(*bundle);
  if (!built) {
    return result(name, Status::kFail, built.error().Message(), std::string(kEnrollAgain));
  }
  identity = std::move(*built);
  return result(name, Status::kOK,
                options.plain_file ? "plain file " + displayPath(file) + " (VONRA_KEYSTORE=file)"
                                   : "sealed for this user in " + displayPath(file));
}

Result<Validity> certificateValidity(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  if (!cert) return Fail(Error("the certificate does not parse"));
  // The distance of each date from the epoch, in days and seconds.
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> epoch(ASN1_TIME_set(nullptr, 0),
                                                              ASN1_TIME_free);
  if (!epoch) return Fail(Error("out of memory"));
  Validity out;
  for (auto [time, slot] : {std::pair{X509_get0_notBefore(cert.get()), &out.not_before},
                            std::pair{X509_get0_notAfter(cert.get()), &out.not_after}}) {
    int days = 0;
    int secs = 0;
    if (ASN1_TIME_diff(&days, &secs, epoch.get(), time) != 1) {
      return Fail(Error("the certificate's validity does not parse"));
    }
    *slot = static_cast<std::time_t>(days) * 86400 + secs;
  }
  return out;
}

CheckResult judgeCertificate(const Validity& validity, std::time_t now) {
  const std::string name = "certificate";
  if (now < validity.not_before) {
    return result(name, Status::kFail,
                  "not valid before " + day(validity.not_before) +
                      " (UTC); this machine's clock says " + day(now),
                  "set this machine's clock right (turn on automatic time)");
  }
  const std::int64_t left = validity.not_after - now;
  if (left < 0) {
    const std::int64_t ago = -left / 86400;
    return result(name, Status::kFail,
                  fmt::format("expired on {} ({} day{} ago)", day(validity.not_after), ago,
                              ago == 1 ? "" : "s"),
                  std::string(kEnrollAgain));
  }
  const std::int64_t days = left / 86400;
  std::string detail = fmt::format("expires in {} day{} (on {})", days, days == 1 ? "" : "s",
                                   day(validity.not_after));
  if (days < kRenewDays) return result(name, Status::kWarn, detail, std::string(kEnrollAgain));
  return result(name, Status::kOK, detail);
}

}  // namespace vonra::doctor
