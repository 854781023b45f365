// The process-wide record of what the agent is doing: its state, the relay
// and transport it uses, the local services it found and the last error.
// The agent's tasks write it at fixed points; the tray reads a copy every
// second. One reader-writer lock guards it; nothing is called out under it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vonra::status {

inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kDisconnected = "disconnected";

struct Snapshot {
  std::string State;
  std::string DeviceID;
  std::string Relay;
  std::string Transport;                        // "quic" or "wss" while connected
  std::vector<std::string> Services;            // names, in the last scan's order
  std::chrono::system_clock::time_point Since;  // when State took its value
  std::string LastError;
};

// A connection attempt to `relay` is under way.
void SetConnecting(std::string_view relay);
// The transport a connection was just made with.
void SetTransport(std::string_view transport);
// The device is registered on a live connection; clears LastError.
void SetConnected(std::string_view device_id);
// The last attempt or connection ended with `error`; clears Transport.
void SetDisconnected(std::string_view error);
// The services found by the last scan (possibly none).
void SetServices(const std::vector<std::string>& services);

// A copy of the whole record.
Snapshot Get();

// Where the agent tells what it is doing. The process-wide record above is
// the one the programs use (ProcessRecord); a test, or a program that runs
// more than one agent, gives its own.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void SetConnecting(std::string_view relay) = 0;
  virtual void SetTransport(std::string_view transport) = 0;
  virtual void SetConnected(std::string_view device_id) = 0;
  virtual void SetDisconnected(std::string_view error) = 0;
  virtual void SetServices(const std::vector<std::string>& services) = 0;
};

// The sink that writes the process-wide record.
Sink& ProcessRecord();

}  // namespace vonra::status
