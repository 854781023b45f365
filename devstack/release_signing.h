// The devstack's release signing key: the Ed25519 key that `publish` signs
// each release's checksum list with (release/signature.h for the file it
// writes), kept in the state folder, and its public half in the form a
// build takes (VONRA_RELEASE_KEYS).
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vonra::devstack {

// The key's file in the state folder: PKCS#8 PEM, owner-only.
inline constexpr const char* kReleaseKeyFile = "release-signing-key.pem";

class SigningKey {
 public:
  // A new key, held in memory only.
  [[nodiscard]] static Result<SigningKey> Generate();
  [[nodiscard]] static Result<SigningKey> FromPEM(std::string_view pem);
  // The key in `state_dir` (which MakeStateFolder has checked), made on
  // first use: written to a file of its own (0600, created exclusively),
  // then linked into place, so that two first uses at once agree on one key
  // and nobody reads half a key.
  [[nodiscard]] static Result<SigningKey> LoadOrCreate(const std::filesystem::path& state_dir);

  std::string PEM() const;
  // The raw public key in base64: what VONRA_RELEASE_KEYS takes.
  std::string PublicKeyText() const;
  // release::KeyID of the public key.
  std::string KeyID() const;
  // One line of a signature file: this key's signature of `data`.
  [[nodiscard]] Result<std::string> SignatureLine(std::string_view data) const;

 private:
  explicit SigningKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace vonra::devstack
