#include "transport/probe.h"

#include "base/log.h"
#include "transport/wss/wss.h"

namespace vonra::transport {
namespace {

Result<std::shared_ptr<QUICConnection>> dialQUIC(const ProbeOptions& options) {
  TLSClientConfig tls = options.quic_tls;
  tls.alpn = {options.protocol};
  return DialQUIC(options.ctx.WithTimeout(options.quic_dial_limit), options.relay_address, tls,
                  options.quic_settings);
}

}  // namespace

Result<ProbedConnection> probeAndConnect(
    const ProbeOptions& options, const std::function<void(std::string_view)>& on_transport) {
  auto quic = dialQUIC(options);
  if (quic) {
    LogLine("[transport] QUIC connected");
    if (on_transport) on_transport("quic");
    return ProbedConnection{WrapQUIC(*quic), "quic"};
  }
  Logf("[transport] QUIC unavailable ({}) \u2014 falling back to WSS", quic.error().Message());
  auto wss = DialWSS(options.ctx, options.wss_url, options.protocol, options.wss_tls);
  if (!wss) return Fail(Errorf("QUIC: {}; WSS: {}", quic.error().Message(), wss.error().Message()));
  Logf("[transport] WSS connected to {}", options.wss_url);
  if (on_transport) on_transport("wss");
  return ProbedConnection{*wss, "wss"};
}

Result<ProbedConnection> probeSSHConnect(const ProbeOptions& options) {
  auto quic = dialQUIC(options);
  if (quic) return ProbedConnection{WrapQUIC(*quic), "quic"};
  auto wss = DialWSS(options.ctx, options.wss_url, options.protocol, options.wss_tls);
  if (!wss) return Fail(Errorf("QUIC: {}; WSS: {}", quic.error().Message(), wss.error().Message()));
  return ProbedConnection{*wss, "wss"};
}

}  // namespace vonra::transport
