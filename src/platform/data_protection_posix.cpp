// Data protection without an operating-system vault: AES-256-GCM under a
// random per-user key in $XDG_CONFIG_HOME/vonraio (owner-only). A blob is
// nonce (12 bytes) ‖ ciphertext ‖ tag (16 bytes) and nothing else.
//
// The key is kept apart from the .vonra folder so that a copy or backup of
// that folder does not carry what opens it, and apart from the installation
// folder so that an uninstall does not lose it.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/file.h"
#include "platform/data_protection.h"
#include "platform/paths.h"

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

Result<Key> loadKey(bool create) {
  auto dir = keyDir();
  if (!dir) return Fail(dir.error());
  fs::path path = *dir / kKeyFileName;
  int err = 0;
  auto key = readKey(path, err);
  if (key || err != ENOENT || !create) return key;
  if (auto r = createKey(path); !r) return Fail(r.error());
  return readKey(path, err);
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

Result<std::string> Protect(std::string_view data) {
  auto key = loadKey(/*create=*/true);
  if (!key) return Fail(Wrap("CryptProtectData", key.error()));
  auto blob = seal(*key, data);
  OPENSSL_cleanse(key->data(), key->size());
  if (!blob) return Fail(Wrap("CryptProtectData", blob.error()));
  return blob;
}

Result<std::string> Unprotect(std::string_view blob) {
  auto key = loadKey(/*create=*/false);
  if (!key) return Fail(Wrap("CryptUnprotectData", key.error()));
  auto data = open(*key, blob);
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
  return Ok();
}

}  // namespace vonra::platform
