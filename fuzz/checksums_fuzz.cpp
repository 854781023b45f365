// A release's checksum list (its first 64 KiB) judged for one archive. The
// first byte picks the archive's name from a few; the verdict is predicted
// from a model of the list: the first line of exactly two fields (split at
// white space as Go's strings.Fields splits, Unicode's included) naming the
// archive decides, and only an exact lower-case digest passes.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "update/update.h"

namespace {

// The length of the white space at the start of `s` (0: none): ASCII
// blanks and the Unicode white space Go's strings.Fields splits at, in
// UTF-8 (U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
std::size_t blankAt(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const char c = s[0];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') return 1;
  if (s.size() >= 2 && b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() < 3) return 0;
  if (b(0) == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;
  if (b(0) == 0xe2 && b(1) == 0x80 &&
      (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return b(2) >= 0x80 ? 3 : 0;
  }
  if (b(0) == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;
  if (b(0) == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t blank = blankAt(line.substr(i));
    if (blank > 0 && start != std::string_view::npos) {
      fields.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (blank == 0 && start == std::string_view::npos) {
      start = i;
    }
    i += blank > 0 ? blank : 1;
  }
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vonra;
  if (size == 0) return 0;
  static const std::string kNames[] = {"vonra_linux_amd64.zip", "a", "vonra_0.4.0_amd64.deb"};
  const std::string& name = kNames[data[0] % 3];
  static const std::string kDigest =
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string_view list = fuzz::AsText(data + 1, std::min<size_t>(size - 1, 65536));

  enum class Expect { kUnlisted, kMismatch, kOK } expect = Expect::kUnlisted;
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const auto fields = fieldsOf(rest.substr(0, eol));
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    if (fields.size() == 2 && fields[1] == name) {
      expect = fields[0] == kDigest ? Expect::kOK : Expect::kMismatch;
      break;
    }
  }

  auto verdict = update::checkListed(list, name, kDigest);
  switch (expect) {
    case Expect::kOK:
      fuzz::Require(verdict.has_value(), "the archive's line with its digest passes");
      break;
    case Expect::kMismatch:
      fuzz::Require(!verdict && verdict.error().Message() ==
                                    "checksum mismatch for " + name + " \u2014 refusing to install",
                    "the archive's first line with another digest is a mismatch");
      break;
    case Expect::kUnlisted:
      fuzz::Require(!verdict && verdict.error().Message() ==
                                    name +
                                        " is not listed in the release checksums \u2014 refusing "
                                        "to install",
                    "a list without the archive's line does not list it");
      break;
  }
  return 0;
}
