/*
 * Serves the answers listed in the header on top of the http1 server. serve handles one
 * connection, reading requests in a loop, skipping any request body, and handing each to answer,
 * which writes the whole response with Conn::Write; a failed write or a request asking to close
 * ends the connection. Impl is reached by the server's handler through a raw pointer and by
 * LocalService through impl_. Its mutex guards held, peak and released, which /hold handlers and
 * Held, PeakHeld, Release and Hold read and change, and released_cv wakes the handlers waiting on
 * /hold.
 */
#include "local_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "http1/server.h"

namespace vonra::bench {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;

// The bytes every download is cut from: written straight from here, so that
// a gigabyte costs the service no allocation and no copy of its own.
const std::string& payload() {
  // One MiB of the repeating alphabet, built on first use; a function-local static is initialised
  // once even with many connection threads.
  static const std::string bytes = [] {
    std::string s(1 << 20, '\0');
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  return bytes;
}

}  // namespace

struct LocalService::Impl {
  std::unique_ptr<http1::Server> server;

  mutable std::mutex mu;
  std::condition_variable released_cv;
  // False from the start, so /hold requests wait until the first Release.
  bool released = false;
  int held = 0;
  int peak = 0;

  void serve(http1::Conn& c);
  bool answer(http1::Conn& c, const http1::Request& r, bool close);
};

bool LocalService::Impl::answer(http1::Conn& c, const http1::Request& r, bool close) {
  // Empty on keep-alive, so the head still ends with the "\r\n" in each format string.
  const std::string_view close_field = close ? "Connection: close\r\n" : "";
  const std::string_view target = r.target;
  if (r.method == "GET" && target == "/tiny") {
    return c.Write(
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                    "Content-Length: 3\r\n{}\r\nok\n",
                    close_field));
  }
  if (r.method == "GET" && target.starts_with("/bytes/")) {
    std::uint64_t n = 0;
    std::string_view count = target.substr(7);
    // A count that does not parse leaves n at 0: a 200 with an empty body.
    std::from_chars(count.data(), count.data() + count.size(), n);
    if (!c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             "Content-Length: {}\r\n{}\r\n",
                             n, close_field))) {
      return false;
    }
    // Every piece starts at the front of the payload, at most 1 MiB long; n = 2500000 is written
    // as 1048576, 1048576 and 402848 bytes.
    for (std::uint64_t left = n; left > 0;) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, payload().size()));
      if (!c.Write(std::string_view(payload()).substr(0, piece))) return false;
      left -= piece;
    }
    return true;
  }
  if (r.method == "GET" && target.starts_with("/stream/")) {
    // A streamed answer, as a model server writes one: <n> chunks of one
    // line each, each written on its own.
    int n = 0;
    std::string_view count = target.substr(8);
    std::from_chars(count.data(), count.data() + count.size(), n);
    if (!c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
                             "Transfer-Encoding: chunked\r\n{}\r\n",
                             close_field))) {
      return false;
    }
    for (int i = 0; i < n; ++i) {
      const std::string line = fmt::format("{{\"response\":\"word {}\",\"done\":false}}\n", i);
      // Each chunk is the hex size, the line, and CRLF; the line for i = 0 is 35 bytes, sent as
      // "23\r\n…\r\n".
      if (!c.Write(fmt::format("{:x}\r\n{}\r\n", line.size(), line))) return false;
    }
    // The zero-size chunk and an empty trailer end the body.
    return c.Write("0\r\n\r\n");
  }
  if (r.method == "GET" && target == "/hold") {
    {
      // held and peak change under the lock before waiting; the wait returns at once when released
      // is already true.
      std::unique_lock lock(mu);
      ++held;
      peak = std::max(peak, held);
      released_cv.wait(lock, [&] { return released; });
      --held;
    }
    return c.Write(
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                    "Content-Length: 9\r\n{}\r\nreleased\n",
                    close_field));
  }
  return c.Write(fmt::format("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n{}\r\n", close_field));
}

void LocalService::Impl::serve(http1::Conn& c) {
  for (;;) {
    // A failed read, including a head over kMaxHead or the peer closing, ends the connection.
    auto r = c.ReadRequest(kMaxHead);
    if (!r) return;
    // A request body is not looked at: skip it.
    std::uint64_t body = 0;
    if (const std::string* length = r->Header("Content-Length")) {
      // A missing or unreadable length counts as no body.
      body = http1::ParseContentLength(*length).value_or(0);
    }
    // Fewer bytes than announced means the peer left in the middle of the body.
    if (c.ReadBytes(body).size() < body) return;
    const bool close = !r->KeepAlive();
    if (!answer(c, *r, close) || close) return;
  }
}

Result<std::unique_ptr<LocalService>> LocalService::Start(std::uint16_t port) {
  // The handler captures a raw pointer, so Impl has to outlive the server; the destructor stops
  // the server while impl_ still holds it.
  auto impl = std::make_shared<Impl>();
  auto server = http1::Server::Start(
      // Every request the benchmark holds open may reach the service at once.
      {.address = fmt::format("127.0.0.1:{}", port),
       .backlog = 4096,
       .nodelay = true,
       .max_connections = 4096},
      [impl = impl.get()](http1::Conn& c) { impl->serve(c); });
  if (!server) return Fail(Wrap("local service", server.error()));
  impl->server = std::move(*server);
  return std::unique_ptr<LocalService>(new LocalService(std::move(impl)));
}

LocalService::~LocalService() {
  // Held answers go first, so that their handlers can end.
  Release();
  // Stopped only after Release, so no handler is still waiting on released_cv.
  impl_->server->Stop();
}

int LocalService::Held() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held;
}

int LocalService::PeakHeld() const {
  std::lock_guard lock(impl_->mu);
  return impl_->peak;
}

void LocalService::Release() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->released_cv.notify_all();
}

// The peak starts from the requests still waiting rather than from 0, so those already held count
// toward it.
void LocalService::Hold() {
  std::lock_guard lock(impl_->mu);
  impl_->released = false;
  impl_->peak = impl_->held;
}

}  // namespace vonra::bench
