// Shared material for the QUIC tests: a relay CA with a relay certificate
// (localhost, 127.0.0.1, ::1) and a device certificate, TLS configurations
// built from them, a listener on a loopback port, and small stream helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/certs.h"
#include "transport/quic/quic.h"

namespace vonra::transport::testing {

using namespace std::chrono_literals;

struct QUICPki {
  support::CA ca = support::CA::Create("Relay CA");
  support::Cert relay = ca.Issue({.common_name = "relay",
                                  .dns_names = {"localhost"},
                                  .ip_addresses = {"127.0.0.1", "::1"},
                                  .server = true});
  support::Cert device = ca.Issue({.common_name = "device-1", .client = true});

  TLSServerConfig Server(std::vector<std::string> alpn = {"vonra/1", "vonra/ssh"}) const {
    return {.chain_der = {relay.DER()},
            .key_der = relay.key.PKCS8DER(),
            .client_roots_der = {ca.Certificate().DER()},
            .alpn = std::move(alpn)};
  }
  TLSClientConfig Client(std::vector<std::string> alpn = {"vonra/1"}) const {
    return {.chain_der = {device.DER()},
            .key_der = device.key.PKCS8DER(),
            .roots_der = {ca.Certificate().DER()},
            .alpn = std::move(alpn)};
  }
};

// Settings with time-outs short enough for tests that wait for them.
inline QUICSettings FastSettings() {
  QUICSettings s = DefaultSettings();
  s.max_idle_timeout = 5s;
  s.handshake_idle_timeout = 5s;
  return s;
}

inline std::unique_ptr<QUICListener> MustListen(const TLSServerConfig& tls,
                                                QUICSettings settings = FastSettings(),
                                                const std::string& addr = "127.0.0.1:0") {
  auto l = QUICListener::Listen(addr, tls, settings);
  if (!l) ADD_FAILURE() << l.error().Message();
  return l ? std::move(*l) : nullptr;
}

// A dialled connection and the listener's side of it.
struct ConnPair {
  std::shared_ptr<QUICConnection> client;
  std::shared_ptr<QUICConnection> server;
};

inline ConnPair MustConnect(QUICListener& listener, const TLSClientConfig& tls,
                            QUICSettings settings = FastSettings()) {
  auto ctx = Context::Background().WithTimeout(5s);
  auto client = DialQUIC(ctx, listener.Address(), tls, settings);
  if (!client) {
    ADD_FAILURE() << client.error().Message();
    return {};
  }
  auto server = listener.Accept(ctx);
  if (!server) {
    ADD_FAILURE() << server.error().Message();
    return {};
  }
  return {*client, *server};
}

// Everything the stream delivers up to its end.
inline Result<std::string> ReadAll(Stream& s) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      if (n.error().Is(kEOF)) return out;
      return Fail(n.error());
    }
    out.append(buf, *n);
  }
}

}  // namespace vonra::transport::testing
