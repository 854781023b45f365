#include "enroll/enroll.h"

#include "base/build_settings.h"
#include "base/console.h"
#include "base/text.h"
#include "config/config.h"
#include "http/http.h"
#include "json/json.h"
#include "keystore/keystore.h"
#include "platform/host.h"
#include "platform/machine.h"
#include "wire/control_plane.h"

namespace vonra::enroll {
namespace {

// White space at both ends removed, as the control plane's error texts are
// shown.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

struct Answer {
  int status = 0;
  std::string body;
};

// Sends the request and reads the answer. Once the answer's head has come, a
// failure while reading its body leaves what was read: an error answer is
// reported with that, and a 201 fails to parse.
Result<Answer> send(const http::Request& request) {
  http::Client client({.timeout = kRequestTimeout});
  Answer answer;
  bool have_head = false;
  auto done = client.Stream(
      request,
      [&](const http::ResponseHead& head) -> Result<void> {
        answer.status = head.status;
        have_head = true;
        return Ok();
      },
      [&](std::string_view chunk) -> Result<void> {
        answer.body.append(chunk);
        return Ok();
      });
  if (!done && !have_head) return Fail(done.error());
  return answer;
}

}  // namespace

Result<void> Login(const Options& options) {
  std::string host_name = platform::HostName().value_or("");
  std::string name = options.name.empty() ? host_name : options.name;

  const std::string& token = options.token;
  if (token.empty()) {
    return Fail(
        Errorf("no enrollment token: pass --token <token> or set VONRA_AUTH_TOKEN.\nCreate one at "
               "{}/tokens",
               build::kDashboardURL));
  }

  Outf("Enrolling {} with {} ...\n", Quote(name), options.url);

  wire::EnrollRequest payload{.Name = name,
                              .Hostname = host_name,
                              .OS = platform::kOS,
                              .Arch = platform::kArch,
                              .AgentVersion = build::kVersion,
                              .RelayRegion = {},
                              .OrganizationID = options.org};
  auto body = json::Marshal(payload);
  if (!body) return Fail(Wrap("marshal request", body.error()));

  auto request =
      http::NewRequest("POST", options.url + std::string(wire::kEnrollPath), std::move(*body));
  if (!request) return Fail(Wrap("build request", request.error()));
  request->headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};

  auto answer = send(*request);
  if (!answer) return Fail(Wrap("enroll", answer.error()));
  if (answer->status != 201) {
    return Fail(Errorf("enroll returned HTTP {}: {}", answer->status, trimSpace(answer->body)));
  }

  wire::EnrollResponse reply;
  if (auto ok = json::DecodeFirst(answer->body, reply); !ok) {
    return Fail(Wrap("parse response", ok.error()));
  }

  keystore::Bundle bundle;
  bundle.DeviceID = reply.DeviceID;
  bundle.CertPEM = reply.CertPEM;
  bundle.KeyPEM = reply.KeyPEM;
  bundle.CAPEM = reply.CAPEM;
  if (!reply.RelayCertPEM.empty()) bundle.RelayPEM = reply.RelayCertPEM;
  auto stored_in = keystore::SaveBundle(bundle, options.keystore);
  if (!stored_in) return Fail(Wrap("keystore save", stored_in.error()));

  config::Config cfg{
      .DeviceID = reply.DeviceID,
      .OrganizationID = reply.OrganizationID.empty() ? options.org : reply.OrganizationID,
      .ControlURL = options.url,
      .RelayURL = options.relay};
  if (auto ok = config::Save(cfg); !ok) return Fail(Wrap("save config", ok.error()));

  Outf(
      "\n\u2713  Enrolled as {}\n"
      "\u2713  Device ID  : {}\n"
      "\u2713  Cert expires: {}\n"
      "\u2713  Stored in  : {}\n"
      "\nNext: vonra up\n",
      Quote(name), reply.DeviceID, reply.ExpiresAt, *stored_in);
  return Ok();
}

}  // namespace vonra::enroll
