// The control plane: reachable, its clock against ours, this version
// accepted. One request, the agent's own version request.
#include "wire/control_plane.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>

#include "agent/version_check.h"
#include "base/build_settings.h"
#include "base/text.h"
#include "doctor/checks.h"
#include "json/json.h"

namespace vonra::doctor {
namespace {

// A version reply is a few dozen bytes, as for the agent's own check.
constexpr std::size_t kMaxReply = 1024 * 1024;
// Within this, the clocks agree (the Date field counts whole seconds).
constexpr std::int64_t kClockFine = 30;
// Beyond this, certificates are judged against the wrong time.
constexpr std::int64_t kClockBroken = 5 * 60;

constexpr std::string_view kUpdate = "update this machine: vonra update";

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<unsigned> number(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n;
}

std::string seconds(std::int64_t s) {
  return fmt::format("{} s", s);
}

}  // namespace

std::optional<std::time_t> parseHTTPDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": the one form servers must send.
  text = TrimSpace(text);
  if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  unsigned month = 0;
  while (month < kMonths.size() && kMonths[month] != text.substr(8, 3))
    ++month;
  auto d = number(text.substr(5, 2));
  auto y = number(text.substr(12, 4));
  auto hh = number(text.substr(17, 2));
  auto mm = number(text.substr(20, 2));
  auto ss = number(text.substr(23, 2));
  if (month == kMonths.size() || !d || !y || !hh || !mm || !ss || *d < 1 || *d > 31 || *hh > 23 ||
      *mm > 59 || *ss > 60) {
    return std::nullopt;
  }
  const std::int64_t days = daysFromCivil(*y, month + 1, *d);
  return static_cast<std::time_t>(days * 86400 + *hh * 3600 + *mm * 60 + *ss);
}

CheckResult checkControlPlane(const config::Config& cfg,
                              std::optional<ControlPlaneAnswer>& answer) {
  const std::string name = "control plane";
  const std::string url = cfg.ControlURL + std::string(wire::kVersionPath);
  // The agent's own limit for this request.
  http::Client client({.timeout = std::chrono::seconds(5)});
  auto request = http::NewRequest("GET", url);
  if (!request) {
    return result(name, Status::kFail, request.error().Message(),
                  "enroll again with the right address: vonra login --url <control plane>");
  }
  const auto sent = std::chrono::system_clock::now();
  auto response = client.Do(*request, kMaxReply);
  const auto received = std::chrono::system_clock::now();
  if (!response) {
    return result(name, Status::kFail, "cannot reach it: " + response.error().Message(),
                  "check this machine's network and proxy settings; vonra login, vonra ssh "
                  "and the version check need the control plane");
  }
  ControlPlaneAnswer got;
  got.local_mid = std::chrono::system_clock::to_time_t(sent + (received - sent) / 2);
  got.date = parseHTTPDate(http::HeaderValue(response->headers, "Date"));
  wire::VersionReply reply;
  if (json::DecodeFirst(response->body, reply)) {
    got.version_reply = true;
    got.min_version = reply.MinVersion;
    got.latest_version = reply.LatestVersion;
  }
  answer = got;
  if (response->status < 200 || response->status > 299) {
    return result(name, Status::kWarn,
                  fmt::format("{} answered HTTP {}", cfg.ControlURL, response->status),
                  "check the control plane's address in config.json; enroll again if it moved");
  }
  return result(name, Status::kOK, "reachable at " + cfg.ControlURL);
}

CheckResult judgeClock(std::int64_t offset_s) {
  const std::string name = "clock";
  const std::int64_t off = std::llabs(offset_s);
  if (off <= kClockFine) {
    return result(name, Status::kOK,
                  off <= 1 ? std::string("agrees with the control plane's")
                           : fmt::format("within {} of the control plane's", seconds(off)));
  }
  const std::string detail =
      fmt::format("{} {} the control plane's", seconds(off), offset_s > 0 ? "ahead of" : "behind");
  constexpr std::string_view kRemedy =
      "set this machine's clock right: turn on automatic time (network time)";
  if (off <= kClockBroken) return result(name, Status::kWarn, detail, std::string(kRemedy));
  return result(name, Status::kFail, detail + "; certificates are judged against a wrong time",
                std::string(kRemedy));
}

CheckResult judgeVersion(std::string_view running, const ControlPlaneAnswer& answer) {
  const std::string name = "version";
  if (!answer.version_reply) {
    return result(name, Status::kSkipped, "the control plane's answer named no versions");
  }
  if (!answer.min_version.empty() && agent::semverLt(running, answer.min_version)) {
    return result(
        name, Status::kFail,
        fmt::format("{} is below the minimum {} the control plane accepts", running,
                    answer.min_version),
        fmt::format("{} (or reinstall: curl {} | sh)", kUpdate, build::kInstallScriptURL));
  }
  if (!answer.latest_version.empty() && agent::semverLt(running, answer.latest_version)) {
    return result(name, Status::kWarn,
                  fmt::format("{} is accepted; {} is available", running, answer.latest_version),
                  std::string(kUpdate));
  }
  return result(name, Status::kOK, fmt::format("{} is accepted", running));
}

}  // namespace vonra::doctor
