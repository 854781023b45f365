#include "monitor/endpoint.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/net.h"
#include "base/signal.h"
#include "base/task.h"
#include "base/text.h"
#include "json/json.h"
#include "monitor/local_socket.h"
#include "monitor/report.h"
#include "transport/tcp.h"

namespace vonra::monitor {
namespace {

// A request head larger than this is refused; ours are a few dozen bytes.
constexpr std::size_t kMaxHead = 8 * 1024;
// A client has this long to send its request and take the answer; one that
// dawdles is cut off, so that it cannot hold the endpoint.
constexpr auto kConnectionLimit = std::chrono::seconds(5);
// The client gives an agent that accepted but does not answer this long.
constexpr auto kFetchLimit = std::chrono::seconds(10);
// The most a client reads of an answer.
constexpr std::size_t kMaxAnswer = 16u << 20;

const ErrorKind kHeadTooLarge{"request head too large"};

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

std::string answerText(const Answer& a) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      a.status, reasonPhrase(a.status), a.content_type, a.body.size(), a.body);
}

Answer plain(int status, std::string_view text) {
  return {.status = status,
          .content_type = "text/plain; charset=utf-8",
          .body = std::string(text) + "\n"};
}

// Reads the request head, up to the blank line.
Result<std::string> readHead(transport::Stream& stream) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    if (head.size() > kMaxHead) return Fail(Error(kHeadTooLarge));
    auto n = stream.Read(buf);
    if (!n) return Fail(n.error());
    head.append(buf, *n);
  }
  return head;
}

// The answer to one request head.
Answer route(std::string_view head, const Handler& handler) {
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const std::vector<std::string_view> words = Fields(line);
  if (words.size() != 3 || !words[2].starts_with("HTTP/1.")) {
    return plain(400, "bad request");
  }
  if (words[0] != "GET" && words[0] != "HEAD") return plain(405, "only GET is served here");
  std::string_view target = words[1];
  target = target.substr(0, target.find('?'));
  Answer a = handler(target);
  if (words[0] == "HEAD") a.body.clear();
  return a;
}

// Serves connections one at a time. A watch task cuts off a client that
// holds one past kConnectionLimit.
class StreamServer final : public Server {
 public:
  static Result<std::unique_ptr<Server>> Start(std::unique_ptr<Listener> listener,
                                               Handler handler) {
    auto shared = std::make_shared<Shared>();
    shared->listener = std::move(listener);
    shared->handler = std::move(handler);
    if (auto r = StartTask([shared] { watch(*shared); }); !r) return Fail(r.error());
    if (auto r = StartTask([shared] { serve(*shared); }); !r) {
      stop(*shared);
      return Fail(r.error());
    }
    return std::unique_ptr<Server>(new StreamServer(shared));
  }

  ~StreamServer() override {
    stop(*shared_);
    // The handler may use what its owner frees next: wait for the loop.
    shared_->served.Wait();
  }

 private:
  struct Shared {
    std::unique_ptr<Listener> listener;
    Handler handler;
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<transport::Stream> current;  // the connection being served
    std::chrono::steady_clock::time_point deadline;
    bool stopping = false;
    Signal served;  // the accept loop has ended
  };

  explicit StreamServer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  static void stop(Shared& s) {
    {
      std::lock_guard lock(s.mu);
      s.stopping = true;
      if (s.current) s.current->Reset();
    }
    s.cv.notify_all();
    s.listener->Close();
  }

  static void serve(Shared& s) {
    for (;;) {
      auto conn = s.listener->Accept();
      if (!conn) break;
      {
        std::lock_guard lock(s.mu);
        if (s.stopping) break;
        s.current = *conn;
        s.deadline = std::chrono::steady_clock::now() + kConnectionLimit;
      }
      s.cv.notify_all();
      if (auto head = readHead(**conn)) {
        (void)(*conn)->Write(answerText(route(*head, s.handler)));
      } else if (head.error().Is(kHeadTooLarge)) {
        (void)(*conn)->Write(answerText(plain(400, head.error().Message())));
      }
      (void)(*conn)->Close();
      std::lock_guard lock(s.mu);
      s.current.reset();
    }
    s.served.Fire();
  }

  static void watch(Shared& s) {
    std::unique_lock lock(s.mu);
    while (!s.stopping) {
      if (!s.current) {
        s.cv.wait(lock);
        continue;
      }
      if (s.cv.wait_until(lock, s.deadline) == std::cv_status::timeout && s.current &&
          std::chrono::steady_clock::now() >= s.deadline) {
        s.current->Reset();  // the serving loop's read or write fails
        s.current.reset();
      }
    }
  }

  std::shared_ptr<Shared> shared_;
};

// A TCP listener as the endpoint's listener.
class TCPEndpointListener final : public Listener {
 public:
  explicit TCPEndpointListener(std::unique_ptr<transport::TCPListener> l) : l_(std::move(l)) {}
  Result<std::shared_ptr<transport::Stream>> Accept() override {
    auto conn = l_->Accept();
    if (!conn) return Fail(conn.error());
    return std::shared_ptr<transport::Stream>(*conn);
  }
  void Close() override { l_->Close(); }

 private:
  std::unique_ptr<transport::TCPListener> l_;
};

}  // namespace

Answer ProcessAnswer(std::string_view target) {
  if (target == "/status") {
    auto json = json::Marshal(CollectProcess());
    if (!json) return plain(500, json.error().Message());
    return {.status = 200, .content_type = "application/json", .body = *json + "\n"};
  }
  if (target == "/metrics") {
    return {.status = 200,
            .content_type = "text/plain; version=0.0.4; charset=utf-8",
            .body = PrometheusText(CollectProcess())};
  }
  return plain(404, "not found; try /status or /metrics");
}

Result<std::unique_ptr<Server>> ServeLocal(const std::string& address, Handler handler) {
  auto listener = listenLocal(address);
  if (!listener) return Fail(listener.error());
  return StreamServer::Start(std::move(*listener), std::move(handler));
}

Result<std::unique_ptr<Server>> ServeMetricsTCP(std::string_view host_port, Handler handler) {
  auto hp = SplitHostPort(host_port);
  if (!hp) return Fail(hp.error());
  if (!ParseIP(hp->host) || !IsLoopbackHost(hp->host)) {
    return Fail(
        Errorf("metrics address {}: not a loopback address (127.0.0.1 or ::1)", Quote(host_port)));
  }
  if (!IsPortNumber(hp->port)) {
    return Fail(Errorf("metrics address {}: bad port", Quote(host_port)));
  }
  auto l =
      transport::TCPListener::Listen(hp->host, static_cast<std::uint16_t>(std::stoi(hp->port)));
  if (!l) return Fail(l.error());
  // Any local user can reach a TCP port: it serves the figures alone, not
  // the status document with the relay's address, the device and its last
  // error.
  Handler metrics_only = [handler = std::move(handler)](std::string_view target) {
    if (target != "/metrics") return plain(404, "not found; try /metrics");
    return handler(target);
  };
  return StreamServer::Start(std::make_unique<TCPEndpointListener>(std::move(*l)),
                             std::move(metrics_only));
}

Result<std::string> Fetch(const std::string& address, std::string_view target) {
  auto conn = dialLocal(address);
  if (!conn) return Fail(conn.error());
  std::shared_ptr<transport::Stream> stream = *conn;
  auto done = std::make_shared<Signal>();
  // An agent that accepted and never answers must not hold the command.
  (void)StartTask([stream, done] {
    if (!done->WaitFor(kFetchLimit)) stream->Reset();
  });
  struct Finish {
    Signal& done;
    ~Finish() { done.Fire(); }
  } finish{*done};
  if (auto r = stream->Write(
          fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", target));
      !r) {
    return Fail(Wrap("ask the agent", r.error()));
  }
  std::string answer;
  char buf[16 * 1024];
  for (;;) {
    auto n = stream->Read(buf);
    if (!n) {
      if (n.error().Is(kEOF)) break;
      return Fail(Wrap("read the agent's answer", n.error()));
    }
    answer.append(buf, *n);
    if (answer.size() > kMaxAnswer) return Fail(Error("the agent's answer is too large"));
  }
  const auto end = answer.find("\r\n\r\n");
  const std::string_view status_line = std::string_view(answer).substr(0, answer.find("\r\n"));
  if (end == std::string::npos || !status_line.starts_with("HTTP/1.")) {
    return Fail(Error("the agent's answer is not HTTP"));
  }
  const auto words = Fields(status_line);
  if (words.size() < 2 || words[1] != "200") {
    return Fail(Errorf("the agent answered {}", QuoteUnprintable(status_line)));
  }
  return answer.substr(end + 4);
}

std::string pipeName(std::string_view user_sid, unsigned long session_id) {
  return fmt::format("\\\\.\\pipe\\vonraio-status-{}-{}", session_id, user_sid);
}

std::string ownerOnlySDDL(std::string_view user_sid) {
  return fmt::format("O:{}D:P(A;;GA;;;{})", user_sid, user_sid);
}

}  // namespace vonra::monitor
