// The one file of the devstack's HTTPS services that includes Beast and Asio
// SSL (they take long to compile).
#include "https_server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"

namespace vonra::devstack {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Requests to the control plane are small; anything larger is refused.
constexpr std::uint64_t kMaxRequestBody = 1 << 20;

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      unsigned value = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16);
      if (ec == std::errc() && p == s.data() + i + 3) {
        out += static_cast<char>(value);
        i += 2;
      } else {
        out += s[i];
      }
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

std::string HttpRequest::Path() const {
  return target.substr(0, target.find('?'));
}

std::string HttpRequest::Query(std::string_view key) const {
  std::size_t q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view query = std::string_view(target).substr(q + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : percentDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

Result<std::pair<std::string, std::uint16_t>> SplitListen(const std::string& listen) {
  std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Fail(Errorf("address {}: missing port", listen));
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned port = 0;
  std::string_view port_text = std::string_view(listen).substr(colon + 1);
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() ||
      port > 65535) {
    return Fail(Errorf("address {}: bad port", listen));
  }
  return std::pair{host, static_cast<std::uint16_t>(port)};
}

// Shared with the connection threads, which may outlive Stop by a moment.
struct HttpsServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  RequestHandler handler;
  std::thread accept_thread;

  std::mutex mu;
  std::condition_variable idle;
  std::set<int> open_fds;
  int active = 0;
  bool stopping = false;

  void acceptLoop(const std::shared_ptr<Impl>& self) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      std::lock_guard lock(mu);
      if (stopping) return;
      if (ec) continue;
      ++active;
      open_fds.insert(socket.native_handle());
      std::thread([self, s = std::move(socket)]() mutable { self->serve(std::move(s)); }).detach();
    }
  }

  void serve(tcp::socket socket) {
    const int fd = socket.native_handle();
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    beast::flat_buffer buffer;
    while (!ec) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(kMaxRequestBody);
      bhttp::read(stream, buffer, parser, ec);
      if (ec) break;
      const auto& in = parser.get();
      HttpRequest request;
      request.method = std::string(in.method_string());
      request.target = std::string(in.target());
      for (const auto& field : in) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = in.body();
      HttpResponse answer = handler(request);

      bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(answer.status),
                                              in.version()};
      out.set(bhttp::field::content_type, answer.content_type);
      out.keep_alive(in.keep_alive());
      out.body() = std::move(answer.body);
      out.prepare_payload();
      bhttp::write(stream, out, ec);
      if (!out.keep_alive()) break;
    }
    stream.shutdown(ec);
    {
      std::lock_guard lock(mu);
      open_fds.erase(fd);
    }
    stream.lowest_layer().close(ec);
    std::lock_guard lock(mu);
    if (--active == 0) idle.notify_all();
  }
};

Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const std::string& listen,
                                                        const std::string& cert_pem,
                                                        const std::string& key_pem,
                                                        RequestHandler handler) {
  auto parts = SplitListen(listen);
  if (!parts) return Fail(parts.error());
  boost::system::error_code ec;
  auto address = asio::ip::make_address(parts->first, ec);
  if (ec) return Fail(Errorf("address {}: not an IP address", listen));
  if (!address.is_loopback()) {
    return Fail(Errorf("address {}: the devstack listens on loopback addresses only", listen));
  }

  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  impl->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1,
                        ec);
  impl->tls.use_certificate_chain(asio::buffer(cert_pem), ec);
  if (!ec) impl->tls.use_private_key(asio::buffer(key_pem), asio::ssl::context::pem, ec);
  if (ec) return Fail(Errorf("TLS certificate: {}", ec.message()));

  tcp::endpoint endpoint(address, parts->second);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen {}: {}", listen, ec.message()));

  impl->accept_thread = std::thread([impl] { impl->acceptLoop(impl); });
  return std::unique_ptr<HttpsServer>(new HttpsServer(impl));
}

HttpsServer::~HttpsServer() {
  Stop();
}

std::string HttpsServer::Address() const {
  boost::system::error_code ec;
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::uint16_t HttpsServer::Port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void HttpsServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Wakes the blocked accept and every blocked read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open_fds)
      ::shutdown(fd, SHUT_RDWR);
  }
  impl_->accept_thread.join();
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->active == 0; });
}

}  // namespace vonra::devstack
