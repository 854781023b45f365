// The relay protocol's messages: one request per stream. The side with
// something to say opens a stream and writes one enveloped frame; control
// messages get one bare reply frame, then the stream is closed; the
// tunnelling types go on as raw bytes after the envelope.
//
// Every record here is the one definition of its message, used by the agent,
// the ssh command and the devstack relay alike. The name given to
// json::Record is the one decoding errors show ("json: cannot unmarshal
// string into Go struct field httpRequestPayload.bodyLength of type int64").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "wire/framing.h"

namespace vonra::wire {

// Message types, compared byte for byte.
// Sent by the agent (or the ssh client), answered by the relay:
inline constexpr std::string_view kTypeRegister = "register";
inline constexpr std::string_view kTypeHeartbeat = "heartbeat";
inline constexpr std::string_view kTypeServiceReport = "service_report";
inline constexpr std::string_view kTypeSSHDial = "ssh_dial";
// Sent by the relay, answered by the agent:
inline constexpr std::string_view kTypeHTTPRequest = "http_request";
inline constexpr std::string_view kTypeBatchCommand = "batch_command";
inline constexpr std::string_view kTypeSSHRequest = "ssh_request";

// The first frame of every stream, as read: the payload stays undecoded
// JSON text for the handler its type selects (empty when the key is absent).
struct Envelope {
  std::string Type;
  std::string Payload;

  static constexpr auto JsonFields() {
    return json::Record<Envelope>("relay.Envelope", json::Field("type", &Envelope::Type),
                                  json::RawField("payload", &Envelope::Payload));
  }
};

// An envelope as written: a map, so its keys come out in byte order
// ({"payload":…,"type":"register"}).
inline json::Value MakeEnvelope(std::string_view type, json::Value payload) {
  return json::Value::Map({{"type", type}, {"payload", std::move(payload)}});
}

// Encodes `value` as compact JSON and writes it as one frame. An encoding
// error is returned as it is and nothing is written.
template <typename T>
[[nodiscard]] Result<void> WriteMsg(transport::Stream& stream, const T& value) {
  auto body = json::Marshal(value);
  if (!body) return Fail(body.error());
  return WriteFrame(stream, *body);
}

// Writes the envelope of `type` around the record `payload`, as one frame.
template <typename T>
[[nodiscard]] Result<void> WriteEnvelope(transport::Stream& stream, std::string_view type,
                                         const T& payload) {
  auto body = json::Marshal(payload);
  if (!body) return Fail(body.error());
  return WriteMsg(stream, MakeEnvelope(type, json::Value::Raw(std::move(*body))));
}

// Reads one frame and decodes its body, which must be exactly one JSON
// value, into `out` (a fresh record).
template <typename T>
[[nodiscard]] Result<void> ReadMsg(transport::Stream& stream, T& out) {
  auto body = ReadFrame(stream);
  if (!body) return Fail(body.error());
  return json::Unmarshal(*body, out);
}

// ---- "register": the first exchange of an agent's connection ----

// The agent's own description. The keys are in byte order: peers have always
// seen this payload written as a map.
struct RegisterPayload {
  std::string AgentVersion;
  std::string Arch;
  std::string DeviceID;
  std::string Hostname;
  std::string OS;
  std::string RelayRegion;

  static constexpr auto JsonFields() {
    return json::Record<RegisterPayload>(
        "relay.RegisterPayload", json::Field("agentVersion", &RegisterPayload::AgentVersion),
        json::Field("arch", &RegisterPayload::Arch),
        json::Field("deviceId", &RegisterPayload::DeviceID),
        json::Field("hostname", &RegisterPayload::Hostname),
        json::Field("os", &RegisterPayload::OS),
        json::Field("relayRegion", &RegisterPayload::RelayRegion));
  }
};

// The region every agent names.
inline constexpr std::string_view kRelayRegion = "local";

struct RegisterResponse {
  std::string SessionToken;
  int64_t HeartbeatInterval = 0;  // seconds

  static constexpr auto JsonFields() {
    return json::Record<RegisterResponse>(
        "relay.RegisterResponse", json::Field("sessionToken", &RegisterResponse::SessionToken),
        json::Field("heartbeatIntervalS", &RegisterResponse::HeartbeatInterval));
  }
};

// ---- "heartbeat": every period, on a stream of its own ----

struct HeartbeatPayload {
  std::string DeviceID;
  std::string SessionToken;
  int64_t TimestampMs = 0;  // Unix time of sending

  static constexpr auto JsonFields() {
    return json::Record<HeartbeatPayload>(
        "relay.HeartbeatPayload", json::Field("deviceId", &HeartbeatPayload::DeviceID),
        json::Field("sessionToken", &HeartbeatPayload::SessionToken),
        json::Field("timestampMs", &HeartbeatPayload::TimestampMs));
  }
};

struct HeartbeatResponse {
  bool OK = false;  // false: the relay rejects this session
  std::string ReconnectHint;
  bool UpdateAvailable = false;
  bool ForceUpgrade = false;  // this version is below the relay's minimum

  static constexpr auto JsonFields() {
    return json::Record<HeartbeatResponse>(
        "relay.HeartbeatResponse", json::Field("ok", &HeartbeatResponse::OK),
        json::Field("reconnectHint", &HeartbeatResponse::ReconnectHint),
        json::Field("updateAvailable", &HeartbeatResponse::UpdateAvailable),
        json::Field("forceUpgrade", &HeartbeatResponse::ForceUpgrade));
  }
};

// ---- "service_report": the local services found, once per connection ----

struct ReportedService {
  std::string Name;
  int64_t Port = 0;

  static constexpr auto JsonFields() {
    return json::Record<ReportedService>("relay.ReportedService",
                                         json::Field("name", &ReportedService::Name),
                                         json::Field("port", &ReportedService::Port));
  }
};

struct ServiceReportPayload {
  // null, not [], when nothing was found: the relay tells the two apart.
  std::optional<std::vector<ReportedService>> Services;

  static constexpr auto JsonFields() {
    return json::Record<ServiceReportPayload>(
        "relay.ServiceReportPayload", json::Field("services", &ServiceReportPayload::Services));
  }
};

struct ServiceReportAck {
  bool OK = false;

  static constexpr auto JsonFields() {
    return json::Record<ServiceReportAck>("cmd.serviceReportAck",
                                          json::Field("ok", &ServiceReportAck::OK));
  }
};

// ---- "http_request": a remote user's request to a local service ----

// After the envelope, the request body follows raw: exactly BodyLength bytes
// when positive, none for 0, everything up to the end of the relay's
// direction when negative.
struct HTTPRequestPayload {
  std::string Method;  // empty means GET
  std::string Service;
  std::string Path;  // the request target: path and query
  std::map<std::string, std::string> Headers;
  std::int64_t BodyLength = 0;

  static constexpr auto JsonFields() {
    return json::Record<HTTPRequestPayload>(
        "cmd.httpRequestPayload", json::Field("method", &HTTPRequestPayload::Method),
        json::Field("service", &HTTPRequestPayload::Service),
        json::Field("path", &HTTPRequestPayload::Path),
        json::Field("headers", &HTTPRequestPayload::Headers),
        json::Field("bodyLength", &HTTPRequestPayload::BodyLength));
  }
};

// The agent's answer, one frame: this head followed by the raw body up to
// the end of the stream ...
struct HTTPResponseHead {
  int StatusCode = 0;
  // At most "Content-Type".
  std::map<std::string, std::string> Headers;

  static constexpr auto JsonFields() {
    return json::Record<HTTPResponseHead>(
        "cmd.httpResponseHead", json::Field("statusCode", &HTTPResponseHead::StatusCode),
        json::Field("headers", &HTTPResponseHead::Headers, json::kOmitEmpty));
  }
};

// ... or this error reply and nothing after it.
struct HTTPErrorReply {
  std::string Error;

  static constexpr auto JsonFields() {
    return json::Record<HTTPErrorReply>("cmd.httpErrorReply",
                                        json::Field("error", &HTTPErrorReply::Error));
  }
};

// The agent's answer as the relay reads it: the keys of both records above;
// an error reply leaves StatusCode at 0.
struct HTTPReply {
  int64_t StatusCode = 0;
  std::map<std::string, std::string> Headers;
  std::string Error;

  static constexpr auto JsonFields() {
    return json::Record<HTTPReply>(
        "relay.ReplyFrame", json::Field("statusCode", &HTTPReply::StatusCode),
        json::Field("headers", &HTTPReply::Headers), json::Field("error", &HTTPReply::Error));
  }
};

// ---- "batch_command": small operations of the control side ----

inline constexpr std::string_view kOpHeartbeatCheck = "heartbeat-check";
inline constexpr std::string_view kOpServiceScan = "service-scan";
inline constexpr std::string_view kOpAgentRestart = "agent-restart";

struct BatchCommandRequest {
  std::string Operation;
  int64_t Timeout = 0;  // seconds; accepted, bounds none of the operations

  static constexpr auto JsonFields() {
    return json::Record<BatchCommandRequest>(
        "batch.BatchCommandRequest", json::Field("operation", &BatchCommandRequest::Operation),
        json::Field("timeoutS", &BatchCommandRequest::Timeout));
  }
};

struct ServiceInfo {
  std::string Name;
  int Port = 0;

  static constexpr auto JsonFields() {
    return json::Record<ServiceInfo>("batch.ServiceInfo", json::Field("name", &ServiceInfo::Name),
                                     json::Field("port", &ServiceInfo::Port));
  }
};

inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusError = "error";

// The one reply frame, not enveloped.
struct BatchCommandResponse {
  std::string Operation;
  std::string Status;
  std::string Message;
  // Only "service-scan" has data: its list, [] when nothing was found.
  std::optional<std::vector<ServiceInfo>> Data;

  static constexpr auto JsonFields() {
    return json::Record<BatchCommandResponse>(
        "batch.BatchCommandResponse", json::Field("operation", &BatchCommandResponse::Operation),
        json::Field("status", &BatchCommandResponse::Status),
        json::Field("message", &BatchCommandResponse::Message, json::kOmitEmpty),
        json::Field("data", &BatchCommandResponse::Data, json::kOmitEmpty));
  }
};

// ---- "ssh_dial" (ssh command to relay) and "ssh_request" (relay to agent) ----

struct SSHDialPayload {
  std::string DeviceID;  // the target

  static constexpr auto JsonFields() {
    return json::Record<SSHDialPayload>("relay.SSHDialPayload",
                                        json::Field("deviceId", &SSHDialPayload::DeviceID));
  }
};

// The relay's answer; on "ok" the stream goes on as the raw tunnel.
struct SSHDialAck {
  bool OK = false;
  std::string Error;

  static constexpr auto JsonFields() {
    return json::Record<SSHDialAck>("sshclient.sshDialAck", json::Field("ok", &SSHDialAck::OK),
                                    json::Field("error", &SSHDialAck::Error));
  }
};

// What the relay tells the target's agent; the agent does not look at it.
// After the envelope the stream is the raw tunnel.
struct SSHRequestPayload {
  std::string From;  // the dialling device

  static constexpr auto JsonFields() {
    return json::Record<SSHRequestPayload>("relay.SSHRequestPayload",
                                           json::Field("from", &SSHRequestPayload::From));
  }
};

}  // namespace vonra::wire
