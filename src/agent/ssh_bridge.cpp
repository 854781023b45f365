#include "agent/ssh_bridge.h"

#include <chrono>

#include "base/log.h"
#include "base/net.h"
#include "transport/bridge.h"
#include "transport/tcp.h"

namespace vonra::agent {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);

}  // namespace

void handleSSHRequest(const std::shared_ptr<transport::Stream>& stream, std::string address) {
  if (address.empty()) address = kDefaultSSHAddress;

  auto target = SplitHostPort(address);
  Result<std::shared_ptr<transport::SocketStream>> local =
      target ? transport::DialTCP(target->host, target->port, kDialTimeout)
             : Result<std::shared_ptr<transport::SocketStream>>(
                   Fail(Wrap("dial tcp", target.error())));
  if (!local) {
    Logf("[agent] ssh dial {}: {}", address, local.error());
    return;
  }
  std::shared_ptr<transport::SocketStream> conn = *local;
  Logf("[agent] ssh session started");

  if (auto bridged = transport::BridgeUntilFirstEnds(stream, conn); !bridged) {
    Logf("[agent] ssh bridge: {}", bridged.error().Message());
  }
  Logf("[agent] ssh session ended");
  conn->Abort();
}

}  // namespace vonra::agent
