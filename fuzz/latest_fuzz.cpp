// latest.txt as the release catalogue reads it (its first 64 bytes): a
// version found is one the programs may print, put into an address and
// compare — nothing but letters, digits, ".", "-" and "+", starting with
// three runs of digits — and reads back as itself.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "release/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vonra;
  const std::string_view text = fuzz::AsText(data, std::min<size_t>(size, 64));
  auto version = release::parseLatest(text);
  if (!version) return 0;
  fuzz::Require(release::matchesVersionPattern(*version), "a version starts with x.y.z");
  for (const char c : *version) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '.' || c == '-' || c == '+';
    fuzz::Require(plain, "a version holds only letters, digits, '.', '-' and '+'");
  }
  fuzz::Require(version->size() <= text.size(), "a version comes from the text");
  fuzz::Require(release::parseLatest(*version) == version, "a version reads back as itself");
  fuzz::Require(!release::IsOlder(*version, *version), "a version is not older than itself");
  return 0;
}
