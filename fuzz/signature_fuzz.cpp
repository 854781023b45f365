// checksums.txt.sig as the update reads it, judged against a fixed list and
// two trusted keys. Lines that parse are exactly the format's (16 lower-case
// hex, one blank, 88 base64 characters, a line feed) and write back to the
// same text; no input verifies but for the one real signature in the seeds
// (a mutation that keeps it), and the verdict is one of the three.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "release/signature.h"

namespace {

// A key pair made for the seeds; its private half signed the seed
// corpus/signature/signed, whose list is kList.
constexpr const char* kTrusted[] = {"dmmtgQPLdtWqabn25sP/2y1bBc644d905BKCZo8kqqg=",
                                    "9NFGME6jJqHglFymV3Yy04XTTgg7Ocwl9ZSvy6erKnw="};
constexpr std::string_view kList =
    "0000000000000000000000000000000000000000000000000000000000000000  vonra_linux_amd64.zip\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vonra;
  static const auto trusted = [] {
    auto keys = release::ParsePublicKeys(std::string(kTrusted[0]) + " " + kTrusted[1]);
    fuzz::Require(keys.has_value() && keys->size() == 2, "the fuzz target's keys parse");
    return *keys;
  }();
  const std::string_view file = fuzz::AsText(data, size);

  auto signatures = release::ParseSignatures(file);
  if (signatures) {
    fuzz::Require(!signatures->empty() && signatures->size() <= release::kMaxSignatures,
                  "one to four signatures");
    std::string again;
    for (const release::Signature& s : *signatures) {
      fuzz::Require(s.key_id.size() == 16 && s.bytes.size() == release::kSignatureSize,
                    "an id of 16 hex digits and a 64-byte signature");
      again += release::SignatureLine(s.key_id, s.bytes);
    }
    fuzz::Require(again == file, "the lines read write back to the same file");
  }

  auto verdict = release::VerifyList(kList, file, trusted);
  if (!signatures) {
    fuzz::Require(!verdict && verdict.error().Message() == signatures.error().Message(),
                  "an unreadable file is refused as such");
  } else if (!verdict) {
    fuzz::Require(
        verdict.error().Is(release::kUnknownKey) || verdict.error().Is(release::kBadSignature),
        "a readable file is refused for its key or its signature");
  }
  return 0;
}
