#include "agent/version_check.h"

#include <chrono>
#include <limits>
#include <string>

#include "base/build_settings.h"
#include "base/log.h"
#include "http/http.h"
#include "json/json.h"
#include "wire/control_plane.h"

namespace vonra::agent {
namespace {

// A version reply is a few dozen bytes; a body past this is not one and is
// treated like any other unreadable reply.
constexpr std::size_t kMaxReply = 1024 * 1024;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::array<int64_t, 3> readVersion(std::string_view text) {
  std::array<int64_t, 3> out{0, 0, 0};
  std::size_t i = 0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) {
      if (i >= text.size() || text[i] != '.') break;
      ++i;
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
      ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !isDigit(text[i])) break;
    // The magnitude may reach 2^63 for a negative number.
    const uint64_t limit = negative ? uint64_t{1} << 63 : std::numeric_limits<int64_t>::max();
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; i < text.size() && isDigit(text[i]); ++i) {
      const auto digit = static_cast<uint64_t>(text[i] - '0');
      if (magnitude > (limit - digit) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + digit;
    }
    if (overflow) break;
    out[k] = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  }
  return out;
}

bool semverLt(std::string_view a, std::string_view b) {
  return readVersion(a) < readVersion(b);
}

Result<void> checkVersionAtStartup(const config::Config& cfg) {
  http::Client client({.timeout = std::chrono::seconds(5)});
  auto request = http::NewRequest("GET", cfg.ControlURL + std::string(wire::kVersionPath));
  auto response = request.and_then([&](const http::Request& r) { return client.Do(r, kMaxReply); });
  if (!response) {
    // A control plane out of reach must not keep the agent offline.
    Logf("[upgrade] version check skipped: {}", response.error().Message());
    return Ok();
  }
  // The status code is not looked at: an error page simply fails to decode.
  wire::VersionReply reply;
  if (!json::DecodeFirst(response->body, reply)) return Ok();

  const std::string_view running = build::kVersion;
  if (!reply.MinVersion.empty() && semverLt(running, reply.MinVersion)) {
    return Fail(
        Errorf("agent {} is below the minimum required version {} \u2014 reinstall: curl {} | sh",
               running, reply.MinVersion, build::kInstallScriptURL));
  }
  // Plain inequality: an older published version is announced too.
  if (!reply.LatestVersion.empty() && reply.LatestVersion != running) {
    Logf("[upgrade] version {} available (running {}) \u2014 run: curl {} | sh",
         reply.LatestVersion, running, build::kInstallScriptURL);
  }
  return Ok();
}

}  // namespace vonra::agent
