// The release archive as the update unpacks it: libzip's reader on the
// input held in memory, every member name through entryFileName and
// writeEntry, with small bounds. Whatever the headers and names say, the
// files land directly in the target folder and nowhere else, none passes
// the bounds, and an error is one line.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz_support.h"
#include "update/update.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxMember = 64 * 1024;
constexpr std::uint64_t kMaxTotal = 128 * 1024;

// <tmp>/vonra-zip-fuzz-<pid>/out: the target folder inside a folder of its
// own, so that a member written beside the target shows.
const fs::path& scratch() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("vonra-zip-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d / "out");
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vonra;
  const fs::path& base = scratch();
  const fs::path out = base / "out";
  auto unpacked = update::extractZipBytes(fuzz::AsText(data, size), out,
                                          {.max_member = kMaxMember, .max_total = kMaxTotal});
  if (!unpacked) {
    const std::string message = unpacked.error().Message();
    fuzz::Require(message.find('\n') == std::string::npos, "an error is one line");
  }

  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(base)) {
    fuzz::Require(entry.path() == out, "nothing is written beside the target folder");
  }
  for (const auto& entry : fs::directory_iterator(out)) {
    fuzz::Require(entry.is_regular_file() && !entry.is_symlink(),
                  "only plain files land in the folder");
    const std::uint64_t file_size = entry.file_size();
    fuzz::Require(file_size <= kMaxMember, "no file passes the member bound");
    total += file_size;
  }
  fuzz::Require(total <= kMaxTotal, "the files together stay within the bound");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(out))
    fs::remove_all(entry.path(), ec);
  return 0;
}
