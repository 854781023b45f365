// The HTTP/1 server piece under the devstack's servers, against clients that
// misbehave on real sockets: clients slow to send a head or that stall, more
// clients than it serves at once, and a process that runs out of
// descriptors.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http1/server.h"
#include "http1/tls_conn.h"
#include "raw_client.h"
#include "support/background_program.h"
#include "support/certs.h"
#include "support/free_port.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace vonra::http1 {
namespace {

using devstack::testing::Client;

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kTimedOut =
    "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 23\r\nConnection: close\r\n\r\nrequest head timed out\n";
constexpr std::string_view kOK = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";

// Answers "ok" to every request of a kept-alive connection, after reading
// its body; "/big" is answered with 64 MiB. Counts what its handlers saw.
class TestServer {
 public:
  explicit TestServer(ServerOptions options, bool tls = false) {
    if (tls) {
      // OpenSSL writes with write(2): a client that goes away must not end
      // the test program.
      ::signal(SIGPIPE, SIG_IGN);
      auto ca = support::CA::Create("HTTP/1 test CA");
      auto cert =
          ca.Issue({.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}, .server = true});
      auto ctx = TLSServerContext::FromPEM(cert.PEM(), cert.key.PEM(support::KeyForm::kPKCS8));
      EXPECT_TRUE(ctx) << ctx.error().Message();
      if (!ctx) return;
      tls_ = std::move(*ctx);
      options.make_conn = [ctx = tls_->get()](int fd) -> std::unique_ptr<Conn> {
        return std::make_unique<TLSConn>(fd, ctx);
      };
    }
    auto server = Server::Start(std::move(options), [this](Conn& c) { serve(c); });
    EXPECT_TRUE(server) << server.error().Message();
    if (server) server_ = std::move(*server);
  }

  std::uint16_t Port() const { return server_ ? server_->Port() : 0; }
  int ShortBodies() const { return short_bodies_; }
  int FailedWrites() const { return failed_writes_; }
  int PeakServed() const { return peak_; }

 private:
  void serve(Conn& c) {
    const int now = ++served_;
    for (int peak = peak_; now > peak && !peak_.compare_exchange_weak(peak, now);) {
    }
    for (;;) {
      auto request = c.ReadRequest();
      if (!request) break;
      std::uint64_t length = 0;
      if (const std::string* field = request->Header("Content-Length")) {
        length = ParseContentLength(*field).value_or(0);
      }
      if (c.ReadBytes(length).size() < length) {
        ++short_bodies_;
        break;
      }
      if (request->Path() == "/big") {
        const std::string mib(std::size_t{1} << 20, 'x');
        bool sent = c.Write("HTTP/1.1 200 OK\r\nContent-Length: 67108864\r\n\r\n");
        for (int i = 0; i < 64 && sent; ++i)
          sent = c.Write(mib);
        if (!sent) ++failed_writes_;
        break;
      }
      if (!c.Write(kOK)) break;
    }
    --served_;
  }

  std::unique_ptr<TLSServerContext> tls_;
  std::atomic<int> served_{0};
  std::atomic<int> peak_{0};
  std::atomic<int> short_bodies_{0};
  std::atomic<int> failed_writes_{0};
  std::unique_ptr<Server> server_;  // last: stops before the rest goes
};

struct SlowHead {
  std::string name;
  bool answered_first;  // a whole request is answered before the slow part
  std::string then;     // what the client sends next, and then nothing
  bool timed_out;       // the server answers 408 before it closes
};

TEST(Http1Server, LetsGoOfClientsSlowToSendAHead) {
  const std::vector<SlowHead> cases = {
      {"nothing at all", false, "", true},
      {"half a head", false, "GET / HTTP/1.1\r\nHost: a", true},
      {"nothing after an answer", true, "", false},
      {"half a second head", true, "GET / HT", false},
  };
  for (const bool tls : {false, true}) {
    TestServer server({.head_timeout = 1s, .idle_timeout = 1s}, tls);
    // All at once, so that the time-outs run side by side.
    std::vector<std::unique_ptr<Client>> clients;
    for (const SlowHead& c : cases) {
      auto& client = clients.emplace_back(std::make_unique<Client>(server.Port(), tls));
      ASSERT_TRUE(client->Connected());
      if (c.answered_first) {
        client->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        ASSERT_EQ(client->ReadUntil(kOK), kOK);
      }
      client->Send(c.then);
    }
    // Over TLS, a client may not even begin the handshake.
    Client silent(server.Port(), false);

    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name + (tls ? " (TLS)" : ""));
      std::string expected = cases[i].answered_first ? std::string(kOK) : "";
      if (cases[i].timed_out) expected += kTimedOut;
      EXPECT_EQ(clients[i]->ReadAll(), expected);
      EXPECT_TRUE(clients[i]->Ended());
    }
    EXPECT_EQ(silent.ReadAll(), tls ? "" : kTimedOut) << (tls ? "TLS" : "plain");
    EXPECT_TRUE(silent.Ended()) << (tls ? "TLS" : "plain");

    // Meanwhile and after, others are served.
    Client other(server.Port(), tls);
    other.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(other.ReadUntil(kOK), kOK) << (tls ? "TLS" : "plain");
  }
}

TEST(Http1Server, LetsGoOfAClientThatStallsMidRequest) {
  TestServer server({.idle_timeout = 300ms});
  // A body that stops coming.
  Client uploader(server.Port(), false);
  uploader.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc");
  // An answer that is never read.
  Client reader(server.Port(), false);
  reader.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");

  EXPECT_EQ(uploader.ReadAll(), "");
  EXPECT_TRUE(uploader.Ended());
  EXPECT_TRUE(support::Eventually([&] { return server.ShortBodies() == 1; }));
  EXPECT_TRUE(support::Eventually([&] { return server.FailedWrites() == 1; }));
}

TEST(Http1Server, BeyondItsBoundAConnectionWaitsForAnEarlierOneToEnd) {
  TestServer server({.max_connections = 2});
  auto first = std::make_unique<Client>(server.Port(), false);
  Client second(server.Port(), false);
  // Both served: each has had an answer and its handler waits for more.
  for (Client* c : {first.get(), &second}) {
    c->Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    ASSERT_EQ(c->ReadUntil(kOK), kOK);
  }

  // The third connects (the system completes it) and sends its request,
  // which waits until the first connection ends.
  Client third(server.Port(), false);
  ASSERT_TRUE(third.Connected());
  third.Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  first.reset();
  EXPECT_EQ(third.ReadUntil(kOK), kOK);
  EXPECT_EQ(server.PeakServed(), 2);
}

TEST(Http1Server, AcceptsAgainAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type check reads memory through a pipe of its own; with no
  // descriptor left it finds a shared_ptr's control block unreadable and
  // ends the service with a false report.
  GTEST_SKIP() << "the sanitizers need descriptors of their own";
#endif
  // A program built on the server (the sample service), so that the limit
  // binds it alone.
  support::TempHome home;
  const std::uint16_t port = support::FreePort();
  ASSERT_NE(port, 0);
  support::BackgroundProgram service(
      std::filesystem::path(VONRA_TEST_BIN_DIR) / "vonra-sample-service",
      {"--listen", "127.0.0.1:" + std::to_string(port)}, {}, home.Root() / "service");
  ASSERT_TRUE(service.WaitForOutput("an Ollama-like API on")) << service.Errors();
  const rlimit few{16, 16};
  ASSERT_EQ(::prlimit(service.Pid(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);

  // More connections than it may have descriptors: they wait in the
  // listen queue once the service has run out.
  {
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < 40; ++i) {
      flood.push_back(std::make_unique<Client>(port, false));
      ASSERT_TRUE(flood.back()->Connected()) << i;
    }
    EXPECT_TRUE(service.WaitForOutput("vonra-sample-service: accept: Too many open files"))
        << service.Output();
  }

  // With the flood gone, it answers again.
  std::string answer;
  EXPECT_TRUE(support::Eventually([&] {
    Client client(port, false);
    client.Send("GET /api/version HTTP/1.1\r\nHost: a\r\n\r\n");
    answer = client.ReadAll();
    return answer.starts_with("HTTP/1.1 200 OK");
  })) << answer;
  EXPECT_THAT(answer, HasSubstr("\"version\""));
}

}  // namespace
}  // namespace vonra::http1
