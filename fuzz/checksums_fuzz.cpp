// A release's checksum list (its first 64 KiB) judged for one archive. The
// first byte picks the archive's name from a few; the verdict is predicted
// from a model of the list: the first line of exactly two blank-separated
// fields naming the archive decides, and only an exact lower-case digest
// passes.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "update/update.h"

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i]))
      ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i]))
      ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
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
