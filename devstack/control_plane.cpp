/*
 * Answers the devstack's control-plane requests: Handle picks a handler by path and method, logs
 * the outcome, and returns a JSON answer. enroll checks an enrollment token against the state,
 * records the device, and returns a certificate issued by the state's CA for the new device id.
 * version returns the configured version strings. devices lists an organisation's devices,
 * checking any token and organisation header that came with the request.
 */
#include "control_plane.h"

#include <fmt/format.h>

#include "json/json.h"
#include "json_answer.h"
#include "records.h"

namespace vonra::devstack {
namespace {

// The token of an "Authorization: Bearer <token>" field, or empty.
std::string bearerToken(const HttpRequest& request) {
  const std::string* auth = request.Header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // The prefix match is case-sensitive, so "bearer x" or "Basic x" gives an empty token.
  if (auth == nullptr || !auth->starts_with(kPrefix)) return {};
  return auth->substr(kPrefix.size());
}

}  // namespace

HttpResponse ControlPlane::Handle(const HttpRequest& request) {
  const std::string path = request.Path();
  HttpResponse answer;
  // A known path with the wrong method gets 405; any other path gets 404.
  if (path == wire::kEnrollPath) {
    answer =
        request.method == "POST" ? enroll(request) : ErrorJsonAnswer(405, "method not allowed");
  } else if (path == wire::kVersionPath) {
    answer =
        request.method == "GET" ? version(request) : ErrorJsonAnswer(405, "method not allowed");
  } else if (path == wire::kDevicesPath) {
    answer =
        request.method == "GET" ? devices(request) : ErrorJsonAnswer(405, "method not allowed");
  } else {
    answer = ErrorJsonAnswer(404, "not found");
  }
  fmt::print("control plane: {} {} → {}\n", request.method, path, answer.status);
  // The flush makes each log line show up at once even when stdout is a pipe.
  std::fflush(stdout);
  return answer;
}

HttpResponse ControlPlane::enroll(const HttpRequest& request) {
  // Any token that TokenOrg cannot map to an organisation gets 401, before the body is even
  // parsed.
  auto org = state_.TokenOrg(bearerToken(request));
  if (!org) return ErrorJsonAnswer(401, "invalid or missing enrollment token");

  wire::EnrollRequest body;
  if (auto ok = json::Unmarshal(request.body, body); !ok) {
    return ErrorJsonAnswer(400, "bad request body: " + ok.error().Message());
  }
  Device device;
  device.name = body.Name;
  device.hostname = body.Hostname;
  device.os = body.OS;
  device.arch = body.Arch;
  device.agent_version = body.AgentVersion;
  device.org_id = *org;
  if (device.name.empty()) return ErrorJsonAnswer(400, "name is required");
  // The organisation in the body is optional: empty means the token's organisation. A token for
  // org "a" with "b" in the body gets 403.
  if (!body.OrganizationID.empty() && body.OrganizationID != *org) {
    return ErrorJsonAnswer(
        403, "the enrollment token does not belong to organization " + body.OrganizationID);
  }

  // The certificate names the device id, which AddDevice assigns; reserve
  // the device first, then issue for its id.
  device.enrolled_at = FormatRFC3339(std::chrono::system_clock::now());
  // The stored expiry comes from its own clock reading, while ExpiresAt in the answer uses the
  // certificate's not_after.
  device.expires_at = FormatRFC3339(std::chrono::system_clock::now() + settings_.cert_validity);
  auto added = state_.AddDevice(device);
  if (!added) return ErrorJsonAnswer(500, added.error().Message());
  // If issuing fails here, the device added above stays in the state and the answer is 500.
  auto cert = state_.CA().IssueClient(added->id, settings_.cert_validity);
  if (!cert) return ErrorJsonAnswer(500, cert.error().Message());

  wire::EnrollResponse answer{.DeviceID = added->id,
                              .OrganizationID = added->org_id,
                              .CertPEM = cert->cert_pem,
                              .KeyPEM = cert->key_pem,
                              .CAPEM = state_.CA().CertPEM(),
                              .RelayCertPEM = state_.RelayCertPEM(),
                              .ExpiresAt = FormatRFC3339(cert->not_after)};
  fmt::print("control plane: enrolled {:?} as {} ({})\n", added->name, added->id, added->org_id);
  return JsonAnswer(201, answer);
}

HttpResponse ControlPlane::version(const HttpRequest&) {
  return JsonAnswer(200, wire::VersionReply{settings_.latest_version, settings_.min_version});
}

HttpResponse ControlPlane::devices(const HttpRequest& request) {
  const std::string org = request.Query("orgId");
  if (org.empty()) return ErrorJsonAnswer(400, "orgId is required");
  // The ssh command sends its token only when it has one; when it does, the
  // token and the organisation it names must agree with the request.
  if (request.Header("Authorization") != nullptr) {
    auto token_org = state_.TokenOrg(bearerToken(request));
    if (!token_org) return ErrorJsonAnswer(401, "invalid token");
    if (*token_org != org)
      return ErrorJsonAnswer(403, "the token does not belong to organization " + org);
  }
  // If present, this header must equal orgId, whether or not a token was sent.
  if (const std::string* named = request.Header("X-Organization-Id"); named && *named != org) {
    return ErrorJsonAnswer(403, "X-Organization-Id does not match orgId");
  }
  wire::DeviceList list;
  for (const Device& d : state_.Devices(org)) {
    list.Devices.push_back({d.id, d.name, d.slug, d.online ? "online" : "offline"});
  }
  return JsonAnswer(200, list);
}

}  // namespace vonra::devstack
