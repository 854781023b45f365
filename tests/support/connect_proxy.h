// A small HTTP CONNECT proxy on loopback, on real sockets, for what goes
// through a proxy: it counts the tunnels it opened and the requests it
// refused, can require Basic credentials (answering 407 without them) and
// can refuse every tunnel (403). Header-only; its users link vonra_transport.
//
//   support::ConnectProxy proxy({.user = "alice", .password = "s3cret"});
//   env["HTTPS_PROXY"] = "http://alice:s3cret@" + proxy.Address();
//   … proxy.Tunnels() == 1, proxy.Targets() == {"127.0.0.1:7444"}
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "transport/bridge.h"
#include "transport/tcp.h"

namespace vonra::support {

struct ConnectProxyOptions {
  std::string user = {};      // with password: the credentials required
  std::string password = {};  // (none when both are empty)
  bool refuse = false;        // answer every CONNECT with 403
};

class ConnectProxy {
 public:
  using Options = ConnectProxyOptions;

  ConnectProxy() : ConnectProxy(Options{}) {}
  explicit ConnectProxy(Options options) : options_(std::move(options)) {
    auto listener = transport::TCPListener::Listen(0);
    if (!listener) return;
    listener_ = std::move(*listener);
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~ConnectProxy() {
    if (listener_) listener_->Close();
    if (accepting_.joinable()) accepting_.join();
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& s : sockets_)
        s->Abort();
    }
    for (auto& t : workers_)
      t.join();
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  bool Started() const { return listener_ != nullptr; }
  // "127.0.0.1:<port>"
  std::string Address() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }
  // Tunnels opened (a 200 answered and the target reached).
  int Tunnels() const { return tunnels_; }
  // CONNECT requests answered with 407 or 403.
  int Refused() const { return refused_; }
  // Every CONNECT target asked for, in order.
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      auto client = listener_->Accept();
      if (!client) return;
      std::lock_guard lock(mu_);
      sockets_.push_back(*client);
      if (stopping_) (*client)->Abort();
      workers_.emplace_back([this, client = *client] { serve(client); });
    }
  }

  static std::string base64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  void serve(const std::shared_ptr<transport::SocketStream>& client) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16 * 1024) {
      char c = 0;
      auto n = client->Read(std::span<char>(&c, 1));
      if (!n) return;
      head += c;
    }
    // "CONNECT host:port HTTP/1.1"
    const std::string line = head.substr(0, head.find("\r\n"));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    if (line.substr(0, sp1) != "CONNECT" || sp2 == std::string::npos) {
      (void)client->Write("HTTP/1.1 405 Method Not Allowed\r\n\r\n");
      client->Abort();
      return;
    }
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(target);
    }
    if (options_.refuse) {
      ++refused_;
      (void)client->Write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      client->Abort();
      return;
    }
    if (!options_.user.empty() || !options_.password.empty()) {
      const std::string want = "\r\nProxy-Authorization: Basic " +
                               base64(options_.user + ":" + options_.password) + "\r\n";
      if (head.find(want) == std::string::npos) {
        ++refused_;
        (void)client->Write(
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
        client->Abort();
        return;
      }
    }
    const auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto upstream =
        transport::DialTCP(host, target.substr(colon + 1), std::chrono::milliseconds(10000));
    if (!upstream) {
      (void)client->Write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      client->Abort();
      return;
    }
    {
      std::lock_guard lock(mu_);
      sockets_.push_back(*upstream);
      if (stopping_) (*upstream)->Abort();
    }
    ++tunnels_;
    if (!client->Write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
    (void)transport::BridgeUntilFirstEnds(client, *upstream);
    client->Abort();
    (*upstream)->Abort();
  }

  const Options options_;
  std::unique_ptr<transport::TCPListener> listener_;
  std::thread accepting_;
  std::atomic<int> tunnels_{0};
  std::atomic<int> refused_{0};
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
  std::vector<std::shared_ptr<transport::SocketStream>> sockets_;
  std::vector<std::thread> workers_;  // joined once accepting has stopped
  bool stopping_ = false;
};

}  // namespace vonra::support
