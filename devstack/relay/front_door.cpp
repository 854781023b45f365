#include "relay/front_door.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "base/text.h"
#include "http1/server.h"
#include "https_server.h"
#include "transport/tcp.h"
#include "wire/framing.h"
#include "wire/messages.h"

namespace vonra::devstack::relay {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
// Bodies pass through a buffer of this size, left uninitialised: with many
// requests answered at once, only the bytes that really arrive make memory
// resident (a zero-filled one would cost its full size for every request).
constexpr std::size_t kCopyBuffer = 64 * 1024;

void logLine(std::string_view line) {
  fmt::print("front door: {}\n", line);
  std::fflush(stdout);
}

// Header fields that belong to this hop, not to the request the service sees.
bool hopByHop(std::string_view name) {
  for (std::string_view h : {"Host", "Connection", "Content-Length", "Transfer-Encoding",
                             "Keep-Alive", "TE", "Trailer", "Upgrade", "Expect"}) {
    if (EqualFoldASCII(name, h)) return true;
  }
  return name.size() >= 6 && EqualFoldASCII(name.substr(0, 6), "Proxy-");
}

// Where a front-door target leads: /d/<device>/<service>[/<path>][?query].
struct Route {
  std::string device;
  std::string service;
  std::string path;  // the request target on the service
};

std::optional<Route> route(std::string_view target) {
  constexpr std::string_view kPrefix = "/d/";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  std::string_view query;
  if (std::size_t q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q);
    target = target.substr(0, q);
  }
  target.remove_prefix(kPrefix.size());
  std::size_t slash = target.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  Route r;
  r.device = std::string(target.substr(0, slash));
  target.remove_prefix(slash + 1);
  slash = target.find('/');
  r.service = std::string(target.substr(0, slash));
  if (r.service.empty()) return std::nullopt;
  std::string_view rest = slash == std::string_view::npos ? "/" : target.substr(slash);
  r.path = std::string(rest) + std::string(query);
  return r;
}

void answerPlain(http1::Conn& client, int status, std::string_view text) {
  (void)client.Write(fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, http1::ReasonPhrase(status), text.size(), text));
}

// The request body, from the client to the agent: exactly `length` bytes, or
// the decoded chunks of a chunked body when `length` is negative. The agent's
// end of the body is our sending direction's end, which comes after the body
// whatever happens, so that the agent never waits for bytes that will not
// come.
void uploadBody(http1::Conn& client, transport::Stream& stream, int64_t length) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  auto copy = [&](uint64_t n) {
    while (n > 0) {
      std::size_t got = client.Read({buf.get(), std::min<uint64_t>(n, kCopyBuffer)});
      if (got == 0 || !stream.Write({buf.get(), got})) return false;
      n -= got;
    }
    return true;
  };
  if (length > 0) {
    (void)copy(static_cast<uint64_t>(length));
  } else if (length < 0) {
    for (;;) {
      auto size_line = client.ReadLine(1024);
      const auto size = size_line ? http1::ParseChunkSize(*size_line) : std::nullopt;
      if (!size || *size == 0) break;  // trailers, if any, are not passed on
      if (!copy(*size) || !client.ReadLine(2)) break;
    }
  }
  (void)stream.Close();
}

}  // namespace

struct FrontDoor::Impl {
  Service& service;
  std::unique_ptr<http1::Server> server;
  std::string address;

  explicit Impl(Service& s) : service(s) {}
  void serve(http1::Conn& client);
  void proxy(http1::Conn& client, const http1::Request& request);
};

void FrontDoor::Impl::serve(http1::Conn& client) {
  auto request = client.ReadRequest(kMaxHead);
  if (!request) {
    // A head that timed out has had its answer (408) already.
    if (!request.error().Is(http1::kNoRequest) && !request.error().Is(http1::kHeadTimeout)) {
      answerPlain(client, 400, "malformed request\n");
    }
    return;
  }
  proxy(client, *request);
}

void FrontDoor::Impl::proxy(http1::Conn& client, const http1::Request& request) {
  auto to = route(request.target);
  if (!to) {
    return answerPlain(client, 400,
                       "the front door serves /d/<device-id>/<service>/<path> "
                       "(for example /d/<id>/ollama/api/tags)\n");
  }
  wire::HTTPRequestPayload payload;
  payload.Method = request.method;
  payload.Service = to->service;
  payload.Path = to->path;
  const std::string* length_field = request.Header("Content-Length");
  const std::string* coding = request.Header("Transfer-Encoding");
  if (coding != nullptr) {
    if (length_field != nullptr || !EqualFoldASCII(*coding, "chunked")) {
      return answerPlain(client, 400, "unsupported request body framing\n");
    }
    payload.BodyLength = -1;
  } else if (length_field != nullptr) {
    auto [end, ec] = std::from_chars(
        length_field->data(), length_field->data() + length_field->size(), payload.BodyLength);
    if (ec != std::errc() || end != length_field->data() + length_field->size() ||
        payload.BodyLength < 0) {
      return answerPlain(client, 400, "bad Content-Length\n");
    }
  }
  for (const auto& [name, value] : request.headers) {
    if (hopByHop(name)) continue;
    auto [it, fresh] = payload.Headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;  // repeated fields join, as HTTP allows
  }

  const std::string what = fmt::format("{} {}", request.method, request.target);
  auto opened =
      service.OpenToAgent(to->device, Context::Background().WithTimeout(std::chrono::seconds(10)),
                          /*request=*/true);
  if (!opened) {
    logLine(fmt::format("{} \u2192 {}", what, opened.error().Message()));
    if (opened.error().Is(kNotOnline)) {
      return answerPlain(client, 404, fmt::format("device \"{}\" is not online\n", to->device));
    }
    return answerPlain(client, 502,
                       "could not reach the device: " + opened.error().Message() + "\n");
  }
  std::shared_ptr<transport::Stream> stream = *opened;
  auto body = json::Marshal(payload);
  if (!body) return answerPlain(client, 500, body.error().Message() + "\n");
  if (auto r = wire::WriteMsg(*stream,
                              wire::MakeEnvelope(wire::kTypeHTTPRequest, json::Value::Raw(*body)));
      !r) {
    (void)stream->Close();
    return answerPlain(client, 502, "could not reach the device: " + r.error().Message() + "\n");
  }

  // The body goes up on a task of its own while the answer is awaited: an
  // agent may answer without reading it. That task holds what it uses, as
  // it can outlive this request if the agent never reads. Without a body
  // there is only our direction to end, and no task is worth starting.
  std::thread upload;
  if (payload.BodyLength == 0) {
    (void)stream->Close();
  } else {
    upload = std::thread(
        [&client, stream, length = payload.BodyLength] { uploadBody(client, *stream, length); });
  }
  // However the exchange ends, the upload ends with it: the client's
  // connection is cut (its read returns) and the stream reset (a write the
  // agent never reads returns), and only then does the connection go.
  struct UploadEnd {
    std::thread& upload;
    http1::Conn& client;
    transport::Stream& stream;
    ~UploadEnd() {
      if (!upload.joinable()) return;
      client.Abort();
      stream.Reset();
      upload.join();
    }
  } upload_end{upload, client, *stream};

  wire::HTTPReply reply;
  auto frame = wire::ReadFrame(*stream);
  if (frame) {
    if (auto decoded = json::Unmarshal(*frame, reply); !decoded) {
      frame = Fail(decoded.error());
    }
  }
  if (!frame) {
    logLine(fmt::format("{} \u2192 no answer: {}", what, frame.error().Message()));
    return answerPlain(client, 502, "the agent gave no answer: " + frame.error().Message() + "\n");
  }
  if (!reply.Error.empty() || reply.StatusCode == 0) {
    logLine(fmt::format("{} \u2192 502 {}", what, reply.Error));
    return answerPlain(client, 502, reply.Error + "\n");
  }
  if (reply.StatusCode < 100 || reply.StatusCode > 999) {
    return answerPlain(client, 502,
                       fmt::format("the agent answered status {}\n", reply.StatusCode));
  }

  const bool has_body = request.method != "HEAD" && reply.StatusCode >= 200 &&
                        reply.StatusCode != 204 && reply.StatusCode != 304;
  std::string response_head =
      fmt::format("HTTP/1.1 {} {}\r\n", reply.StatusCode, http1::ReasonPhrase(reply.StatusCode));
  for (const auto& [name, value] : reply.Headers) {
    if (EqualFoldASCII(name, "Content-Type") && value.find_first_of("\r\n") == std::string::npos) {
      response_head += fmt::format("Content-Type: {}\r\n", value);
    }
  }
  if (has_body) response_head += "Transfer-Encoding: chunked\r\n";
  response_head += "Connection: close\r\n\r\n";
  if (!client.Write(response_head)) return;

  uint64_t sent = 0;
  bool whole = true;
  if (has_body) {
    auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    for (;;) {
      auto n = stream->Read({buf.get(), kCopyBuffer});
      if (!n) {
        whole = n.error().Is(kEOF);
        break;
      }
      if (!client.WriteChunk(std::string_view(buf.get(), *n))) {
        whole = false;
        break;
      }
      sent += *n;
    }
    // Without the last chunk the client sees the body break off.
    if (whole) (void)client.Write("0\r\n\r\n");
  }
  logLine(fmt::format("{} \u2192 {} ({} bytes{})", what, reply.StatusCode, sent,
                      whole ? "" : ", broken off"));
}

Result<std::unique_ptr<FrontDoor>> FrontDoor::Start(const std::string& listen, Service& service) {
  auto parts = SplitListen(listen);
  if (!parts) return Fail(parts.error());
  auto [host, port] = *parts;
  if (host == "localhost") host = "127.0.0.1";
  const bool v6 = host.find(':') != std::string::npos;
  const std::string address =
      v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  auto impl = std::make_shared<Impl>(service);
  // The answer goes out as the agent sends it, chunk by chunk, each written
  // whole: nothing is gained by holding a small one back (nodelay). Up to
  // 1024 users' requests are served at once: each mostly waits on its
  // device, and the relay benchmark holds a thousand open.
  auto server = http1::Server::Start({.address = address,
                                      .backlog = 1024,
                                      .nodelay = true,
                                      .max_connections = 1024,
                                      .log = logLine},
                                     [impl = impl.get()](http1::Conn& c) { impl->serve(c); });
  if (!server) return Fail(Wrap("front door", server.error()));
  impl->address = v6 ? fmt::format("[{}]:{}", host, (*server)->Port())
                     : fmt::format("{}:{}", host, (*server)->Port());
  impl->server = std::move(*server);
  return std::unique_ptr<FrontDoor>(new FrontDoor(std::move(impl)));
}

FrontDoor::~FrontDoor() {
  Stop();
}

std::string FrontDoor::Address() const {
  return impl_->address;
}

void FrontDoor::Stop() {
  impl_->server->Stop();
}

}  // namespace vonra::devstack::relay
