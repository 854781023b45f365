// Signed checksum lists. The release publisher signs each release's
// checksums.txt with an Ed25519 key into checksums.txt.sig beside it; a
// build that carries the publisher's public key (one, or two while the key
// is being replaced) installs nothing whose list lacks a good signature by
// a key it trusts. Agents built before signing ignore the .sig file.
//
// checksums.txt.sig: one line per signature, each ended by a line feed:
//
//   <key id> <signature>
//
// the key id being the first 8 bytes of the SHA-256 of the raw 32-byte
// public key as 16 lower-case hex digits, then one blank, then the 64-byte
// Ed25519 signature of the whole of checksums.txt in padded base64 (88
// characters). At most kMaxSignatures lines; nothing else may be in the
// file (no blank lines, no carriage returns, no comments).
//
// A public key as a build takes it (VONRA_RELEASE_KEYS) and as
// `vonra-devstack release-key` prints it: the raw 32 bytes in padded base64
// (44 characters).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vonra::release {

// The signature file's name beside checksums.txt.
inline constexpr const char* kSignatureFile = "checksums.txt.sig";
// More than a publisher signing with two keys during a rotation needs.
inline constexpr std::size_t kMaxSignatures = 4;
// 4 lines of 16 + 1 + 88 + 1 bytes: a longer file is not one of ours.
inline constexpr std::size_t kMaxSignatureFileSize = kMaxSignatures * 106;
// The keys a build may trust at once: the current one and the next.
inline constexpr std::size_t kMaxTrustedKeys = 2;

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

struct PublicKey {
  std::string raw;  // 32 bytes
  std::string id;   // KeyID(raw)
};

struct Signature {
  std::string key_id;  // 16 lower-case hex digits
  std::string bytes;   // 64 bytes
};

// The first 8 bytes of the SHA-256 of `raw`, in lower-case hex.
std::string KeyID(std::string_view raw);

// One key in the build setting's form. Error: "release key "<text>" is not
// a base64 Ed25519 public key".
[[nodiscard]] Result<PublicKey> ParsePublicKey(std::string_view text);
// The build setting: keys separated by blanks; none, one or two of them.
[[nodiscard]] Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view text);

// The lines of a signature file, read strictly (see above). Error:
// "checksums.txt.sig is not a signature file — refusing to install".
[[nodiscard]] Result<std::vector<Signature>> ParseSignatures(std::string_view file);

// Succeeds when `signature_file` holds a signature of `list` by one of
// `trusted` that verifies. Refusals: the file unreadable (as
// ParseSignatures), "checksums.txt.sig is signed by no key this build
// trusts — refusing to install" (kUnknownKey), "the signature of
// checksums.txt does not verify — refusing to install" (kBadSignature).
[[nodiscard]] Result<void> VerifyList(std::string_view list, std::string_view signature_file,
                                      const std::vector<PublicKey>& trusted);

inline const ErrorKind kUnknownKey{"unknown release key"};
inline const ErrorKind kBadSignature{"bad release signature"};

// Padded base64 of `bytes`.
std::string Base64(std::string_view bytes);
// The bytes of padded, canonical base64 (unused bits zero), or nothing.
std::optional<std::string> decodeBase64(std::string_view text);

// "<key id> <signature in base64>\n": one line of a signature file.
std::string SignatureLine(std::string_view key_id, std::string_view signature);

}  // namespace vonra::release
