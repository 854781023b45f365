// Shared material of the WebSocket tests: a relay CA and a device CA with a
// certificate each, and a listener whose upgraded connections queue up for
// the test to take.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/certs.h"
#include "support/stream_data.h"
#include "transport/wss/websocket.h"
#include "wire/protocol.h"

namespace vonra::transport::wss::testing {

using support::Pattern;

inline constexpr auto kDeadline = std::chrono::seconds(10);

struct Material {
  support::CA relay_ca = support::CA::Create("Relay CA");
  support::CA device_ca = support::CA::Create("Device CA");
  support::Cert relay = relay_ca.Issue({.common_name = "relay",
                                        .dns_names = {"localhost"},
                                        .ip_addresses = {"127.0.0.1"},
                                        .server = true});
  support::Cert device = device_ca.Issue({.common_name = "dev-1", .client = true});

  static std::string KeyPEM(const support::Cert& cert) {
    return cert.key.PEM(support::KeyForm::kPKCS8);
  }
  TLSServerConfig Server() const { return {relay.PEM(), KeyPEM(relay), device_ca.PEM()}; }
  TLSClientConfig Client() const { return {device.PEM(), KeyPEM(device), relay_ca.PEM()}; }
};

struct Accepted {
  std::shared_ptr<WebSocket> ws;
  Handshake handshake;
};

class TestServer {
 public:
  explicit TestServer(const TLSServerConfig& tls,
                      std::map<std::string, std::string> paths = {
                          {"/ws/agent", std::string(wire::kAgentProtocol)},
                          {"/ws/ssh", std::string(wire::kSSHProtocol)}}) {
    ListenerOptions options;
    options.tls = tls;
    options.paths = std::move(paths);
    options.on_accept = [this](std::shared_ptr<WebSocket> ws, Handshake hs) {
      {
        std::lock_guard lock(mu_);
        queue_.push_back({std::move(ws), std::move(hs)});
      }
      cv_.notify_all();
    };
    auto listener = Listener::Start(std::move(options));
    if (!listener) throw std::runtime_error(listener.error().Message());
    listener_ = std::move(*listener);
  }
  ~TestServer() { listener_->Stop(); }

  std::string URL(const std::string& path = "/ws/agent",
                  const std::string& host = "127.0.0.1") const {
    return "wss://" + host + ":" + std::to_string(listener_->Port()) + path;
  }

  // The next upgraded connection; an empty one when none came in time.
  Accepted Next(std::chrono::milliseconds wait = kDeadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return !queue_.empty(); })) return {};
    Accepted next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }

  std::size_t Waiting() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  std::unique_ptr<Listener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Accepted> queue_;
};

}  // namespace vonra::transport::wss::testing
