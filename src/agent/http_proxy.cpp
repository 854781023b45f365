#include "agent/http_proxy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <utility>

#include "agent/body_spool.h"
#include "agent/http_request_checks.h"
#include "base/build_settings.h"
#include "base/log.h"
#include "base/text.h"
#include "http/http.h"
#include "json/json.h"
#include "monitor/counters.h"
#include "services/ports.h"
#include "wire/messages.h"

namespace vonra::agent {
namespace {

// One client for every proxied request, so that connections to the local
// services are reused. No time-out: a model may take minutes to answer. No
// content coding of its own: the body goes on as the service sent it, unless
// the relay's request asked for one itself. A large download passes in
// pieces of up to 256 KiB, each one write to the stream; streamed output
// still goes on as it comes.
http::Client& localClient() {
  static http::Client client(http::Options{
      .timeout = std::chrono::milliseconds(0),
      .follow_redirects = true,
      .redirects_stay_local = true,
      .proxy_from_environment = false,
      .decode_content = false,
      .receive_buffer = 256 * 1024,
  });
  return client;
}

// The request body as it arrived: in memory while small, in a spool once it
// outgrows the memory limit.
struct Body {
  explicit Body(BodyBudget* budget) : room(budget) {}
  BodyRoom room;  // given back when the request is over
  std::string memory;
  std::unique_ptr<BodySpool> spool;
  std::uint64_t size() const { return spool ? spool->Size() : memory.size(); }
};

Error tooLarge(const HTTPProxyConfig& config) {
  return Error(fmt::format("request body: larger than {}", DescribeBytes(config.max_body)));
}

Error noRoom(const HTTPProxyConfig& config) {
  return Error(fmt::format(
      "request body: no room \u2014 request bodies waiting to be sent may take {} in all; try "
      "again later",
      DescribeBytes(config.budget ? config.budget->Limit() : 0)));
}

// Reads the body that follows the envelope: `length` bytes when positive,
// everything up to the end of the relay's direction when negative. The relay
// ending early or the stream failing ends the body; what arrived is sent.
// Fails only for a body over the limits or a spool that cannot take it; a
// body of known length is weighed against them before anything is read.
Result<std::unique_ptr<Body>> readBody(const HTTPProxyConfig& config, transport::Stream& stream,
                                       std::int64_t length) {
  auto owned = std::make_unique<Body>(config.budget.get());
  Body& body = *owned;
  if (length == 0) return owned;
  const bool until_end = length < 0;
  const auto wanted = static_cast<std::uint64_t>(length);
  if (!until_end) {
    if (wanted > config.max_body) return Fail(tooLarge(config));
    if (!body.room.Grow(wanted)) return Fail(noRoom(config));
  }
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    std::size_t want = buf.size();
    if (!until_end) {
      if (body.size() >= wanted) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, wanted - body.size()));
    }
    auto n = stream.Read(std::span<char>(buf.data(), want));
    if (!n) break;
    if (body.size() + *n > config.max_body) return Fail(tooLarge(config));
    if (until_end && !body.room.Grow(*n)) return Fail(noRoom(config));
    std::string_view piece(buf.data(), *n);
    if (!body.spool && body.memory.size() + piece.size() > config.body_memory_limit) {
      auto spool = NewBodySpool();
      if (!spool) return Fail(Wrap("request body", spool.error()));
      body.spool = std::move(*spool);
      if (auto r = body.spool->Append(body.memory); !r)
        return Fail(Wrap("request body", r.error()));
      std::string().swap(body.memory);
    }
    if (body.spool) {
      if (auto r = body.spool->Append(piece); !r) return Fail(Wrap("request body", r.error()));
    } else {
      body.memory.append(piece);
    }
  }
  return owned;
}

// The head frame: the length and the JSON. The head is small whatever the
// service sends, as only the content type is passed on.
Result<std::string> headFrame(const http::ResponseHead& head) {
  wire::HTTPResponseHead out{.StatusCode = head.status, .Headers = {}};
  if (auto type = http::HeaderValue(head.headers, "Content-Type"); !type.empty()) {
    out.Headers.emplace("Content-Type", std::string(type));
  }
  auto json = json::Marshal(out);
  if (!json) return Fail(json.error());
  const auto n = static_cast<std::uint32_t>(json->size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
  frame += *json;
  return frame;
}

// A body this short, of a length the service announced, comes with its head
// or right after it: the head waits for it, so that both leave in one
// write. A body of unknown or larger length (streamed output) gets its head
// at once.
constexpr std::uint64_t kHeadWaitsForBody = 64 * 1024;

// The length of a short body announced with the head, or nothing.
std::optional<std::uint64_t> shortBody(const http::ResponseHead& head) {
  const std::string_view length = http::HeaderValue(head.headers, "Content-Length");
  if (length.empty() || !http::HeaderValue(head.headers, "Transfer-Encoding").empty()) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (char c : length) {
    if (c < '0' || c > '9' || n > kHeadWaitsForBody) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > kHeadWaitsForBody) return std::nullopt;
  return n;
}

}  // namespace

const HTTPProxyConfig& DefaultHTTPProxyConfig() {
  static const HTTPProxyConfig config{.port_of = services::PortOf,
                                      .budget = std::make_shared<BodyBudget>(kRequestBodyBudget)};
  return config;
}

void writeHTTPError(transport::Stream& stream, std::string_view message,
                    std::optional<std::string_view> logged) {
  (void)wire::WriteMsg(stream, wire::HTTPErrorReply{std::string(message)});
  (void)stream.Close();
  Logf("[agent] http error: {}", logged.value_or(message));
}

void handleHTTPRequest(const std::shared_ptr<transport::Stream>& stream, std::string_view payload) {
  handleHTTPRequest(DefaultHTTPProxyConfig(), stream, payload);
}

void handleHTTPRequest(const HTTPProxyConfig& config,
                       const std::shared_ptr<transport::Stream>& stream, std::string_view payload) {
  monitor::Counters& counters = monitor::ProcessCounters();
  // In flight from the envelope to the end of the answer.
  struct InFlight {
    std::atomic<std::int64_t>& n;
    explicit InFlight(std::atomic<std::int64_t>& count) : n(count) {
      n.fetch_add(1, std::memory_order_relaxed);
    }
    ~InFlight() { n.fetch_sub(1, std::memory_order_relaxed); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
  } in_flight(counters.requests_in_flight);
  wire::HTTPRequestPayload req;
  if (auto r = json::Unmarshal(payload, req); !r) {
    writeHTTPError(*stream, "bad request envelope: " + r.error().Message());
    return;
  }
  const auto port = config.port_of(req.Service);
  if (!port) {
    writeHTTPError(*stream, "unknown service: " + req.Service,
                   "unknown service: " + Quote(req.Service));
    return;
  }

  // Everything that decides where the request goes and what its head holds
  // is checked before the body is read, so that a refused request costs no
  // upload.
  if (!req.Method.empty() && !IsHTTPToken(req.Method)) {
    writeHTTPError(*stream, "build request: invalid method " + Quote(req.Method));
    return;
  }
  auto target = RequestTarget(req.Path);
  if (!target) {
    writeHTTPError(*stream, "build request: " + target.error().Message());
    return;
  }
  auto headers = RequestHeaders(req.Headers);
  if (!headers) {
    writeHTTPError(*stream, "build request: " + headers.error().Message());
    return;
  }
  const std::string url = fmt::format("http://localhost:{}{}", *port, *target);
  Logf("[agent] http_request {} {} (bodyLen={})", req.Method, url, req.BodyLength);

  auto body = readBody(config, *stream, req.BodyLength);
  if (!body) {
    writeHTTPError(*stream, body.error().Message());
    return;
  }

  auto request = http::NewRequest(req.Method, url);
  if (!request) {
    writeHTTPError(*stream, "build request: " + request.error().Message());
    return;
  }
  request->headers = std::move(*headers);
  // A relay that resets the stream or loses the connection no longer wants
  // the answer: the local request stops (a service that never answers would
  // otherwise hold this task and the old connection for ever).
  request->stop_if = [&stream = *stream] { return stream.Abandoned(); };
  if ((*body)->spool) {
    BodySpool& spool = *(*body)->spool;
    request->body_length = spool.Size();
    request->body_reader = [&spool, offset = std::uint64_t{0}](
                               char* buffer, std::size_t size) mutable -> Result<std::size_t> {
      auto n = spool.ReadAt(offset, buffer, size);
      if (n) offset += *n;
      return n;
    };
  } else {
    request->body = std::move((*body)->memory);
  }

  // Timing for the status endpoint: a clock read per piece, no lock, no
  // allocation.
  const auto sent = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last_piece;

  bool head_written = false;
  std::string held_head;                   // waiting for the first piece of a short body
  std::optional<std::uint64_t> body_left;  // of a short body
  auto done = localClient().Stream(
      *request,
      [&](const http::ResponseHead& head) -> Result<void> {
        counters.first_byte.Observe(std::chrono::steady_clock::now() - sent);
        head_written = true;
        auto frame = headFrame(head);
        if (!frame) return Ok();  // a status and a content type: cannot fail
        if ((body_left = shortBody(head))) {
          held_head = std::move(*frame);
        } else {
          (void)stream->Write(*frame);  // a failed write ends the copy at its first chunk
        }
        return Ok();
      },
      [&](std::string_view chunk) -> Result<void> {
        const auto now = std::chrono::steady_clock::now();
        if (last_piece) counters.chunk_gap.Observe(now - *last_piece);
        last_piece = now;
        Result<void> written = Ok();
        if (held_head.empty()) {
          written = stream->Write(chunk);
        } else {
          const std::string_view both[] = {held_head, chunk};
          written = stream->WriteV(both);
          held_head.clear();
        }
        // A short body's last byte ends the stream at once, so the end
        // leaves with the data rather than after the client's clean-up.
        if (written && body_left) {
          *body_left -= std::min<std::uint64_t>(*body_left, chunk.size());
          if (*body_left == 0) (void)stream->Close();
        }
        return written;
      });
  if (!held_head.empty()) (void)stream->Write(held_head);  // a body that never came
  if (head_written) counters.total.Observe(std::chrono::steady_clock::now() - sent);
  if (!done && !head_written) {
    writeHTTPError(*stream, "local request: " + done.error().Message());
    return;
  }
  // A body that broke off, or a relay that stopped reading, ends the copy;
  // the relay sees the stream end.
  (void)stream->Close();
}

}  // namespace vonra::agent
