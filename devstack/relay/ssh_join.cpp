#include <fmt/format.h>

#include <thread>
#include <vector>

#include "relay/service_state.h"
#include "wire/messages.h"

namespace vonra::devstack::relay {

namespace {

// Copies `from` to `to` until `from` ends, then ends `to`'s sending
// direction, so that each side's end reaches the other.
std::uint64_t pump(transport::Stream& from, transport::Stream& to) {
  std::uint64_t total = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = from.Read(buf);
    if (!n || !to.Write(std::string_view(buf.data(), *n))) break;
    total += *n;
  }
  (void)to.Close();
  return total;
}

}  // namespace

void Service::State::serveSSHDial(const std::string& dialler,
                                  const std::shared_ptr<transport::Stream>& stream) {
  StreamCloser closer{*stream};
  wire::Envelope env;
  if (auto r = wire::ReadMsg(*stream, env); !r) {
    if (!r.error().Is(kEOF)) {
      logLine(fmt::format("{}: unreadable ssh message: {}", dialler, r.error().Message()));
    }
    return;
  }
  if (env.Type != wire::kTypeSSHDial) {
    logLine(fmt::format("{}: unexpected message type {:?} on an ssh session; stream closed",
                        dialler, env.Type));
    return;
  }
  auto refuse = [&](const std::string& why) {
    logLine(fmt::format("{}: ssh dial refused: {}", dialler, why));
    (void)wire::WriteMsg(*stream, wire::SSHDialAck{false, why});
  };
  wire::SSHDialPayload p;
  if (auto r = json::Unmarshal(env.Payload.empty() ? "{}" : env.Payload, p); !r) {
    return refuse("bad ssh_dial payload: " + r.error().Message());
  }
  if (std::string why = dialRefusal(dialler, p.DeviceID); !why.empty()) return refuse(why);

  auto agent = openToAgent(p.DeviceID, Context::Background().WithTimeout(std::chrono::seconds(10)));
  if (!agent) {
    return refuse(agent.error().Is(kNotOnline)
                      ? agent.error().Message()
                      : "could not reach the device: " + agent.error().Message());
  }
  StreamCloser agent_closer{**agent};
  if (auto r = wire::WriteEnvelope(**agent, wire::kTypeSSHRequest,
                                   wire::SSHRequestPayload{.From = dialler});
      !r) {
    return refuse("could not reach the device: " + r.error().Message());
  }
  if (auto r = wire::WriteMsg(*stream, wire::SSHDialAck{true, ""}); !r) return;
  logLine(fmt::format("{}: ssh to {} joined", dialler, p.DeviceID));

  std::uint64_t up = 0;
  std::thread upward([&] { up = pump(*stream, **agent); });
  const std::uint64_t down = pump(**agent, *stream);
  upward.join();
  logLine(fmt::format("{}: ssh to {} ended ({} bytes sent, {} received)", dialler, p.DeviceID, up,
                      down));
}

std::string Service::State::dialRefusal(const std::string& dialler,
                                        const std::string& target) const {
  if (target.empty()) return "device not found: the dial names no device";
  auto target_org = device_org ? device_org(target) : std::nullopt;
  if (!target_org) return "device " + target + " not found";
  auto dialler_org = device_org(dialler);
  if (!dialler_org) return "access denied: the dialling device is not enrolled";
  if (*dialler_org != *target_org) return "access denied: not in the same org";
  return {};
}

}  // namespace vonra::devstack::relay
