#include "release/release.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/build_settings.h"
#include "base/text.h"
#include "http/http.h"
#include "platform/machine.h"

namespace vonra::release {
namespace {

// latest.txt holds a version and perhaps a line end: nothing worth reading
// lies further, and a wrong or hostile server must not make us read much.
constexpr std::size_t kLatestReadLimit = 64;
constexpr auto kLatestTimeout = std::chrono::seconds(10);
// The archive format of this platform's releases.
constexpr const char* kArchiveExt = "zip";

// Internal signals that end the exchange early; never returned.
const ErrorKind kEnoughRead{"enough read"};
const ErrorKind kNotOK{"status not 200"};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A run of decimal digits at the start of `s`; its length.
std::size_t digitRun(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isDigit(s[n]))
    ++n;
  return n;
}

// A piece of a version as a number: 0 unless it is a plain run of digits,
// the largest int64 when it is too large for one.
std::int64_t pieceValue(std::string_view piece) {
  if (piece.empty() || digitRun(piece) != piece.size()) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : piece) {
    const int digit = c - '0';
    if (value > (kMax - digit) / 10) return kMax;
    value = value * 10 + digit;
  }
  return value;
}

// What may follow the three numbers of a version: a pre-release or build
// suffix ("-rc.1", "+build.7", "abc", ".4"). Nothing else of latest.txt is
// taken, so that what the site says never brings a line break, a terminal
// control, a NUL or bytes that are not UTF-8 into the programs' output, the
// tray's menu or a release's address.
bool isSuffixChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '+';
}

}  // namespace

bool matchesVersionPattern(std::string_view version) {
  for (int number = 0; number < 3; ++number) {
    const std::size_t n = digitRun(version);
    if (n == 0) return false;
    version.remove_prefix(n);
    if (number < 2) {
      if (version.empty() || version.front() != '.') return false;
      version.remove_prefix(1);
    }
  }
  return true;
}

Result<std::string> Latest() {
  return Latest(build::kReleaseBaseURL);
}

Result<std::string> Latest(std::string_view base_url) {
  const std::string base(base_url);
  // A client of its own for each call: nothing is shared between callers.
  http::Client client({.timeout = kLatestTimeout});
  auto request = http::NewRequest("GET", base + "/latest.txt");
  if (!request) return Fail(Wrap("reach " + base, request.error()));

  bool answered = false;
  int status = 0;
  std::string text;
  auto exchanged = client.Stream(
      *request,
      [&](const http::ResponseHead& head) -> Result<void> {
        answered = true;
        status = head.status;
        if (status != 200) return Fail(Error(kNotOK));
        return Ok();
      },
      [&](std::string_view chunk) -> Result<void> {
        text.append(chunk.substr(0, kLatestReadLimit - text.size()));
        if (text.size() == kLatestReadLimit) return Fail(Error(kEnoughRead));
        return Ok();
      });
  if (!exchanged && !exchanged.error().Is(kEnoughRead)) {
    if (exchanged.error().Is(kNotOK)) {
      return Fail(Errorf("{}/latest.txt returned HTTP {}", base, status));
    }
    // Failing before the answer's head is failing to reach the site; a body
    // that breaks off afterwards is that read error itself.
    if (!answered) return Fail(Wrap("reach " + base, exchanged.error()));
    return Fail(exchanged.error());
  }

  auto version = parseLatest(text);
  if (!version) return Fail(Errorf("{}/latest.txt did not contain a version", base));
  return *version;
}

std::optional<std::string> parseLatest(std::string_view text) {
  std::string_view version = TrimSpace(text);
  if (version.starts_with('v')) version.remove_prefix(1);
  const bool plain = std::all_of(version.begin(), version.end(), isSuffixChar);
  if (!plain || !matchesVersionPattern(version)) return std::nullopt;
  return std::string(version);
}

std::string ArchiveURL(std::string_view version) {
  return ArchiveURL(version, build::kReleaseBaseURL);
}

std::string ArchiveURL(std::string_view version, std::string_view base_url) {
  return fmt::format("{}/v{}/{}", base_url, version, ArchiveFile(platform::kOS, platform::kArch));
}

std::string DebFile(std::string_view version, std::string_view arch) {
  return fmt::format("vonra_{}_{}.deb", version, arch);
}

// Go's architecture words, which the platform layer uses, are Debian's for
// the architectures this builds for.
std::string DebURL(std::string_view version, std::string_view base_url) {
  return fmt::format("{}/v{}/{}", base_url, version, DebFile(version, platform::kArch));
}

std::string ArchiveFile(std::string_view os, std::string_view arch) {
  return fmt::format("vonra_{}_{}.{}", os, arch, kArchiveExt);
}

std::string ChecksumsURL(std::string_view version) {
  return ChecksumsURL(version, build::kReleaseBaseURL);
}

std::string ChecksumsURL(std::string_view version, std::string_view base_url) {
  return fmt::format("{}/v{}/checksums.txt", base_url, version);
}

Parts parts(std::string_view version) {
  // The first field between runs of "-" and "+".
  const std::size_t start = version.find_first_not_of("-+");
  if (start == std::string_view::npos) return {};
  std::string_view field = version.substr(start);
  field = field.substr(0, field.find_first_of("-+"));

  std::int64_t numbers[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    // The third piece keeps any further dots ("1.2.3.4" → "3.4").
    const std::size_t dot = i < 2 ? field.find('.') : std::string_view::npos;
    numbers[i] = pieceValue(field.substr(0, dot));
    if (dot == std::string_view::npos) break;
    field.remove_prefix(dot + 1);
  }
  return {numbers[0], numbers[1], numbers[2]};
}

bool IsOlder(std::string_view a, std::string_view b) {
  if (!matchesVersionPattern(a) || !matchesVersionPattern(b)) return false;
  const Parts pa = parts(a);
  const Parts pb = parts(b);
  if (pa.major != pb.major) return pa.major < pb.major;
  if (pa.minor != pb.minor) return pa.minor < pb.minor;
  return pa.patch < pb.patch;
}

}  // namespace vonra::release
