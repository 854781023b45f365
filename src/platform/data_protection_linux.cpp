// Data protection on Linux: AES-256-GCM under a random per-user key, kept in
// the Secret Service when one answers, else in $XDG_CONFIG_HOME/vonraio
// (owner-only). A blob is nonce (12 bytes) ‖ ciphertext ‖ tag (16 bytes)
// and nothing else, wherever the key lives.
//
// The key file is kept apart from the .vonra folder so that a copy or
// backup of that folder does not carry what opens it, and apart from the
// installation folder so that an uninstall does not lose it.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "platform/data_protection.h"
#include "platform/paths.h"
#include "platform/secret_service.h"

namespace vonra::platform {
namespace {

namespace fs = std::filesystem;

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kKeyFileName = "protect.key";

using Key = std::array<unsigned char, kKeySize>;

Error pathError(std::string_view op, const fs::path& path, int err) {
  return PathError(op, path, std::error_code(err, std::generic_category()));
}

Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("{}: {}", what, buf);
}

Result<fs::path> keyDir() {
  auto config = ConfigDir();
  if (!config) return Fail(config.error());
  return *config / kProductFolder;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the key; a missing key file is reported with errno ENOENT in `err`.
Result<Key> readKey(const fs::path& path, int& err) {
  err = 0;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    err = errno;
    return Fail(pathError("open", path, err));
  }
  Key key{};
  size_t got = 0;
  unsigned char extra = 0;
  while (true) {
    // Read one byte past the key so a longer file is noticed.
    unsigned char* dst = got < kKeySize ? key.data() + got : &extra;
    size_t want = got < kKeySize ? kKeySize - got : 1;
    ssize_t n = ::read(fd.get(), dst, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(pathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got > kKeySize) break;
  }
  if (got != kKeySize) {
    return Fail(Errorf("data protection key {} is damaged: it must hold exactly {} bytes",
                       path.string(), kKeySize));
  }
  return key;
}

Result<void> writeAll(int fd, const unsigned char* data, size_t size, const fs::path& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(pathError("write", path, errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

// Makes a new key file unless one appears first. The key is written whole to
// a private temporary file and then linked into place, which fails if the
// name exists: a reader never sees a partly written key, and of two processes
// saving at once (enrollment beside a running agent) the first link wins and
// both go on with the key that is there.
Result<void> createKey(const fs::path& path) {
  if (auto r = MakeDirs(path.parent_path(), fs::perms::owner_all); !r) return r;

  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return Fail(opensslError("generate key"));
  }
  std::array<unsigned char, 8> suffix{};
  if (RAND_bytes(suffix.data(), static_cast<int>(suffix.size())) != 1) {
    return Fail(opensslError("generate key"));
  }
  std::string tmp_name = path.filename().string() + ".tmp-";
  for (unsigned char c : suffix)
    tmp_name += fmt::format("{:02x}", c);
  fs::path tmp = path.parent_path() / tmp_name;

  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(pathError("open", tmp, errno));
  auto written = writeAll(fd.get(), key.data(), key.size(), tmp);
  if (written && ::fsync(fd.get()) != 0) written = Fail(pathError("sync", tmp, errno));
  OPENSSL_cleanse(key.data(), key.size());
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  int link_err = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (link_err != 0 && link_err != EEXIST) return Fail(pathError("link", path, link_err));

  // Make the new name durable, so a bundle saved next is never left without
  // its key by a crash.
  Fd dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return Ok();
}

Result<fs::path> keyFile() {
  auto dir = keyDir();
  if (!dir) return Fail(dir.error());
  return *dir / kKeyFileName;
}

// The file's key; with `create`, made first when there is none.
Result<Key> fileKey(const fs::path& path, bool create) {
  int err = 0;
  auto key = readKey(path, err);
  if (key || err != ENOENT || !create) return key;
  if (auto r = createKey(path); !r) return Fail(r.error());
  return readKey(path, err);
}

std::optional<Key> asKey(const std::string& secret) {
  if (secret.size() != kKeySize) return std::nullopt;  // not ours to use
  Key key{};
  std::memcpy(key.data(), secret.data(), kKeySize);
  return key;
}

// The keys among `secrets`, which are wiped.
std::vector<Key> keysOf(std::vector<std::string>& secrets) {
  std::vector<Key> keys;
  for (std::string& secret : secrets) {
    if (auto key = asKey(secret)) keys.push_back(*key);
    OPENSSL_cleanse(secret.data(), secret.size());
  }
  return keys;
}

// The keys the Secret Service holds for us; an error when it is
// unavailable (its keyring locked, say).
Result<std::vector<Key>> vaultKeys(secret_service::Client& vault) {
  auto secrets = vault.Find();
  if (!secrets) return Fail(secrets.error());
  return keysOf(*secrets);
}

// Moves `key` from its file into the Secret Service: written, read back,
// and only then the file removed. Any failure leaves the file, which still
// opens everything.
bool moveIntoVault(secret_service::Client& vault, const Key& key, const fs::path& path) {
  if (!vault.Store(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))) {
    return false;
  }
  auto found = vaultKeys(vault);
  if (!found || std::find(found->begin(), found->end(), key) == found->end()) return false;
  std::error_code ec;
  fs::remove(path, ec);
  return !ec;
}

// A session with the Secret Service when one answers; null otherwise.
std::unique_ptr<secret_service::Client> openVault() {
  auto vault = secret_service::Client::Open();
  if (!vault) return nullptr;
  return std::move(*vault);
}

// The key a new Protect seals with: the Secret Service's when it answers
// (the file's moved there, or a new one made there), else the file's.
Result<Key> sealingKey(std::string& place) {
  auto path = keyFile();
  if (!path) return Fail(path.error());
  if (auto vault = openVault()) {
    auto keys = vaultKeys(*vault);
    if (keys) {
      if (!keys->empty()) {
        place = kKeyInSecretService;
        return keys->front();
      }
      int err = 0;
      auto existing = readKey(*path, err);
      if (existing) {
        if (moveIntoVault(*vault, *existing, *path)) {
          place = kKeyInSecretService;
        } else {
          place = std::string(kKeyInFile) + " " + path->string();
        }
        return existing;
      }
      Key key{};
      if (err == ENOENT && RAND_bytes(key.data(), static_cast<int>(key.size())) == 1 &&
          vault->Store(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))) {
        auto stored = vaultKeys(*vault);
        if (stored && std::find(stored->begin(), stored->end(), key) != stored->end()) {
          place = kKeyInSecretService;
          return key;
        }
      }
      // Not kept there after all: the file, as without a Secret Service.
    }
  }
  place = std::string(kKeyInFile) + " " + path->string();
  return fileKey(*path, /*create=*/true);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Result<std::string> seal(const Key& key, std::string_view data) {
  if (data.size() > INT_MAX - kNonceSize - kTagSize)
    return Fail(Error("data too large to protect"));
  std::string blob(kNonceSize + data.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  if (RAND_bytes(out, kNonceSize) != 1) return Fail(opensslError("generate nonce"));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out + kNonceSize + data.size()) != 1) {
    return Fail(opensslError("encrypt"));
  }
  return blob;
}

Result<std::string> open(const Key& key, std::string_view blob) {
  if (blob.size() < kNonceSize + kTagSize) return Fail(Error("protected data is too short"));
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  size_t body = blob.size() - kNonceSize - kTagSize;
  std::string data(body, '\0');
  auto* out = reinterpret_cast<unsigned char*>(data.data());

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  int tail = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, in + kNonceSize, static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          const_cast<unsigned char*>(in + kNonceSize + body)) != 1) {
    return Fail(opensslError("decrypt"));
  }
  if (EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(data.data(), data.size());
    return Fail(Error("the data was protected under another key or is damaged"));
  }
  return data;
}

}  // namespace

Result<std::string> Protect(std::string_view data, std::string* key_place) {
  std::string place;
  auto key = sealingKey(place);
  if (!key) return Fail(Wrap("CryptProtectData", key.error()));
  auto blob = seal(*key, data);
  OPENSSL_cleanse(key->data(), key->size());
  if (!blob) return Fail(Wrap("CryptProtectData", blob.error()));
  if (key_place != nullptr) *key_place = std::move(place);
  return blob;
}

Result<std::string> Unprotect(std::string_view blob, UnprotectOptions options) {
  auto path = keyFile();
  if (!path) return Fail(Wrap("CryptUnprotectData", path.error()));
  // The Secret Service first: once a key is there, it is the one.
  auto vault = openVault();
  std::optional<Error> vault_error;
  if (vault) {
    auto keys = vaultKeys(*vault);
    if (!keys) vault_error = keys.error();
    for (Key& key : keys.value_or(std::vector<Key>{})) {
      auto data = open(key, blob);
      OPENSSL_cleanse(key.data(), key.size());
      if (data) return data;
    }
  }
  // Then the file, whose key moves into the Secret Service once it has
  // opened the data: a key the Secret Service held but that opened nothing
  // (one made while the file's was out of reach) is replaced by it.
  int err = 0;
  auto key = readKey(*path, err);
  if (!key && err == ENOENT && vault_error) {
    // The key is most likely in the keyring that does not open now.
    return Fail(Wrap("CryptUnprotectData",
                     Error(kKeyringLocked,
                           fmt::format("{}; {}", key.error().Message(), vault_error->Message()))));
  }
  if (!key) return Fail(Wrap("CryptUnprotectData", key.error()));
  auto data = open(*key, blob);
  if (data && vault && !vault_error && options.move_key_file) {
    (void)moveIntoVault(*vault, *key, *path);
  }
  OPENSSL_cleanse(key->data(), key->size());
  if (!data) return Fail(Wrap("CryptUnprotectData", data.error()));
  return data;
}

Result<void> DeleteProtectionKey() {
  auto dir = keyDir();
  if (!dir) return Fail(dir.error());
  const fs::path path = *dir / kKeyFileName;
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) return Fail(PathError("remove", path, ec));
  fs::remove(*dir, ec);  // only when nothing else is in it
  // A Secret Service that does not answer at all has nothing of ours that
  // could be reached; one that answers with its keyring locked keeps the
  // key, and says so.
  auto vault = secret_service::Client::Open();
  if (!vault) return Ok();
  if (auto r = (*vault)->Remove(); !r) {
    return Fail(Errorf("the key in the Secret Service stays: {}", r.error().Message()));
  }
  return Ok();
}

}  // namespace vonra::platform
