#include "control_plane.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vonra::devstack {
namespace {

using Json = nlohmann::ordered_json;

// Client-supplied text may hold invalid UTF-8; it must not stop the answer.
std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

HttpResponse jsonAnswer(int status, const Json& body) {
  return {status, "application/json", dump(body)};
}

HttpResponse errorAnswer(int status, const std::string& message) {
  return jsonAnswer(status, Json{{"error", message}});
}

// The token of an "Authorization: Bearer <token>" field, or empty.
std::string bearerToken(const HttpRequest& request) {
  const std::string* auth = request.Header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (auth == nullptr || !auth->starts_with(kPrefix)) return {};
  return auth->substr(kPrefix.size());
}

std::string field(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

HttpResponse ControlPlane::Handle(const HttpRequest& request) {
  const std::string path = request.Path();
  HttpResponse answer;
  if (path == "/v1/devices/enroll") {
    answer = request.method == "POST" ? enroll(request) : errorAnswer(405, "method not allowed");
  } else if (path == "/v1/agent/version") {
    answer = request.method == "GET" ? version(request) : errorAnswer(405, "method not allowed");
  } else if (path == "/v1/devices") {
    answer = request.method == "GET" ? devices(request) : errorAnswer(405, "method not allowed");
  } else {
    answer = errorAnswer(404, "not found");
  }
  fmt::print("control plane: {} {} → {}\n", request.method, path, answer.status);
  std::fflush(stdout);
  return answer;
}

HttpResponse ControlPlane::enroll(const HttpRequest& request) {
  auto org = state_.TokenOrg(bearerToken(request));
  if (!org) return errorAnswer(401, "invalid or missing enrollment token");

  Json body;
  try {
    body = Json::parse(request.body);
  } catch (const nlohmann::json::exception&) {
    return errorAnswer(400, "the request body is not JSON");
  }
  if (!body.is_object()) return errorAnswer(400, "the request body is not a JSON object");
  Device device;
  device.name = field(body, "name");
  device.hostname = field(body, "hostname");
  device.os = field(body, "os");
  device.arch = field(body, "arch");
  device.agent_version = field(body, "agentVersion");
  device.org_id = *org;
  if (device.name.empty()) return errorAnswer(400, "name is required");
  const std::string asked_org = field(body, "organizationId");
  if (!asked_org.empty() && asked_org != *org) {
    return errorAnswer(403, "the enrollment token does not belong to organization " + asked_org);
  }

  // The certificate names the device id, which AddDevice assigns; reserve
  // the device first, then issue for its id.
  device.enrolled_at = FormatRFC3339(std::chrono::system_clock::now());
  device.expires_at = FormatRFC3339(std::chrono::system_clock::now() + settings_.cert_validity);
  auto added = state_.AddDevice(device);
  if (!added) return errorAnswer(500, added.error().Message());
  auto cert = state_.CA().IssueClient(added->id, settings_.cert_validity);
  if (!cert) return errorAnswer(500, cert.error().Message());

  Json answer = {{"deviceId", added->id},
                 {"organizationId", added->org_id},
                 {"certPem", cert->cert_pem},
                 {"keyPem", cert->key_pem},
                 {"caPem", state_.CA().CertPEM()}};
  if (std::string relay = state_.RelayCertPEM(); !relay.empty()) answer["relayCertPem"] = relay;
  answer["expiresAt"] = FormatRFC3339(cert->not_after);
  fmt::print("control plane: enrolled {:?} as {} ({})\n", added->name, added->id, added->org_id);
  return jsonAnswer(201, answer);
}

HttpResponse ControlPlane::version(const HttpRequest&) {
  return jsonAnswer(200, Json{{"latestVersion", settings_.latest_version},
                              {"minVersion", settings_.min_version}});
}

HttpResponse ControlPlane::devices(const HttpRequest& request) {
  const std::string org = request.Query("orgId");
  if (org.empty()) return errorAnswer(400, "orgId is required");
  // The ssh command sends its token only when it has one; when it does, the
  // token and the organisation it names must agree with the request.
  if (request.Header("Authorization") != nullptr) {
    auto token_org = state_.TokenOrg(bearerToken(request));
    if (!token_org) return errorAnswer(401, "invalid token");
    if (*token_org != org)
      return errorAnswer(403, "the token does not belong to organization " + org);
  }
  if (const std::string* named = request.Header("X-Organization-Id"); named && *named != org) {
    return errorAnswer(403, "X-Organization-Id does not match orgId");
  }
  Json list = Json::array();
  for (const Device& d : state_.Devices(org)) {
    list.push_back({{"id", d.id},
                    {"name", d.name},
                    {"slug", d.slug},
                    {"status", d.online ? "online" : "offline"}});
  }
  return jsonAnswer(200, Json{{"devices", list}});
}

}  // namespace vonra::devstack
