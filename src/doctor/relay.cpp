// The relay: the proxy in effect, then one handshake over QUIC and one over
// the WebSocket, each with the device's identity, apart from the agent's
// probe so that each transport is judged by itself.
#include <fmt/format.h>

#include "base/net.h"
#include "doctor/checks.h"
#include "transport/quic/quic.h"
#include "transport/wss/yamux_conn.h"
#include "wire/protocol.h"

namespace vonra::doctor {
namespace {

struct Endpoint {
  std::string scheme;
  std::string host;
  std::string port;
};

// The scheme, host and port of an https or wss URL ("wss://relay:7444/ws").
std::optional<Endpoint> endpointOf(std::string_view url, std::string_view default_port) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Endpoint out{std::string(url.substr(0, colon)), {}, std::string(default_port)};
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (auto split = SplitHostPort(authority)) {
    out.host = split->host;
    if (!split->port.empty()) out.port = split->port;
  } else {
    out.host = std::string(authority);
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

// What the proxy variables do for a connection to `url`: "direct" or
// "through <proxy>"; an error names the variable that does not parse.
Result<std::string> route(const ProxyEnv& env, std::string_view url) {
  auto end = endpointOf(url, "443");
  if (!end) return std::string("direct");
  auto proxy = ProxyFor(env, "https", end->host, end->port);
  if (!proxy) return Fail(proxy.error());
  if (!*proxy) return std::string("direct");
  return "through " + (*proxy)->Redacted();
}

std::string wssURL(const config::Config& cfg, const Options& options) {
  return wire::relayAddrToWSSURL(cfg.RelayURL, options.wss_url);
}

std::string ms(std::chrono::steady_clock::duration d) {
  return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

CheckResult checkProxy(const config::Config& cfg, const Options& options) {
  const std::string name = "proxy";
  const std::string wss = wssURL(cfg, options);
  auto to_relay = route(options.proxy, wss);
  auto to_control = route(options.proxy, cfg.ControlURL);
  for (const auto* r : {&to_relay, &to_control}) {
    if (!*r) {
      return result(name, Status::kFail, r->error().Message(),
                    "correct or unset that variable (a proxy URL: http://host:port)");
    }
  }
  if (*to_relay == "direct" && *to_control == "direct") {
    return result(name, Status::kOK, "none: every connection goes direct");
  }
  return result(name, Status::kOK,
                fmt::format("WebSocket to the relay {}; control plane {}; QUIC goes direct (UDP)",
                            *to_relay, *to_control));
}

CheckResult checkQUIC(const config::Config& cfg, const keystore::TLSIdentity& identity,
                      const Options& options) {
  const std::string name = "relay (QUIC)";
  transport::TLSClientConfig tls{.chain_der = identity.chain_der,
                                 .key_der = identity.key_der,
                                 .roots_der = identity.roots_der,
                                 .alpn = {std::string(wire::kAgentProtocol)}};
  const auto start = std::chrono::steady_clock::now();
  auto conn = transport::DialQUIC(options.ctx.WithTimeout(options.quic_dial_limit), cfg.RelayURL,
                                  tls, transport::AgentSettings());
  const auto took = std::chrono::steady_clock::now() - start;
  if (!conn) {
    return result(name, Status::kFail, conn.error().Message(),
                  fmt::format("allow outgoing UDP to {} (QUIC); until then the agent falls "
                              "back to the WebSocket",
                              cfg.RelayURL));
  }
  (*conn)->CloseWithError(0, "");
  return result(name, Status::kOK, fmt::format("handshake with {} in {}", cfg.RelayURL, ms(took)));
}

CheckResult checkWSS(const config::Config& cfg, const keystore::TLSIdentity& identity,
                     const Options& options) {
  const std::string name = "relay (WSS)";
  const std::string url = wssURL(cfg, options);
  const auto start = std::chrono::steady_clock::now();
  auto conn =
      transport::DialWSS(options.ctx, url, wire::kAgentProtocol,
                         transport::wss::TLSClientConfig::FromIdentity(identity), options.proxy);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!conn) {
    auto proxy = route(options.proxy, url);
    std::string remedy =
        proxy && proxy->starts_with("through")
            ? fmt::format("check the proxy ({}): it must allow CONNECT to the relay", *proxy)
            : "allow outgoing TCP to the relay's WebSocket address (HTTPS)";
    return result(name, Status::kFail, conn.error().Message(), remedy);
  }
  (void)(*conn)->Close();
  return result(name, Status::kOK, fmt::format("handshake with {} in {}", url, ms(took)));
}

void settleRelay(CheckResult& quic, CheckResult& wss, std::string_view relay_address) {
  if (quic.status == Status::kFail && wss.status == Status::kOK) {
    quic.status = Status::kWarn;
    quic.detail += "; the agent uses the WebSocket instead";
    quic.remedy = fmt::format(
        "allow outgoing UDP to {} for QUIC (a firewall blocks or rejects it); the WebSocket "
        "works meanwhile",
        relay_address);
  } else if (wss.status == Status::kFail && quic.status == Status::kOK) {
    wss.status = Status::kWarn;
    wss.detail += "; the agent has no fallback where UDP is blocked";
  } else if (quic.status == Status::kFail && wss.status == Status::kFail) {
    quic.remedy = "check that this machine is online and the relay " + std::string(relay_address) +
                  " is reachable; " + quic.remedy;
  }
}

}  // namespace vonra::doctor
