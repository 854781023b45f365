#include "release_signing.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/file.h"
#include "release/signature.h"

namespace vonra::devstack {
namespace {

namespace fs = std::filesystem;

std::string rawPublicKey(EVP_PKEY* key) {
  std::string raw(release::kPublicKeySize, '\0');
  std::size_t size = raw.size();
  EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &size);
  raw.resize(size);
  return raw;
}

}  // namespace

Result<SigningKey> SigningKey::Generate() {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
    return Fail(Error("release signing key: cannot make an Ed25519 key"));
  }
  return SigningKey(key);
}

Result<SigningKey> SigningKey::FromPEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) return Fail(Error("release signing key: not a PEM private key"));
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return Fail(Error("release signing key: not an Ed25519 key"));
  }
  return SigningKey(key);
}

Result<SigningKey> SigningKey::LoadOrCreate(const fs::path& state_dir) {
  const fs::path path = state_dir / kReleaseKeyFile;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    auto made = Generate();
    if (!made) return Fail(made.error());
    const fs::path fresh =
        state_dir / (std::string(kReleaseKeyFile) + ".new." + std::to_string(::getpid()));
    auto file = NewFile::Create(fresh, fs::perms::owner_read | fs::perms::owner_write);
    if (!file) return Fail(file.error());
    auto written = file->Write(made->PEM());
    if (written) written = file->Close();
    // link(2) never replaces: when another first use won, its key stands.
    const bool linked = written && ::link(fresh.c_str(), path.c_str()) == 0;
    const int link_errno = errno;
    fs::remove(fresh, ec);
    if (!written) return Fail(written.error());
    if (!linked && link_errno != EEXIST) {
      return Fail(PathError("link", path, std::error_code(link_errno, std::generic_category())));
    }
    if (linked) return made;
  }
  auto pem = ReadFile(path);
  if (!pem) return Fail(pem.error());
  auto key = FromPEM(*pem);
  if (!key) return Fail(Wrap(path.string(), key.error()));
  return key;
}

std::string SigningKey::PEM() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string SigningKey::PublicKeyText() const {
  return release::Base64(rawPublicKey(key_.get()));
}

std::string SigningKey::KeyID() const {
  return release::KeyID(rawPublicKey(key_.get()));
}

Result<std::string> SigningKey::SignatureLine(std::string_view data) const {
  std::string signature(release::kSignatureSize, '\0');
  std::size_t size = signature.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes the message itself: no digest is named.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Fail(Error("release signing key: cannot sign"));
  }
  signature.resize(size);
  return release::SignatureLine(KeyID(), signature);
}

}  // namespace vonra::devstack
