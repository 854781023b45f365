// The relay protocol's messages: one request per stream. The side with
// something to say opens a stream and writes one enveloped frame; control
// messages get one bare reply frame, then the stream is closed; the
// tunnelling types go on as raw bytes after the envelope.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "relay/framing.h"

namespace vonra::relay {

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
// ({"payload":…,"type":"register"}), the payload usually a map as well.
inline json::Value MakeEnvelope(std::string_view type, json::Value payload) {
  return json::Value::Map({{"type", type}, {"payload", std::move(payload)}});
}

// The relay's reply to "register".
struct RegisterResponse {
  std::string SessionToken;
  int64_t HeartbeatInterval = 0;  // seconds

  static constexpr auto JsonFields() {
    return json::Record<RegisterResponse>(
        "relay.RegisterResponse", json::Field("sessionToken", &RegisterResponse::SessionToken),
        json::Field("heartbeatIntervalS", &RegisterResponse::HeartbeatInterval));
  }
};

// The relay's reply to "heartbeat".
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

// Encodes `value` as compact JSON and writes it as one frame. An encoding
// error is returned as it is and nothing is written.
template <typename T>
[[nodiscard]] Result<void> WriteMsg(transport::Stream& stream, const T& value) {
  auto body = json::Marshal(value);
  if (!body) return Fail(body.error());
  return WriteFrame(stream, *body);
}

// Reads one frame and decodes its body, which must be exactly one JSON
// value, into `out` (a fresh record).
template <typename T>
[[nodiscard]] Result<void> ReadMsg(transport::Stream& stream, T& out) {
  auto body = ReadFrame(stream);
  if (!body) return Fail(body.error());
  return json::Unmarshal(*body, out);
}

}  // namespace vonra::relay
