#include "transport/probe.h"

#include <chrono>

#include "base/log.h"
#include "status/status.h"
#include "transport/relay_address.h"
#include "transport/wss/wss.h"

namespace vonra::transport {
namespace {

// A network that silently drops UDP costs at most this much per attempt
// before the WebSocket is tried.
constexpr auto kQUICDialLimit = std::chrono::seconds(3);

}  // namespace

Result<std::shared_ptr<DeviceConn>> probeAndConnect(std::string_view relay_addr,
                                                    const TLSClientConfig& quic_tls,
                                                    const wss::TLSClientConfig& wss_tls) {
  auto quic = DialQUIC(Context::Background().WithTimeout(kQUICDialLimit), relay_addr, quic_tls,
                       AgentSettings());
  if (quic) {
    LogLine("[transport] QUIC connected");
    status::SetTransport("quic");
    return WrapQUIC(*quic);
  }
  Logf("[transport] QUIC unavailable ({}) \u2014 falling back to WSS", quic.error().Message());
  const std::string url = relayAddrToWSSURL(relay_addr);
  auto wss = DialWSS(url, wss_tls);
  if (!wss) return Fail(Errorf("QUIC: {}; WSS: {}", quic.error().Message(), wss.error().Message()));
  Logf("[transport] WSS connected to {}", url);
  status::SetTransport("wss");
  return *wss;
}

Result<SSHConnection> probeSSHConnect(std::string_view relay_addr, const TLSClientConfig& quic_tls,
                                      const wss::TLSClientConfig& wss_tls) {
  auto quic = DialQUIC(Context::Background().WithTimeout(kQUICDialLimit), relay_addr, quic_tls,
                       DefaultSettings());
  if (quic) return SSHConnection{WrapQUIC(*quic), "quic"};
  auto wss = DialWSSForSSH(relayAddrToWSSSSHURL(relay_addr), wss_tls);
  if (!wss) return Fail(Errorf("QUIC: {}; WSS: {}", quic.error().Message(), wss.error().Message()));
  return SSHConnection{*wss, "wss"};
}

}  // namespace vonra::transport
