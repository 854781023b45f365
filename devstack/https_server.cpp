#include "https_server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <ctime>
#include <variant>

#include "base/text.h"
#include "http1/server.h"
#include "http1/tls_conn.h"

namespace vonra::devstack {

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

struct HttpsServer::Impl {
  RequestHandler handler;
  std::unique_ptr<http1::TLSServerContext> tls;
  // Set only after the server has started, while connections are already
  // being served: they never read it, only `stopping`.
  std::unique_ptr<http1::Server> server;
  std::atomic<bool> stopping{false};

  void serve(http1::Conn& conn);
};

namespace {

// The whole answer, its head and body in one write. It carries the time,
// as a hosted server's does (clients judge their clock by it).
bool send(http1::Conn& conn, const HttpResponse& answer, bool keep_alive) {
  return conn.Write(
      fmt::format("HTTP/1.1 {} {}\r\nDate: {:%a, %d %b %Y %H:%M:%S} GMT\r\nContent-Type: {}\r\n"
                  "Content-Length: {}\r\n{}\r\n{}",
                  answer.status, http1::ReasonPhrase(answer.status),
                  fmt::gmtime(std::time(nullptr)), answer.content_type, answer.body.size(),
                  keep_alive ? "" : "Connection: close\r\n", answer.body));
}

HttpResponse refusal(int status, std::string_view message) {
  return {status, "application/json", fmt::format(R"({{"error":"{}"}})", message)};
}

// The request's body, whole: Content-Length bytes, or the chunks of a
// chunked body (trailers are read and dropped). An answer instead where the
// body is malformed, too large or cut short.
std::variant<std::string, HttpResponse> readBody(http1::Conn& conn, const http1::Request& request) {
  const std::string* length_field = request.Header("Content-Length");
  const std::string* coding = request.Header("Transfer-Encoding");
  if (coding != nullptr) {
    if (length_field != nullptr || !EqualFoldASCII(*coding, "chunked")) {
      return refusal(400, "unsupported request body framing");
    }
    std::string body;
    for (;;) {
      auto size_line = conn.ReadLine(1024);
      const auto size = size_line ? http1::ParseChunkSize(*size_line) : std::nullopt;
      if (!size) return refusal(400, "malformed chunked body");
      if (*size == 0) break;
      if (*size > kMaxRequestBody - body.size()) return refusal(413, "request body too large");
      std::string chunk = conn.ReadBytes(*size);
      if (chunk.size() != *size || !conn.ReadLine(2)) return refusal(400, "request body cut short");
      body += chunk;
    }
    for (;;) {  // trailer fields up to the blank line
      auto line = conn.ReadLine(8 * 1024);
      if (!line) return refusal(400, "malformed chunked body");
      if (line->empty()) break;
    }
    return body;
  }
  if (length_field == nullptr) return std::string();
  auto length = http1::ParseContentLength(*length_field);
  if (!length) return refusal(400, "malformed Content-Length");
  if (*length > kMaxRequestBody) return refusal(413, "request body too large");
  std::string body = conn.ReadBytes(*length);
  if (body.size() != *length) return refusal(400, "request body cut short");
  return body;
}

}  // namespace

void HttpsServer::Impl::serve(http1::Conn& conn) {
  while (!stopping.load()) {
    auto in = conn.ReadRequest();
    if (!in) {
      // A head that timed out has had its answer (408) already; a client
      // that closed between requests needs none.
      if (in.error().Is(http1::kHeadTooLarge)) {
        (void)send(conn, refusal(431, "request head too large"), false);
      } else if (!in.error().Is(http1::kNoRequest) && !in.error().Is(http1::kHeadTimeout)) {
        (void)send(conn, refusal(400, "malformed request"), false);
      }
      return;
    }
    auto body = readBody(conn, *in);
    if (auto* refused = std::get_if<HttpResponse>(&body)) {
      (void)send(conn, *refused, false);
      return;
    }
    const bool keep_alive = in->KeepAlive();
    HttpRequest request;
    request.method = std::move(in->method);
    request.target = std::move(in->target);
    request.headers = std::move(in->headers);
    request.body = std::move(std::get<std::string>(body));
    if (!send(conn, handler(request), keep_alive) || !keep_alive) return;
  }
}

Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const std::string& listen,
                                                        const std::string& cert_pem,
                                                        const std::string& key_pem,
                                                        RequestHandler handler) {
  auto parts = SplitListen(listen);
  if (!parts) return Fail(parts.error());
  const std::string& host = parts->first;
  if (host != "::1" && !host.starts_with("127.")) {
    return Fail(Errorf("address {}: the devstack listens on loopback addresses only", listen));
  }
  // A client that goes away before its answer must not end the devstack:
  // OpenSSL writes to the socket with write(2).
  ::signal(SIGPIPE, SIG_IGN);

  auto impl = std::make_shared<Impl>();
  impl->handler = std::move(handler);
  auto tls = http1::TLSServerContext::FromPEM(cert_pem, key_pem);
  if (!tls) return Fail(Errorf("TLS certificate: {}", tls.error().Message()));
  impl->tls = std::move(*tls);

  http1::ServerOptions options{.address = listen};
  options.make_conn = [ctx = impl->tls->get()](int fd) -> std::unique_ptr<http1::Conn> {
    return std::make_unique<http1::TLSConn>(fd, ctx);
  };
  Impl* raw = impl.get();
  auto server = http1::Server::Start(std::move(options), [raw](http1::Conn& c) { raw->serve(c); });
  if (!server) return Fail(server.error());
  impl->server = std::move(*server);
  return std::unique_ptr<HttpsServer>(new HttpsServer(impl));
}

HttpsServer::~HttpsServer() {
  Stop();
}

std::string HttpsServer::Address() const {
  return impl_->server->Address();
}

std::uint16_t HttpsServer::Port() const {
  return impl_->server->Port();
}

void HttpsServer::Stop() {
  impl_->stopping = true;
  impl_->server->Stop();
}

}  // namespace vonra::devstack
