// The devstack front door: HTTP requests from a raw client socket become
// "http_request" streams to an agent the test plays over a real QUIC session,
// and the agent's answers come back as HTTP.
#include "relay/front_door.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/session.h"
#include "relay/quic_endpoint.h"
#include "relay/service.h"
#include "support/certs.h"
#include "transport/quic/quic.h"
#include "wire/framing.h"
#include "wire/messages.h"
#include "wire/protocol.h"

namespace vonra::devstack::relay {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

struct RequestPayload {
  std::string Method;
  std::string Service;
  std::string Path;
  std::map<std::string, std::string> Headers;
  int64_t BodyLength = 0;
  static constexpr auto JsonFields() {
    return json::Record<RequestPayload>("test.RequestPayload",
                                        json::Field("method", &RequestPayload::Method),
                                        json::Field("service", &RequestPayload::Service),
                                        json::Field("path", &RequestPayload::Path),
                                        json::Field("headers", &RequestPayload::Headers),
                                        json::Field("bodyLength", &RequestPayload::BodyLength));
  }
};

// What the test's agent saw of one request.
struct Seen {
  RequestPayload payload;
  std::string body;
};

// A raw HTTP client connection to the front door.
class Client {
 public:
  explicit Client(const std::string& address) {
    const auto colon = address.rfind(':');
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
    inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Client() { ::close(fd_); }

  void Send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  }
  // Reads until `text` has arrived (or the connection ends); all read so far.
  std::string ReadUntil(std::string_view text) {
    char buf[4096];
    while (got_.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }
  std::string ReadAll() { return ReadUntil(std::string(1, '\0') + "never"); }

 private:
  int fd_ = -1;
  std::string got_;
};

class FrontDoorTest : public ::testing::Test {
 protected:
  // How the test's agent answers: it gets the stream after the request and
  // its body have been read.
  using Answer = std::function<void(transport::Stream&, const Seen&)>;

  void SetUp() override {
    auto quic = QUICEndpoint::Start({.listen = "127.0.0.1:0",
                                     .cert_pem = relay_.PEM(),
                                     .key_pem = relay_.key.PEM(),
                                     .client_ca_pem = ca_.PEM(),
                                     .on_session = [this](auto s) { service_.Serve(s, "quic"); }});
    ASSERT_TRUE(quic) << quic.error().Message();
    quic_ = std::move(*quic);
    auto door = FrontDoor::Start("127.0.0.1:0", service_);
    ASSERT_TRUE(door) << door.error().Message();
    door_ = std::move(*door);

    const support::Cert cert = ca_.Issue({.common_name = "dev-1", .client = true});
    auto conn = transport::DialQUIC(Context::Background().WithTimeout(kDeadline), quic_->Address(),
                                    {.chain_der = {cert.DER()},
                                     .key_der = cert.key.PKCS8DER(),
                                     .roots_der = {ca_.Certificate().DER()},
                                     .alpn = {std::string(wire::kAgentProtocol)}},
                                    transport::AgentSettings());
    ASSERT_TRUE(conn) << conn.error().Message();
    agent_ = transport::WrapQUIC(*conn);
    ASSERT_TRUE(agent::registerDevice(
        Context::Background(), *agent_,
        {.DeviceID = "dev-1", .OrganizationID = "org", .ControlURL = "", .RelayURL = ""}, "host"));
    agent_thread_ = std::thread([this] { serveAgent(); });
  }

  void TearDown() override {
    if (agent_) (void)agent_->Close();
    if (agent_thread_.joinable()) agent_thread_.join();
    if (door_) door_->Stop();
    if (quic_) quic_->Stop();
  }

  // The agent: one request per stream, its body read as bodyLength says.
  void serveAgent() {
    for (;;) {
      auto stream = agent_->AcceptStream(Context::Background());
      if (!stream) return;
      wire::Envelope env;
      Seen seen;
      if (!wire::ReadMsg(**stream, env) || !json::Unmarshal(env.Payload, seen.payload)) continue;
      char buf[4096];
      while (seen.payload.BodyLength != 0 &&
             (seen.payload.BodyLength < 0 ||
              seen.body.size() < static_cast<std::size_t>(seen.payload.BodyLength))) {
        auto n = (*stream)->Read(buf);
        if (!n) break;
        seen.body.append(buf, *n);
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
      }
      answer_(**stream, seen);
      (void)(*stream)->Close();
    }
  }

  Seen lastSeen() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

  static void head(transport::Stream& s, std::string_view json_head) {
    (void)wire::WriteFrame(s, json_head);
  }

  support::CA ca_ = support::CA::Create("Devstack CA");
  support::Cert relay_ =
      ca_.Issue({.common_name = "relay", .ip_addresses = {"127.0.0.1"}, .server = true});
  Service service_{{.heartbeat_period_s = 30, .on_presence = {}, .device_org = {}}};
  std::unique_ptr<QUICEndpoint> quic_;
  std::unique_ptr<FrontDoor> door_;
  std::shared_ptr<transport::DeviceConn> agent_;
  std::thread agent_thread_;
  Answer answer_ = [](transport::Stream& s, const Seen&) { head(s, R"({"statusCode":200})"); };
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(FrontDoorTest, PassesTheRequestOnWithoutHopByHopFields) {
  answer_ = [](transport::Stream& s, const Seen&) {
    head(s, R"({"statusCode":201,"headers":{"Content-Type":"application/json"}})");
    (void)s.Write(R"({"models":[]})");
  };
  Client c(door_->Address());
  c.Send(
      "GET /d/dev-1/ollama/api/tags?verbose=1 HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n"
      "X-Api-Key: k1\r\nAccept: a/b\r\nAccept: c/d\r\n\r\n");
  const std::string answer = c.ReadAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 201 Created\r\n")) << answer;
  EXPECT_NE(answer.find("Content-Type: application/json\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nd\r\n{\"models\":[]}\r\n0\r\n\r\n")) << answer;

  const Seen seen = lastSeen();
  EXPECT_EQ(seen.payload.Method, "GET");
  EXPECT_EQ(seen.payload.Service, "ollama");
  EXPECT_EQ(seen.payload.Path, "/api/tags?verbose=1");
  EXPECT_EQ(seen.payload.BodyLength, 0);
  EXPECT_EQ(seen.payload.Headers,
            (std::map<std::string, std::string>{{"Accept", "a/b, c/d"}, {"X-Api-Key", "k1"}}));
}

TEST_F(FrontDoorTest, StreamsBodiesBothWays) {
  struct Case {
    std::string name;
    std::string request;
    int64_t body_length;
    std::string body;
  };
  const Case cases[] = {
      {"content-length",
       "POST /d/dev-1/ollama/api/generate HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world", 11,
       "hello world"},
      {"chunked",
       "PUT /d/dev-1/ollama HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       -1, "hello world"},
  };
  answer_ = [](transport::Stream& s, const Seen& seen) {
    head(s, R"({"statusCode":200,"headers":{"Content-Type":"text/plain"}})");
    (void)s.Write("got " + seen.body);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(door_->Address());
    client.Send(c.request);
    const std::string answer = client.ReadAll();
    EXPECT_TRUE(answer.ends_with("f\r\ngot hello world\r\n0\r\n\r\n")) << answer;
    const Seen seen = lastSeen();
    EXPECT_EQ(seen.payload.BodyLength, c.body_length);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.payload.Path, c.name == "chunked" ? "/" : "/api/generate");
  }
}

TEST_F(FrontDoorTest, EachPieceOfTheAnswerArrivesBeforeTheNextIsSent) {
  std::mutex mu;
  std::condition_variable cv;
  bool first_seen = false;
  answer_ = [&](transport::Stream& s, const Seen&) {
    head(s, R"({"statusCode":200,"headers":{"Content-Type":"application/x-ndjson"}})");
    (void)s.Write("{\"response\":\"Hel\"}\n");
    std::unique_lock lock(mu);
    cv.wait_for(lock, kDeadline, [&] { return first_seen; });
    (void)s.Write("{\"done\":true}\n");
  };
  Client c(door_->Address());
  c.Send("POST /d/dev-1/ollama/api/generate HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  const std::string first = c.ReadUntil("Hel");
  EXPECT_EQ(first.find("done"), std::string::npos);
  {
    std::lock_guard lock(mu);
    first_seen = true;
  }
  cv.notify_all();
  EXPECT_TRUE(c.ReadAll().ends_with("{\"done\":true}\n\r\n0\r\n\r\n"));
}

TEST_F(FrontDoorTest, AnswersWhatItCannotCarry) {
  struct Case {
    std::string name;
    std::string request;
    std::string answer_starts;
    std::string answer_ends;
  };
  answer_ = [](transport::Stream& s, const Seen& seen) {
    if (seen.payload.Service == "nohead") return;  // the agent closes without a word
    head(s, R"({"error":"unknown service: )" + seen.payload.Service + "\"}");
  };
  const Case cases[] = {
      {"agent error reply", "GET /d/dev-1/bogus/x HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway",
       "\r\n\r\nunknown service: bogus\n"},
      {"agent says nothing", "GET /d/dev-1/nohead/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway",
       "the agent gave no answer: EOF\n"},
      {"device offline", "GET /d/dev-9/ollama/ HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found",
       "device \"dev-9\" is not online\n"},
      {"not a device path", "GET /api/tags HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"no service", "GET /d/dev-1/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"both body framings",
       "POST /d/dev-1/ollama/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "unsupported request body framing\n"},
      {"malformed head", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(door_->Address());
    client.Send(c.request);
    const std::string answer = client.ReadAll();
    EXPECT_TRUE(answer.starts_with(c.answer_starts)) << answer;
    EXPECT_TRUE(answer.ends_with(c.answer_ends)) << answer;
  }
}

}  // namespace
}  // namespace vonra::devstack::relay
