#include "release/signature.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "base/text.h"

namespace vonra::release {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kKeyIDSize = 8;

int base64Value(char c) {
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

const Error& notASignatureFile() {
  static const Error e(
      fmt::format("{} is not a signature file \u2014 refusing to install", kSignatureFile));
  return e;
}

// Whether `signature` is an Ed25519 signature of `data` by the raw public
// key `raw`.
bool ed25519Verifies(std::string_view raw, std::string_view data, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(raw.data()), raw.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes the message itself: no digest is named.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

}  // namespace

std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t block = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      block = (block << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0U);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      out += j <= n ? kAlphabet[(block >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t block = 0;
    std::size_t padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++padding;
        block <<= 6;
        continue;
      }
      const int value = base64Value(c);
      // A character after padding, or padding anywhere but the end.
      if (value < 0 || padding > 0) return std::nullopt;
      block = (block << 6) | static_cast<std::uint32_t>(value);
    }
    // Canonical only: the bits padding leaves over must be zero, so that
    // one signature has one spelling.
    if ((padding == 1 && (block & 0xff) != 0) || (padding == 2 && (block & 0xffff) != 0)) {
      return std::nullopt;
    }
    for (std::size_t j = 0; j < 3 - padding; ++j) {
      out += static_cast<char>((block >> (16 - 8 * j)) & 0xff);
    }
  }
  return out;
}

std::string KeyID(std::string_view raw) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(raw.data(), raw.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (std::size_t i = 0; i < kKeyIDSize; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto raw = decodeBase64(text);
  if (!raw || raw->size() != kPublicKeySize) {
    return Fail(Errorf("release key {} is not a base64 Ed25519 public key", Quote(text)));
  }
  return PublicKey{.raw = *raw, .id = KeyID(*raw)};
}

Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  for (const std::string_view field : Fields(text)) {
    auto key = ParsePublicKey(field);
    if (!key) return Fail(key.error());
    keys.push_back(std::move(*key));
  }
  if (keys.size() > kMaxTrustedKeys) {
    return Fail(
        Errorf("{} release keys: at most {} are trusted at once", keys.size(), kMaxTrustedKeys));
  }
  return keys;
}

Result<std::vector<Signature>> ParseSignatures(std::string_view file) {
  if (file.empty() || file.size() > kMaxSignatureFileSize || file.back() != '\n') {
    return Fail(notASignatureFile());
  }
  std::vector<Signature> signatures;
  file.remove_suffix(1);
  for (;;) {
    const std::size_t eol = file.find('\n');
    const std::string_view line = file.substr(0, eol);
    // "<16 hex> <88 base64>", nothing more or less.
    constexpr std::size_t kIDText = kKeyIDSize * 2;
    constexpr std::size_t kSignatureText = (kSignatureSize + 2) / 3 * 4;
    if (signatures.size() == kMaxSignatures || line.size() != kIDText + 1 + kSignatureText ||
        line[kIDText] != ' ') {
      return Fail(notASignatureFile());
    }
    const std::string_view id = line.substr(0, kIDText);
    if (!std::all_of(id.begin(), id.end(), isLowerHex)) return Fail(notASignatureFile());
    auto bytes = decodeBase64(line.substr(kIDText + 1));
    if (!bytes || bytes->size() != kSignatureSize) return Fail(notASignatureFile());
    signatures.push_back({.key_id = std::string(id), .bytes = std::move(*bytes)});
    if (eol == std::string_view::npos) break;
    file.remove_prefix(eol + 1);
  }
  return signatures;
}

Result<void> VerifyList(std::string_view list, std::string_view signature_file,
                        const std::vector<PublicKey>& trusted) {
  auto signatures = ParseSignatures(signature_file);
  if (!signatures) return Fail(signatures.error());
  bool known = false;
  for (const Signature& s : *signatures) {
    for (const PublicKey& key : trusted) {
      if (key.id != s.key_id) continue;
      known = true;
      if (ed25519Verifies(key.raw, list, s.bytes)) return Ok();
    }
  }
  if (!known) {
    return Fail(Error::Wrapping(
        fmt::format("{} is signed by no key this build trusts \u2014 refusing to install",
                    kSignatureFile),
        Error(kUnknownKey)));
  }
  return Fail(
      Error::Wrapping("the signature of checksums.txt does not verify \u2014 refusing to install",
                      Error(kBadSignature)));
}

std::string SignatureLine(std::string_view key_id, std::string_view signature) {
  return fmt::format("{} {}\n", key_id, Base64(signature));
}

}  // namespace vonra::release
