// One whole relay path on this machine, as a user would set it up: a
// `vonra-devstack serve` in a scratch state folder (every port free and on
// loopback), a throw-away home enrolled with it by `vonra login`, and
// `vonra up` online through it, over QUIC or, with the relay's QUIC endpoint
// made silent before the agent starts, over the WebSocket it falls back to.
// Everything ends and the scratch folder goes when the object goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "child.h"

namespace vonra::bench {

enum class Transport { kQUIC, kWSS };
std::string_view TransportName(Transport t);  // "quic" or "wss"

// The program that runs the agent: `vonra up` unless told otherwise (the
// tray benchmark runs vonrad). `{log}` in an argument becomes the path of a
// log file in the scratch folder.
struct AgentCommand {
  std::string program = "vonra";
  std::vector<std::string> args = {"up"};
  EnvChanges env;  // laid over the agent's environment
};

// Where the agent finds the relay, given the devstack's QUIC address and
// WebSocket address ("127.0.0.1:<port>"): the relay address it logs in with
// and the WebSocket URL it is told (something put in between, such as a
// network lab). Unset: the devstack's own.
using Route = std::function<std::pair<std::string, std::string>(const std::string& quic,
                                                                const std::string& wss)>;

class Stack {
 public:
  // `bin` holds the built vonra and vonra-devstack (and the agent program).
  [[nodiscard]] static Result<std::unique_ptr<Stack>> Start(const std::filesystem::path& bin,
                                                            Transport transport,
                                                            AgentCommand agent = {},
                                                            const Route& route = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  pid_t AgentPid() const { return agent_->Pid(); }
  pid_t DevstackPid() const { return devstack_->Pid(); }
  const std::string& DeviceID() const { return device_id_; }
  // The front door: 127.0.0.1 and its port.
  const std::string& FrontHost() const { return front_host_; }
  std::uint16_t FrontPort() const { return front_port_; }
  // The request target through the front door to the agent's "ollama".
  std::string ServiceTarget(std::string_view path) const;
  // The transport the relay lists for this device now ("quic", "wss"), or
  // an error.
  [[nodiscard]] Result<std::string> RelayTransport();
  // Closes the agent's connection at the relay, as a relay that loses it
  // would; the agent connects again after its pause.
  [[nodiscard]] Result<void> DropAgent();
  // What went wrong, from the programs' own output.
  std::string Diagnostics() const;
  // The agent's log so far (its standard error).
  std::string AgentLog() const;

 private:
  Stack() = default;
  [[nodiscard]] Result<std::string> ctl(const std::vector<std::string>& args);

  std::filesystem::path bin_;
  std::filesystem::path root_;  // scratch folder: state, home, output files
  std::optional<Child> devstack_;
  std::optional<Child> agent_;
  EnvChanges agent_env_;
  std::string device_id_;
  std::string front_host_;
  std::uint16_t front_port_ = 0;
};

}  // namespace vonra::bench
