// Signed checksum lists: the signature file read strictly, keys as a build
// takes them, and the verdict on a list for the keys a build trusts —
// signed by the devstack's signing key, as a publisher signs.
#include "release/signature.h"

#include <gmock/gmock.h>

#include <cctype>

#include "base/text.h"
#include "release_signing.h"

namespace vonra::release {
namespace {

using devstack::SigningKey;

SigningKey NewKey() {
  auto key = SigningKey::Generate();
  if (!key) throw std::runtime_error(key.error().Message());
  return *key;
}

PublicKey Trusted(const SigningKey& key) {
  auto parsed = ParsePublicKey(key.PublicKeyText());
  if (!parsed) throw std::runtime_error(parsed.error().Message());
  return *parsed;
}

std::string Sign(const SigningKey& key, std::string_view list) {
  auto line = key.SignatureLine(list);
  if (!line) throw std::runtime_error(line.error().Message());
  return *line;
}

TEST(Base64, ReadsOnlyCanonicalPaddedText) {
  const std::vector<std::string> samples = {
      "", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\x00\xff\x10", 3)};
  for (const std::string& bytes : samples) {
    SCOPED_TRACE(Quote(bytes));
    EXPECT_EQ(decodeBase64(Base64(bytes)), bytes);
  }
  EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  // Unpadded, padding inside, stray characters, white space, and "Zm9="
  // whose left-over bits are not zero (a second spelling of "fo").
  for (const std::string text :
       {"Zm8", "Zm=v", "Z=8=", "Zm8==", "Zm9v\n", " Zm8=", "Zm-_", "Zm9=", "Zg=A", "===="}) {
    SCOPED_TRACE(Quote(text));
    EXPECT_EQ(decodeBase64(text), std::nullopt);
  }
}

TEST(ReleaseKeys, BuildSettingHoldsNoneOneOrTwoKeys) {
  const SigningKey a = NewKey();
  const SigningKey b = NewKey();
  auto none = ParsePublicKeys("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto two = ParsePublicKeys(" " + a.PublicKeyText() + "  " + b.PublicKeyText() + " ");
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].id, a.KeyID());
  EXPECT_EQ((*two)[1].id, b.KeyID());
  EXPECT_EQ((*two)[0].id.size(), 16u);

  auto three =
      ParsePublicKeys(a.PublicKeyText() + " " + b.PublicKeyText() + " " + NewKey().PublicKeyText());
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().Message(), "3 release keys: at most 2 are trusted at once");
  // Too short, 33 bytes, not base64.
  for (const std::string& bad :
       {std::string("AAAA"), Base64(std::string(33, 'k')), std::string(44, '!')}) {
    SCOPED_TRACE(bad);
    auto refused = ParsePublicKeys(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "release key " + Quote(bad) + " is not a base64 Ed25519 public key");
  }
}

TEST(SignatureFile, ReadsOnlyWellFormedLines) {
  const SigningKey a = NewKey();
  const std::string line = Sign(a, "list");
  auto one = ParseSignatures(line);
  ASSERT_TRUE(one) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].key_id, a.KeyID());
  EXPECT_EQ((*one)[0].bytes.size(), kSignatureSize);
  auto four = ParseSignatures(line + line + line + line);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->size(), 4u);

  const std::string id = line.substr(0, 16);
  const std::string sig = line.substr(17, 88);
  std::string upper_id = id;
  for (char& c : upper_id)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string label;
    std::string file;
  };
  const Case cases[] = {
      {"empty", ""},
      {"no line end", line.substr(0, line.size() - 1)},
      {"CR LF", line.substr(0, line.size() - 1) + "\r\n"},
      {"blank line after", line + "\n"},
      {"comment line", "# signed\n" + line},
      {"two blanks", id + "  " + sig + "\n"},
      {"tab", id + "\t" + sig + "\n"},
      {"upper-case id", upper_id + " " + sig + "\n"},
      {"short id", id.substr(1) + " " + sig + "\n"},
      {"short signature", id + " " + sig.substr(4) + "\n"},
      {"signature not base64", id + " " + std::string(88, '*') + "\n"},
      {"five lines", line + line + line + line + line},
      {"text after the signature", id + " " + sig + " x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto refused = ParseSignatures(c.file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "checksums.txt.sig is not a signature file \u2014 refusing to install");
  }
}

TEST(SignatureFile, VerdictOnAListForTheTrustedKeys) {
  const SigningKey current = NewKey();
  const SigningKey next = NewKey();
  const SigningKey stranger = NewKey();
  const std::string list = std::string(64, 'a') + "  vonra_linux_amd64.zip\n";
  // A signature under the current key's id that is the stranger's.
  const std::string forged = current.KeyID() + Sign(stranger, list).substr(16);
  const std::string unknown =
      "checksums.txt.sig is signed by no key this build trusts \u2014 refusing to install";
  const std::string bad =
      "the signature of checksums.txt does not verify \u2014 refusing to install";
  struct Case {
    std::string label;
    std::vector<PublicKey> trusted;
    std::string list;
    std::string signatures;
    std::string error;  // empty: verifies
  };
  const Case cases[] = {
      {"signed", {Trusted(current)}, list, Sign(current, list), ""},
      // Rotation: a build trusting both takes either signature, and a
      // publisher may sign with both while older builds know only one.
      {"rotation: old key", {Trusted(current), Trusted(next)}, list, Sign(current, list), ""},
      {"rotation: new key", {Trusted(current), Trusted(next)}, list, Sign(next, list), ""},
      {"signed by both, only the new one trusted",
       {Trusted(next)},
       list,
       Sign(current, list) + Sign(next, list),
       ""},
      {"a stranger's signature beside a good one",
       {Trusted(current)},
       list,
       Sign(stranger, list) + Sign(current, list),
       ""},
      {"unknown key", {Trusted(current)}, list, Sign(stranger, list), unknown},
      {"list altered after signing", {Trusted(current)}, list + "\n", Sign(current, list), bad},
      {"signature of another list", {Trusted(current)}, list, Sign(current, list + " "), bad},
      {"forged under a trusted id", {Trusted(current)}, list, forged, bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto verdict = VerifyList(c.list, c.signatures, c.trusted);
    if (c.error.empty()) {
      EXPECT_TRUE(verdict) << verdict.error().Message();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vonra::release
