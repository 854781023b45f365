#include "state.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

#include "base/file.h"
#include "records.h"
#include "state_folder.h"

namespace vonra::devstack {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTokensFile = "tokens.json";
constexpr const char* kDevicesFile = "devices.json";

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xf];
  }
  return out;
}

Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    return Fail(Error("no random bytes"));
  }
  return hex(buf.data(), buf.size());
}

// Tokens are kept as their SHA-256, so the folder never holds a usable token.
std::string tokenHash(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), digest, &n, EVP_sha256(), nullptr);
  return hex(digest, n);
}

bool sameHash(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A file the devstack wrote itself, read only when it is one: a symbolic
// link in its place (the CA key above all) is refused, not followed.
Result<std::string> readOwnFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) {
      return Fail(Errorf("open {}: a symbolic link where the devstack keeps a file of its own",
                         path.string()));
    }
    return Fail(PathError("open", path, {errno, std::generic_category()}));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = PathError("read", path, {errno, std::generic_category()});
      ::close(fd);
      return Fail(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Reads one of the folder's JSON files into `out`; a missing file leaves it
// as it is.
template <typename T>
Result<void> readRecord(const fs::path& path, T& out) {
  if (!fs::exists(fs::symlink_status(path))) return Ok();
  auto text = readOwnFile(path);
  if (!text) return Fail(text.error());
  if (auto ok = json::Unmarshal(*text, out); !ok) {
    return Fail(Errorf("parse {}: {}", path.string(), ok.error().Message()));
  }
  return Ok();
}

// "My Box_2" → "my-box-2"
std::string slugOf(std::string_view name) {
  std::string slug;
  for (unsigned char c : name) {
    if (std::isalnum(c)) {
      slug += static_cast<char>(std::tolower(c));
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  }
  while (!slug.empty() && slug.back() == '-')
    slug.pop_back();
  return slug.empty() ? "device" : slug;
}

std::vector<std::pair<std::string, std::string>> readTokens(const fs::path& dir) {
  TokenFile file;
  std::vector<std::pair<std::string, std::string>> tokens;
  if (!readRecord(dir / kTokensFile, file)) return tokens;  // a damaged file accepts nothing
  for (const StoredToken& t : file.Tokens)
    tokens.emplace_back(t.SHA256, t.OrgID);
  return tokens;
}

}  // namespace

Result<std::unique_ptr<State>> State::Open(const fs::path& dir) {
  if (auto ok = MakeStateFolder(dir); !ok) return Fail(ok.error());

  const fs::path ca_pem = dir / "ca.pem";
  const fs::path ca_key = dir / "ca-key.pem";
  std::optional<CertificateAuthority> ca;
  if (fs::exists(fs::symlink_status(ca_pem)) || fs::exists(fs::symlink_status(ca_key))) {
    auto cert = readOwnFile(ca_pem);
    if (!cert) return Fail(Wrap("load CA", cert.error()));
    auto key = readOwnFile(ca_key);
    if (!key) return Fail(Wrap("load CA", key.error()));
    auto loaded = CertificateAuthority::Load(*cert, *key);
    if (!loaded) return Fail(Wrap("load CA", loaded.error()));
    ca = std::move(*loaded);
  } else {
    auto created = CertificateAuthority::Create("vonra devstack CA");
    if (!created) return Fail(Wrap("create CA", created.error()));
    ca = std::move(*created);
  }

  std::unique_ptr<State> state(new State(dir, std::move(*ca)));
  if (!fs::exists(fs::symlink_status(ca_pem))) {
    // The key first: a folder with ca.pem alone would be unusable.
    if (auto ok = state->WriteFile("ca-key.pem", state->ca_.KeyPEM()); !ok) return Fail(ok.error());
    if (auto ok = state->WriteFile("ca.pem", state->ca_.CertPEM()); !ok) return Fail(ok.error());
  }

  DeviceFile devices;
  if (auto ok = readRecord(dir / kDevicesFile, devices); !ok) return Fail(ok.error());
  state->devices_ = std::move(devices.devices);
  return state;
}

Result<std::string> State::CreateToken(const std::string& org) {
  auto random = randomHex(16);
  if (!random) return Fail(random.error());
  std::string token = "vtk_" + *random;

  std::lock_guard lock(mu_);
  TokenFile file;
  if (auto ok = readRecord(dir_ / kTokensFile, file); !ok) return Fail(ok.error());
  file.Tokens.push_back({tokenHash(token), org, FormatRFC3339(std::chrono::system_clock::now())});
  auto text = json::MarshalIndent(file);
  if (!text) return Fail(text.error());
  if (auto ok = WriteFile(kTokensFile, *text + "\n"); !ok) return Fail(ok.error());
  return token;
}

void State::AllowToken(const std::string& token, const std::string& org) {
  std::lock_guard lock(mu_);
  session_tokens_.emplace_back(tokenHash(token), org);
}

std::optional<std::string> State::TokenOrg(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  const std::string hash = tokenHash(token);
  std::lock_guard lock(mu_);
  for (const auto& [h, org] : session_tokens_) {
    if (sameHash(h, hash)) return org;
  }
  for (const auto& [h, org] : readTokens(dir_)) {
    if (sameHash(h, hash)) return org;
  }
  return std::nullopt;
}

Result<Device> State::AddDevice(Device device) {
  auto random = randomHex(6);
  if (!random) return Fail(random.error());
  std::lock_guard lock(mu_);
  device.id = "dev-" + *random;
  const std::string base = slugOf(device.name);
  device.slug = base;
  for (int n = 2;; ++n) {
    bool taken = std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) {
      return d.org_id == device.org_id && d.slug == device.slug;
    });
    if (!taken) break;
    device.slug = base + "-" + std::to_string(n);
  }
  devices_.push_back(device);
  if (auto ok = saveDevices(); !ok) {
    devices_.pop_back();
    return Fail(ok.error());
  }
  return device;
}

std::vector<Device> State::Devices(const std::string& org) const {
  std::lock_guard lock(mu_);
  std::vector<Device> out;
  for (const Device& d : devices_) {
    if (d.org_id == org) out.push_back(d);
  }
  return out;
}

void State::SetOnline(const std::string& device_id, bool online) {
  std::lock_guard lock(mu_);
  for (Device& d : devices_) {
    if (d.id == device_id) d.online = online;
  }
}

std::optional<std::string> State::DeviceOrg(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  for (const Device& d : devices_) {
    if (d.id == device_id) return d.org_id;
  }
  return std::nullopt;
}

std::string State::RelayCertPEM() const {
  // The user puts this one in the folder, possibly as a link to where the
  // certificate lives.
  auto text = ReadFile(dir_ / "relay.pem");
  return text ? *text : std::string();
}

Result<void> State::saveDevices() const {
  auto text = json::MarshalIndent(DeviceFile{devices_});
  if (!text) return Fail(text.error());
  return WriteFile(kDevicesFile, *text + "\n");
}

Result<void> State::WriteFile(const std::string& name, std::string_view contents) const {
  // A fresh temporary name each time, created exclusively: a name fixed in
  // advance could be planted (as a link) before we write.
  return WriteFileAtomic(dir_ / name, contents, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace vonra::devstack
