#include "transport/wss/proxy_tunnel.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stop_token>
#include <string>

#include "base/text.h"

namespace vonra::transport::wss::detail {
namespace {

// A proxy's answer to CONNECT is a status line and a few fields; anything
// near this is not an answer.
constexpr std::size_t kMaxAnswerHead = 16 * 1024;

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(data.data()),
                                  static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(std::max(len, 0)));
  return out;
}

}  // namespace

Result<void> openTunnel(const Context& ctx, SocketStream& socket, const ProxyURL& proxy,
                        std::string_view authority) {
  // Ending the context drops the socket, which fails the step in progress.
  std::stop_callback cancel(ctx.Token(), [&socket] { socket.Abort(); });
  const std::string where = "proxy " + proxy.Redacted();
  auto failed = [&](const Error& e) -> Result<void> {
    if (auto ctx_err = ctx.Err()) return Fail(*ctx_err);
    return Fail(Wrap(where, e));
  };

  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (proxy.has_credentials) {
    request += "Proxy-Authorization: Basic " + base64(proxy.user + ":" + proxy.password) + "\r\n";
  }
  request += "\r\n";
  if (auto r = socket.Write(request); !r) return failed(r.error());

  // A byte at a time: what follows the head is the relay's, and goes to TLS.
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() >= kMaxAnswerHead) return failed(Error("answer to CONNECT too large"));
    char c = 0;
    auto n = socket.Read(std::span<char>(&c, 1));
    if (!n) {
      if (n.error().Is(kEOF)) return failed(Error("closed the connection before answering"));
      return failed(n.error());
    }
    head += c;
  }
  // "HTTP/1.1 200 Connection established"
  const std::string_view status_line = std::string_view(head).substr(0, head.find("\r\n"));
  const auto sp = status_line.find(' ');
  const std::string_view rest =
      sp == std::string_view::npos ? std::string_view() : status_line.substr(sp + 1);
  if (!status_line.starts_with("HTTP/1.") || rest.size() < 3 ||
      !std::all_of(rest.begin(), rest.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    return failed(Errorf("not an HTTP answer to CONNECT: {}", QuoteUnprintable(status_line)));
  }
  if (rest.front() == '2') return Ok();
  // The status and its reason, as the proxy words it (its text, so quoted
  // when it is not plain).
  return failed(Errorf("refused CONNECT {}: {}", authority, QuoteUnprintable(rest)));
}

}  // namespace vonra::transport::wss::detail
