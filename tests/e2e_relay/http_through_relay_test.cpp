// A remote user's HTTP request to a local AI service, end to end: the far
// side's client at the relay's front door, the devstack relay, the built
// `vonra up` online over QUIC or over the WebSocket, and a real service on
// Ollama's own port answering on this machine.
#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "e2e_relay/local_services.h"
#include "e2e_relay/relay_fixture.h"
#include "transport/tcp.h"

namespace vonra::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Whether anything accepts TCP connections on the port of either loopback
// address.
bool portInUse(std::uint16_t port) {
  const std::string text = std::to_string(port);
  return transport::DialTCP("127.0.0.1", text, std::chrono::seconds(5)).has_value() ||
         transport::DialTCP("::1", text, std::chrono::seconds(5)).has_value();
}

// Sends `request` as it is to `address` ("127.0.0.1:port") and reads the
// answer up to the end of the connection.
std::string rawExchange(const std::string& address, std::string_view request) {
  const std::size_t colon = address.rfind(':');
  auto conn = transport::DialTCP(address.substr(0, colon), address.substr(colon + 1),
                                 std::chrono::seconds(5));
  std::string answer;
  if (!conn || !(*conn)->Write(request)) return answer;
  char buf[4096];
  for (auto n = (*conn)->Read(buf); n; n = (*conn)->Read(buf))
    answer.append(buf, *n);
  return answer;
}

// Sends `req` and hands each piece of the answer's body to `on_piece` as it
// arrives; gives the answer's status.
Result<int> streamAnswer(const http::Request& req,
                         const std::function<void(std::string_view)>& on_piece) {
  int status = 0;
  auto done = http::Client().Stream(
      req,
      [&](const http::ResponseHead& head) -> Result<void> {
        status = head.status;
        return Ok();
      },
      [&](std::string_view piece) -> Result<void> {
        on_piece(piece);
        return Ok();
      });
  if (!done) return Fail(done.error());
  return status;
}

// The body of a chunked answer, de-chunked.
std::string dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return out;
    std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (size == 0) return out;
    out.append(body.substr(eol + 2, size));
    body.remove_prefix(eol + 2 + size + 2);
  }
}

class HTTPThroughRelay : public RelayE2E, public ::testing::WithParamInterface<Via> {
 protected:
  void SetUp() override {
    RelayE2E::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ollama_ = std::make_unique<LocalOllama>();
    if (!ollama_->Ok()) {
      GTEST_SKIP() << "Ollama's port " << LocalOllama::kPort
                   << " is taken on this machine: " << ollama_->Error();
    }
    GoOnline(GetParam());
  }

  std::unique_ptr<LocalOllama> ollama_;
};

TEST_P(HTTPThroughRelay, OllamaJsonAPIAnswersWithItsOwnContentType) {
  auto tags = Front("GET", FrontURL("ollama", "/api/tags"), {}, {{"x-api-key", "secret"}});
  EXPECT_EQ(tags.status, 200);
  EXPECT_EQ(tags.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(tags.body, R"({"models":[{"name":"llama3:8b","size":4661224676},)"
                       R"({"name":"qwen2.5:0.5b","size":397821319}]})");

  const std::string prompt = R"({"model":"llama3","prompt":"why is the sky blue"})";
  auto generated = Front("POST", FrontURL("ollama", "/api/generate"), prompt,
                         {{"Content-Type", "application/json"}});
  EXPECT_EQ(generated.status, 200);
  EXPECT_EQ(generated.content_type, "application/x-ndjson");
  std::string want;
  for (const char* word : {"why", "is", "the", "sky", "blue"}) {
    want += fmt::format(R"({{"model":"llama3","response":"{} ","done":false}})", word) + "\n";
  }
  want += R"({"model":"llama3","response":"","done":true})"
          "\n";
  EXPECT_EQ(generated.body, want);

  // What the service saw: requests on its own port of localhost with the
  // user's fields in canonical form, and nothing the HTTP client adds of
  // its own.
  auto seen_tags = ollama_->RequestsTo("/api/tags");
  ASSERT_EQ(seen_tags.size(), 1u);
  EXPECT_EQ(seen_tags[0].method, "GET");
  EXPECT_TRUE(seen_tags[0].HasLine("Host: localhost:11434"));
  EXPECT_TRUE(seen_tags[0].HasLine("X-Api-Key: secret"));
  EXPECT_TRUE(seen_tags[0].HasLine(std::string("User-Agent: vonra/") + build::kVersion));
  auto seen_generate = ollama_->RequestsTo("/api/generate");
  ASSERT_EQ(seen_generate.size(), 1u);
  EXPECT_EQ(seen_generate[0].method, "POST");
  EXPECT_TRUE(seen_generate[0].HasLine("Content-Length: " + std::to_string(prompt.size())));
  EXPECT_TRUE(seen_generate[0].HasLine("Content-Type: application/json"));
  for (const SeenRequest& r : {seen_tags[0], seen_generate[0]}) {
    for (const char* absent : {"Accept", "Expect", "Transfer-Encoding", "Connection"}) {
      SCOPED_TRACE(r.target + " " + absent);
      EXPECT_FALSE(r.HasField(absent));
    }
  }
  EXPECT_FALSE(seen_tags[0].HasField("Content-Type"));
  EXPECT_FALSE(seen_tags[0].HasField("Content-Length"));

  EXPECT_THAT(agent_->Errors(),
              HasSubstr("[agent] http_request GET http://localhost:11434/api/tags (bodyLen=0)\n"));
  EXPECT_THAT(agent_->Errors(),
              HasSubstr(fmt::format(
                  "[agent] http_request POST http://localhost:11434/api/generate (bodyLen={})\n",
                  prompt.size())));
}

TEST_P(HTTPThroughRelay, StreamedAnswerReachesTheFarSideAsItIsProduced) {
  // The service sends its first line and then waits for the far side to
  // have it before it sends the rest: an answer held anywhere on the way
  // would only arrive when the service gives up waiting.
  auto req = http::NewRequest("POST", FrontURL("ollama", "/api/generate?hold"),
                              R"({"model":"llama3","prompt":"one two three"})");
  ASSERT_TRUE(req);
  std::string got;
  std::string first_seen;
  auto status = streamAnswer(*req, [&](std::string_view piece) {
    got.append(piece);
    if (first_seen.empty() && got.find('\n') != std::string::npos) {
      first_seen = got;
      ollama_->ReleaseHeldAnswer();
    }
  });
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(first_seen, R"({"model":"llama3","response":"one ","done":false})"
                        "\n");
  EXPECT_EQ(ollama_->HeldAnswerReleasedInTime(), true);
  EXPECT_THAT(got, HasSubstr(R"("response":"three ")"));
  EXPECT_THAT(got, ::testing::EndsWith(R"({"model":"llama3","response":"","done":true})"
                                       "\n"));
}

TEST_P(HTTPThroughRelay, AnswersArePassedOnWithTheirStatusAndBody) {
  struct Case {
    std::string name;
    std::string target;
    http::Headers headers;
    int status;
    std::optional<std::string> content_type;
    std::string body;
  };
  const std::string tags = R"({"models":[{"name":"llama3:8b","size":4661224676},)"
                           R"({"name":"qwen2.5:0.5b","size":397821319}]})";
  const std::string gzipped(reinterpret_cast<const char*>(LocalOllama::kGzipBody.data()),
                            LocalOllama::kGzipBody.size());
  const Case cases[] = {
      {"no content", "/empty", {}, 204, std::nullopt, ""},
      {"redirect followed", "/old", {}, 200, "application/json; charset=utf-8", tags},
      {"coding the user asked for, passed on as it came",
       "/gzip",
       {{"Accept-Encoding", "gzip"}},
       200,
       "text/plain",
       gzipped},
      {"no coding when the user asked for none",
       "/gzip",
       {},
       200,
       "text/plain",
       std::string(LocalOllama::kPlainBody)},
      {"an error status is an answer too",
       "/no/such/page",
       {},
       404,
       "text/plain",
       "404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Front("GET", FrontURL("ollama", c.target), {}, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, c.content_type);
    EXPECT_EQ(answer.body, c.body);
  }
  // The redirect was followed by the agent, on the service's own port.
  ASSERT_EQ(ollama_->RequestsTo("/old").size(), 1u);
  EXPECT_EQ(ollama_->RequestsTo("/api/tags").size(), 1u);
  // The agent asks for no coding of its own.
  auto gzip_requests = ollama_->RequestsTo("/gzip");
  ASSERT_EQ(gzip_requests.size(), 2u);
  EXPECT_EQ(std::count_if(gzip_requests.begin(), gzip_requests.end(),
                          [](const SeenRequest& r) { return r.HasField("Accept-Encoding"); }),
            1);
}

TEST_P(HTTPThroughRelay, WhatTheAgentCannotServeIsA502WithItsMessage) {
  struct Case {
    std::string name;
    std::string url;
    std::string body_prefix;
    std::string logged;  // the log's form of the message, when it differs
  };
  std::vector<Case> cases = {
      // The log quotes the name the relay sent.
      {"service names are exact", FrontURL("Ollama", "/api/tags"), "unknown service: Ollama\n",
       "unknown service: \"Ollama\"\n"},
      {"the path cannot name another host", FrontURL("ollama", "//example.com/x"),
       "build request: path \"//example.com/x\" names a host\n", ""},
      {"a redirect chain of ten requests", FrontURL("ollama", "/loop/1"), "local request: ", ""},
  };
  // A known service that does not run here: its port refuses.
  for (const auto& [name, port] : std::vector<std::pair<std::string, int>>{
           {"lmstudio", 1234}, {"comfyui", 8188}, {"open-webui", 3000}}) {
    if (!portInUse(static_cast<std::uint16_t>(port))) {
      cases.push_back({"service not running", FrontURL(name, "/"), "local request: ", ""});
      break;
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Front("GET", c.url);
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_THAT(answer.body, StartsWith(c.body_prefix));
    EXPECT_THAT(answer.body, ::testing::EndsWith("\n"));
    // The agent logs the error once it has answered.
    EXPECT_TRUE(
        agent_->WaitForErrors("[agent] http error: " + (c.logged.empty() ? answer.body : c.logged)))
        << agent_->Errors();
  }
  // The tenth response of the chain was a redirect: the chain ended there.
  EXPECT_EQ(ollama_->RequestsTo("/loop/").size(), 10u);
  EXPECT_THAT(agent_->Errors(), HasSubstr("stopped after 10 redirects\n"));
  EXPECT_TRUE(ollama_->RequestsTo("//").empty());
}

TEST_P(HTTPThroughRelay, LargeDownloadArrivesWhole) {
  constexpr std::uint64_t kSize = 200ull << 20;
  auto req = http::NewRequest("GET", FrontURL("ollama", "/big?" + std::to_string(kSize)));
  ASSERT_TRUE(req);
  Digest received;
  auto status = streamAnswer(*req, [&](std::string_view piece) { received.Add(piece); });
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 200);

  Digest sent;
  PatternBytes pattern;
  std::vector<char> buf(1 << 20);
  for (std::uint64_t left = kSize; left > 0; left -= buf.size()) {
    pattern.Fill(buf.data(), buf.size());
    sent.Add(std::string_view(buf.data(), buf.size()));
  }
  EXPECT_EQ(received.Size(), kSize);
  EXPECT_EQ(received.Hex(), sent.Hex());
}

TEST_P(HTTPThroughRelay, LargeUploadArrivesWholeWithItsExactLength) {
  constexpr std::uint64_t kSize = 100ull << 20;
  auto req = http::NewRequest("PUT", FrontURL("ollama", "/upload"));
  ASSERT_TRUE(req);
  Digest sent;
  PatternBytes pattern;
  req->body_length = kSize;
  req->body_reader = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, kSize - sent.Size()));
    pattern.Fill(buffer, n);
    sent.Add(std::string_view(buffer, n));
    return n;
  };
  auto resp = http::Client().Do(*req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200) << resp->body;
  const std::string digest = sent.Hex();
  EXPECT_EQ(resp->body, fmt::format(R"({{"bytes":{},"sha256":"{}"}})", kSize, digest));

  auto seen = ollama_->RequestsTo("/upload");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_TRUE(seen[0].HasLine("Content-Length: " + std::to_string(kSize)));
  EXPECT_FALSE(seen[0].HasField("Expect"));
  EXPECT_FALSE(seen[0].HasField("Transfer-Encoding"));
}

TEST_P(HTTPThroughRelay, ChunkedUploadReachesTheServiceWithItsLength) {
  // The user's body has no length: the relay sends it until its end, and
  // the service still gets an exact Content-Length.
  const std::string front = front_url_.substr(std::string_view("http://").size());
  std::string answer = rawExchange(front, "POST /d/" + device_id_ +
                                              "/ollama/echo?x=1 HTTP/1.1\r\nHost: relay\r\n"
                                              "Transfer-Encoding: chunked\r\n\r\n"
                                              "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  ASSERT_THAT(answer, StartsWith("HTTP/1.1 200 "));
  const std::size_t head_end = answer.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << answer;
  EXPECT_THAT(answer.substr(0, head_end), HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_EQ(dechunk(std::string_view(answer).substr(head_end + 4)),
            "POST /echo?x=1 11\nhello world");
  auto seen = ollama_->RequestsTo("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].HasLine("Content-Length: 11"));
  EXPECT_THAT(
      agent_->Errors(),
      HasSubstr("[agent] http_request POST http://localhost:11434/echo?x=1 (bodyLen=-1)\n"));
}

TEST_P(HTTPThroughRelay, FiftyRequestsAreServedAtOnce) {
  // The service answers none of them before all fifty wait on it together.
  std::vector<FrontAnswer> answers(LocalOllama::kTogether);
  std::vector<std::thread> users;
  for (int i = 0; i < LocalOllama::kTogether; ++i) {
    users.emplace_back([&, i] {
      answers[i] = Front("GET", FrontURL("ollama", "/together?" + std::to_string(i)));
    });
  }
  for (std::thread& t : users)
    t.join();
  for (int i = 0; i < LocalOllama::kTogether; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_EQ(answers[i].body, "request " + std::to_string(i) + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, HTTPThroughRelay, ::testing::Values(Via::kQUIC, Via::kWSS),
                         ViaName);

}  // namespace
}  // namespace vonra::e2e
