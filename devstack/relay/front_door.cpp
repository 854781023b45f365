#include "relay/front_door.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <thread>

#include "base/text.h"
#include "https_server.h"
#include "relay/request_head.h"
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

std::string_view reasonPhrase(int64_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One client connection: the socket and what has been read past the request
// head. Shared by the task that answers and the task that uploads the body.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }

  // Reads up to buf.size() bytes, the buffered ones first; 0 at the end.
  // Past the buffer, bodies are read straight into `buf`.
  std::size_t Read(std::span<char> buf) {
    if (pos_ < buffered_.size()) {
      std::size_t n = std::min(buf.size(), buffered_.size() - pos_);
      std::copy_n(buffered_.data() + pos_, n, buf.data());
      pos_ += n;
      return n;
    }
    return receive(buf);
  }

  // A line ending in CRLF (without it), at most `limit` bytes long.
  std::optional<std::string> ReadLine(std::size_t limit) {
    for (;;) {
      std::size_t eol = buffered_.find('\n', pos_);
      if (eol != std::string::npos) {
        std::string line = buffered_.substr(pos_, eol - pos_);
        pos_ = eol + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > limit) return std::nullopt;
        return line;
      }
      if (buffered_.size() - pos_ > limit + 1 || !fill()) return std::nullopt;
    }
  }

  // The request head, up to and without the blank line; nullopt when the
  // connection ends first or the head is too large.
  std::optional<std::string> ReadHead() {
    for (;;) {
      std::size_t end = buffered_.find("\r\n\r\n", pos_);
      if (end != std::string::npos) {
        std::string head = buffered_.substr(pos_, end - pos_);
        pos_ = end + 4;
        return head;
      }
      if (buffered_.size() - pos_ > kMaxHead || !fill()) return std::nullopt;
    }
  }

  bool Write(std::string_view data) { return transport::SendAll(fd_, data).has_value(); }

  // One chunk of a chunked body: size line, data and line end go out in one
  // call, so that a chunk costs one system call and leaves as one segment.
  bool WriteChunk(std::string_view data) {
    char size_line[24];
    const auto size_len = static_cast<std::size_t>(
        fmt::format_to_n(size_line, sizeof size_line, "{:x}\r\n", data.size()).size);
    static constexpr char kLineEnd[] = "\r\n";
    iovec parts[3] = {{size_line, size_len},
                      {const_cast<char*>(data.data()), data.size()},
                      {const_cast<char*>(kLineEnd), 2}};
    std::span<iovec> left(parts);
    while (!left.empty()) {
      msghdr msg{};
      msg.msg_iov = left.data();
      msg.msg_iovlen = left.size();
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      auto sent = static_cast<std::size_t>(n);
      while (!left.empty() && sent >= left.front().iov_len) {
        sent -= left.front().iov_len;
        left = left.subspan(1);
      }
      if (!left.empty()) {
        left.front().iov_base = static_cast<char*>(left.front().iov_base) + sent;
        left.front().iov_len -= sent;
      }
    }
    return true;
  }

 private:
  // Appends what the socket has next to the buffer, dropping what has been
  // read; false at the end of the connection.
  bool fill() {
    buffered_.erase(0, pos_);
    pos_ = 0;
    char buf[4096];
    std::size_t n = receive(buf);
    buffered_.append(buf, n);
    return n > 0;
  }

  std::size_t receive(std::span<char> buf) {
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return 0;
    }
  }

  const int fd_;
  std::string buffered_;
  std::size_t pos_ = 0;
};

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

void answerPlain(Client& client, int status, std::string_view text) {
  (void)client.Write(fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reasonPhrase(status), text.size(), text));
}

// The request body, from the client to the agent: exactly `length` bytes, or
// the decoded chunks of a chunked body when `length` is negative. The agent's
// end of the body is our sending direction's end, which comes after the body
// whatever happens, so that the agent never waits for bytes that will not
// come.
void uploadBody(Client& client, transport::Stream& stream, int64_t length) {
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
      if (!size_line) break;
      uint64_t size = 0;
      auto [end, ec] =
          std::from_chars(size_line->data(), size_line->data() + size_line->size(), size, 16);
      if (ec != std::errc() || end == size_line->data()) break;
      if (size == 0) break;  // trailers, if any, are not passed on
      if (!copy(size) || !client.ReadLine(2)) break;
    }
  }
  (void)stream.Close();
}

}  // namespace

struct FrontDoor::Impl : std::enable_shared_from_this<FrontDoor::Impl> {
  Service& service;
  int listen_fd = -1;
  std::string address;
  std::thread acceptor;
  std::mutex mu;
  std::set<int> open;  // client sockets, shut down by Stop
  std::atomic<bool> stopped{false};

  explicit Impl(Service& s) : service(s) {}
  void serve(const std::shared_ptr<Client>& client);
  void proxy(const std::shared_ptr<Client>& client, const ParsedRequest& request);
};

void FrontDoor::Impl::serve(const std::shared_ptr<Client>& client) {
  auto head = client->ReadHead();
  if (!head) return;
  auto request = parseHead(*head);
  if (!request) return answerPlain(*client, 400, "malformed request\n");
  proxy(client, *request);
}

void FrontDoor::Impl::proxy(const std::shared_ptr<Client>& client, const ParsedRequest& request) {
  auto to = route(request.target);
  if (!to) {
    return answerPlain(*client, 400,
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
      return answerPlain(*client, 400, "unsupported request body framing\n");
    }
    payload.BodyLength = -1;
  } else if (length_field != nullptr) {
    auto [end, ec] = std::from_chars(
        length_field->data(), length_field->data() + length_field->size(), payload.BodyLength);
    if (ec != std::errc() || end != length_field->data() + length_field->size() ||
        payload.BodyLength < 0) {
      return answerPlain(*client, 400, "bad Content-Length\n");
    }
  }
  for (const auto& [name, value] : request.headers) {
    if (hopByHop(name)) continue;
    auto [it, fresh] = payload.Headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;  // repeated fields join, as HTTP allows
  }

  const std::string what = fmt::format("{} {}", request.method, request.target);
  auto opened =
      service.OpenToAgent(to->device, Context::Background().WithTimeout(std::chrono::seconds(10)));
  if (!opened) {
    logLine(fmt::format("{} \u2192 {}", what, opened.error().Message()));
    if (opened.error().Is(kNotOnline)) {
      return answerPlain(*client, 404, fmt::format("device \"{}\" is not online\n", to->device));
    }
    return answerPlain(*client, 502,
                       "could not reach the device: " + opened.error().Message() + "\n");
  }
  std::shared_ptr<transport::Stream> stream = *opened;
  auto body = json::Marshal(payload);
  if (!body) return answerPlain(*client, 500, body.error().Message() + "\n");
  if (auto r = wire::WriteMsg(*stream,
                              wire::MakeEnvelope(wire::kTypeHTTPRequest, json::Value::Raw(*body)));
      !r) {
    (void)stream->Close();
    return answerPlain(*client, 502, "could not reach the device: " + r.error().Message() + "\n");
  }

  // The body goes up on a task of its own while the answer is awaited: an
  // agent may answer without reading it. That task holds what it uses, as
  // it can outlive this request if the agent never reads. Without a body
  // there is only our direction to end, and no task is worth starting.
  if (payload.BodyLength == 0) {
    (void)stream->Close();
  } else {
    std::thread([client, stream, length = payload.BodyLength] {
      uploadBody(*client, *stream, length);
    }).detach();
  }

  wire::HTTPReply reply;
  auto frame = wire::ReadFrame(*stream);
  if (frame) {
    if (auto decoded = json::Unmarshal(*frame, reply); !decoded) {
      frame = Fail(decoded.error());
    }
  }
  if (!frame) {
    logLine(fmt::format("{} \u2192 no answer: {}", what, frame.error().Message()));
    return answerPlain(*client, 502, "the agent gave no answer: " + frame.error().Message() + "\n");
  }
  if (!reply.Error.empty() || reply.StatusCode == 0) {
    logLine(fmt::format("{} \u2192 502 {}", what, reply.Error));
    return answerPlain(*client, 502, reply.Error + "\n");
  }
  if (reply.StatusCode < 100 || reply.StatusCode > 999) {
    return answerPlain(*client, 502,
                       fmt::format("the agent answered status {}\n", reply.StatusCode));
  }

  const bool has_body = request.method != "HEAD" && reply.StatusCode >= 200 &&
                        reply.StatusCode != 204 && reply.StatusCode != 304;
  std::string response_head =
      fmt::format("HTTP/1.1 {} {}\r\n", reply.StatusCode, reasonPhrase(reply.StatusCode));
  for (const auto& [name, value] : reply.Headers) {
    if (EqualFoldASCII(name, "Content-Type") && value.find_first_of("\r\n") == std::string::npos) {
      response_head += fmt::format("Content-Type: {}\r\n", value);
    }
  }
  if (has_body) response_head += "Transfer-Encoding: chunked\r\n";
  response_head += "Connection: close\r\n\r\n";
  if (!client->Write(response_head)) return;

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
      if (!client->WriteChunk(std::string_view(buf.get(), *n))) {
        whole = false;
        break;
      }
      sent += *n;
    }
    // Without the last chunk the client sees the body break off.
    if (whole) (void)client->Write("0\r\n\r\n");
  }
  logLine(fmt::format("{} \u2192 {} ({} bytes{})", what, reply.StatusCode, sent,
                      whole ? "" : ", broken off"));
}

Result<std::unique_ptr<FrontDoor>> FrontDoor::Start(const std::string& listen, Service& service) {
  auto parts = SplitListen(listen);
  if (!parts) return Fail(parts.error());
  auto [host, port] = *parts;
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  int family = AF_INET;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    addr_len = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
             inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    addr_len = sizeof *v6;
    family = AF_INET6;
  } else {
    return Fail(Errorf("front door: {} is not an IP address", host));
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("front door: socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0 || ::listen(fd, 1024) != 0) {
    Error e = Errorf("front door: listen on {}: {}", listen, std::strerror(errno));
    ::close(fd);
    return Fail(e);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  const std::uint16_t bound_port = family == AF_INET
                                       ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

  auto impl = std::make_shared<Impl>(service);
  impl->listen_fd = fd;
  impl->address = family == AF_INET ? fmt::format("{}:{}", host, bound_port)
                                    : fmt::format("[{}]:{}", host, bound_port);
  impl->acceptor = std::thread([impl = impl.get()] {
    for (;;) {
      int c = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (impl->stopped) return;
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
          if (errno == EMFILE || errno == ENFILE) ::poll(nullptr, 0, 50);
          continue;
        }
        return;
      }
      // The answer goes out as the agent sends it, chunk by chunk, each
      // written whole: nothing is gained by holding a small one back.
      int nodelay = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      {
        std::lock_guard lock(impl->mu);
        impl->open.insert(c);
      }
      auto client = std::make_shared<Client>(c);
      std::thread([impl = impl->shared_from_this(), client] {
        impl->serve(client);
        ::shutdown(client->fd(), SHUT_RDWR);  // also ends an upload still reading
        std::lock_guard lock(impl->mu);
        impl->open.erase(client->fd());
      }).detach();
    }
  });
  return std::unique_ptr<FrontDoor>(new FrontDoor(std::move(impl)));
}

FrontDoor::~FrontDoor() {
  Stop();
}

std::string FrontDoor::Address() const {
  return impl_->address;
}

void FrontDoor::Stop() {
  if (impl_->stopped.exchange(true)) return;
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::lock_guard lock(impl_->mu);
  for (int fd : impl_->open)
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace vonra::devstack::relay
