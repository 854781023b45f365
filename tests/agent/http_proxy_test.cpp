/*
 * Tests the agent's handler for one relay "http_request" stream: it takes a JSON envelope naming a
 * local service, method, path, headers and body length, makes the request to localhost, and writes
 * back a 4-byte big-endian length, one JSON frame (status and kept headers, or an error), then the
 * raw response body. Each test joins the handler to the relay side through an in-process pipe,
 * usually via exchange(), while a local TestServer records what arrived. The cases pin down header
 * filtering, error frames, body-length rules, streaming, concurrency, temporary-file uploads, size
 * limits, the shared body budget, redirects, abandoned streams and log quoting.
 */
#include "agent/http_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "support/free_port.h"
#include "support/http_test_server.h"
#include "support/output_capture.h"
#include "support/poll.h"
#include "transport/pipe.h"

namespace vonra::agent {
namespace {

using support::SeenRequest;
using support::TestServer;

// What the relay reads back: the one reply frame, then the raw body.
struct Reply {
  // The JSON text covered by the 4-byte length prefix.
  std::string frame;
  // Every byte after the frame, unchanged.
  std::string body;
};

// The relay's side of one "http_request" stream: writes `upload` (then ends
// its direction when `close` is set) while the agent serves `payload`, and
// reads everything the agent sends back.
Reply exchange(const HTTPProxyConfig& config, std::string_view payload, std::string upload = {},
               bool close = true) {
  // The upload is written on its own thread, so the main thread can read the agent's output at the
  // same time and neither side waits on the other's buffers.
  auto [agent_end, relay_end] = transport::MakePipe();
  // The pipe end is copied into the init-capture, so the thread holds its own reference for as
  // long as the handler runs.
  std::thread agent([&, agent_end = agent_end] { handleHTTPRequest(config, agent_end, payload); });
  std::thread uploader([&, relay_end = relay_end] {
    if (!upload.empty()) (void)relay_end->Write(upload);
    if (close) (void)relay_end->Close();
  });
  std::string out;
  char buf[65536];
  // Read fails once the agent closes its direction; that ends the collection.
  for (;;) {
    auto n = relay_end->Read(buf);
    if (!n) break;
    out.append(buf, *n);
  }
  // The handler is joined before the abort below, so the abort never cuts a request that is still
  // being served.
  agent.join();
  relay_end->Abort();  // frees an uploader the agent never read
  uploader.join();
  Reply r;
  // With fewer than 4 bytes there is no full length prefix; whatever arrived becomes the frame and
  // the body is empty, so no output at all gives {"", ""}.
  if (out.size() < 4) return {out, ""};
  // Big-endian length: the bytes 00 00 00 12 give n = 18.
  std::size_t n = (std::size_t(std::uint8_t(out[0])) << 24) |
                  (std::size_t(std::uint8_t(out[1])) << 16) |
                  (std::size_t(std::uint8_t(out[2])) << 8) | std::size_t(std::uint8_t(out[3]));
  // substr clamps the count, so a frame cut short by the agent yields only the bytes that arrived.
  r.frame = out.substr(4, n);
  // min keeps the start within the string, since substr throws when the position is past the end.
  r.body = out.substr(std::min(out.size(), 4 + n));
  return r;
}

// "ollama" reaches the test server; "down" gets a free port with nothing listening, so the
// connection fails; any other name gets nullopt and is an unknown service.
HTTPProxyConfig configFor(int port) {
  return {.port_of = [port](std::string_view name) -> std::optional<int> {
    if (name == "ollama") return port;
    if (name == "down") return support::FreePort();
    return std::nullopt;
  }};
}

// Only Content-Type comes back (Set-Cookie is dropped). Host is replaced with localhost and the
// port, the relay's length and transfer-encoding fields give way to bodyLength 0, an empty value
// still goes through, and names arrive in canonical form (x-api-key as X-Api-Key).
TEST(HTTPProxy, PassesAJsonAnswerWithItsContentTypeOnly) {
  TestServer server([](const SeenRequest&, TestServer::Conn& c) {
    c.Respond(200, "Content-Type: application/json; charset=utf-8\r\nSet-Cookie: a=b\r\n",
              R"({"models":[]})");
  });
  support::LogCapture log;
  auto r = exchange(configFor(server.Port()),
                    R"({"method":"GET","service":"ollama","path":"/api/tags?x=1","bodyLength":0,)"
                    R"("headers":{"x-api-key":"k","host":"evil","content-length":"99",)"
                    R"("transfer-encoding":"chunked","X-Empty":"","user-agent":"ua/1"}})");
  EXPECT_EQ(r.frame,
            R"({"statusCode":200,"headers":{"Content-Type":"application/json; charset=utf-8"}})");
  EXPECT_EQ(r.body, R"({"models":[]})");
  EXPECT_NE(log.Text().find("[agent] http_request GET http://localhost:" +
                            std::to_string(server.Port()) + "/api/tags?x=1 (bodyLen=0)\n"),
            std::string::npos);
  ASSERT_EQ(server.Requests().size(), 1u);
  const SeenRequest seen = server.Requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/api/tags?x=1");
  EXPECT_TRUE(seen.HasLine("Host: localhost:" + std::to_string(server.Port())));
  EXPECT_TRUE(seen.HasLine("X-Api-Key: k"));
  EXPECT_TRUE(seen.HasLine("X-Empty:"));
  EXPECT_TRUE(seen.HasLine("User-Agent: ua/1"));
  // The agent adds no defaults of its own, and none of the relay's length fields survive.
  for (const char* absent :
       {"Accept", "Expect", "Content-Type", "Content-Length", "Transfer-Encoding"}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(seen.HasField(absent));
  }
}

// Each unserviceable envelope yields exactly one error frame, no body and an "http error" log
// line, and the service is never contacted.
TEST(HTTPProxy, AnswersWhatItCannotServeWithOneErrorFrame) {
  TestServer server([](const SeenRequest&, TestServer::Conn& c) { c.Respond(200, "", "x"); });
  struct Case {
    std::string payload;
    std::string frame;  // exact, or a prefix when it ends in "…"
  };
  const Case cases[] = {
      {"", R"({"error":"bad request envelope: unexpected end of JSON input"})"},
      {R"({"service":"ollama","bodyLength":"5"})",
       R"({"error":"bad request envelope: json: cannot unmarshal string into Go struct field httpRequestPayload.bodyLength of type int64"})"},
      {R"({"service":"Ollama"})", R"({"error":"unknown service: Ollama"})"},
      {"null", R"({"error":"unknown service: "})"},
      {R"({"service":"ollama","path":"http://example.com/"})",
       R"({"error":"build request: path \"http://example.com/\" is not a request target"})"},
      {R"({"service":"ollama","path":"//example.com/x"})",
       R"({"error":"build request: path \"//example.com/x\" names a host"})"},
      {R"({"service":"ollama","path":"api/tags"})",
       R"({"error":"build request: path \"api/tags\" is not a request target"})"},
      {R"({"service":"ollama","path":"/a\r\nHost: x"})",
       R"({"error":"build request: invalid control character in path \"/a\\r\\nHost: x\""})"},
      {R"({"service":"ollama","path":"/a%zz"})",
       R"({"error":"build request: invalid URL escape \"%zz\""})"},
      {R"({"service":"ollama","method":"GE T"})",
       R"({"error":"build request: invalid method \"GE T\""})"},
      {R"({"service":"ollama","headers":{"X-A\r\nB":"v"}})",
       R"({"error":"build request: invalid header field name \"X-A\\r\\nB\""})"},
      {R"({"service":"ollama","headers":{"X-A":"v\r\nX-B: w"}})",
       R"({"error":"build request: invalid header field value for \"X-A\""})"},
      {R"({"service":"down"})", R"({"error":"local request: Get \"http://localhost:…)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    support::LogCapture log;
    // The agent never reads "unread body"; exchange's abort is what releases the writer.
    auto r = exchange(configFor(server.Port()), c.payload, "unread body");
    if (c.frame.ends_with("…")) {
      // "…" is three bytes in UTF-8, so three are cut from both sides before the prefixes are
      // compared.
      EXPECT_EQ(r.frame.substr(0, c.frame.size() - 3), c.frame.substr(0, c.frame.size() - 3));
    } else {
      EXPECT_EQ(r.frame, c.frame);
    }
    EXPECT_EQ(r.body, "");
    EXPECT_NE(log.Text().find("[agent] http error: "), std::string::npos);
  }
  // Even the "down" case reaches nothing, because nothing listens on the free port.
  EXPECT_TRUE(server.Requests().empty());
}

// A positive bodyLength reads exactly that many bytes (5 of "hello world" gives "hello"), or fewer
// if the relay ends first. -1 reads until the relay ends. With 0, POST and PUT send
// "Content-Length: 0", while DELETE and an empty method send no length field.
TEST(HTTPProxy, SendsTheBodyWithAnExactLength) {
  TestServer server([](const SeenRequest&, TestServer::Conn& c) { c.Respond(200, "", "ok"); });
  struct Case {
    std::string method;
    int body_length;
    std::string sent;
    bool close;
    std::string body;
    std::string length_line;  // empty: no Content-Length at all
  };
  const Case cases[] = {
      {"POST", 5, "hello world", false, "hello", "Content-Length: 5"},
      {"POST", 10, "abcd", true, "abcd", "Content-Length: 4"},  // the relay ended early
      {"POST", -1, "until the end", true, "until the end", "Content-Length: 13"},
      {"POST", 0, "", true, "", "Content-Length: 0"},
      {"PUT", 0, "", true, "", "Content-Length: 0"},
      {"DELETE", 0, "", true, "", ""},
      {"", 0, "", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.body_length));
    // The server is shared across cases, so each case checks only the request it added.
    std::size_t before = server.Requests().size();
    auto r = exchange(configFor(server.Port()),
                      R"({"service":"ollama","path":"/api/generate","method":")" + c.method +
                          R"(","bodyLength":)" + std::to_string(c.body_length) + "}",
                      c.sent, c.close);
    EXPECT_EQ(r.frame, R"({"statusCode":200})");
    ASSERT_EQ(server.Requests().size(), before + 1);
    const SeenRequest seen = server.Requests().back();
    // An empty method is sent as GET.
    EXPECT_EQ(seen.method, c.method.empty() ? "GET" : c.method);
    EXPECT_EQ(seen.body, c.body);
    if (c.length_line.empty()) {
      EXPECT_FALSE(seen.HasField("Content-Length"));
    } else {
      EXPECT_TRUE(seen.HasLine(c.length_line));
    }
  }
}

// /old redirects within the same service and is followed, so its reply is /new's 404. The gzip
// bytes come back unchanged, with only Content-Type in the frame, even though Accept-Encoding was
// forwarded.
TEST(HTTPProxy, PassesStatusAndBodyAsTheServiceSentThem) {
  // Fixed raw bytes, with their length given because they contain NULs; they must arrive byte for
  // byte.
  const std::string gzip_bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01\x00\x00\xff\xff", 15);
  TestServer server([&](const SeenRequest& req, TestServer::Conn& c) {
    if (req.target == "/empty") {
      // Written raw: a 204 with no body and no length field.
      c.Write("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    } else if (req.target == "/old") {
      c.Respond(302, "Location: /new\r\n", "moved");
    } else if (req.target == "/new") {
      c.Respond(404, "Content-Type: text/plain\r\n", "not here");
    } else if (req.target == "/gz") {
      c.Respond(200, "Content-Encoding: gzip\r\nContent-Type: application/json\r\n", gzip_bytes);
    }
  });
  struct Case {
    std::string path;
    std::string headers;
    std::string frame;
    std::string body;
  };
  const Case cases[] = {
      {"/empty", "{}", R"({"statusCode":204})", ""},
      {"/old", "{}", R"({"statusCode":404,"headers":{"Content-Type":"text/plain"}})", "not here"},
      {"/gz", R"({"Accept-Encoding":"gzip"})",
       R"({"statusCode":200,"headers":{"Content-Type":"application/json"}})", gzip_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = exchange(configFor(server.Port()), R"({"service":"ollama","path":")" + c.path +
                                                    R"(","headers":)" + c.headers + "}");
    EXPECT_EQ(r.frame, c.frame);
    EXPECT_EQ(r.body, c.body);
  }
}

// The server holds back the last chunk until the test has read the first, so this passes only if
// each chunk is forwarded as soon as it arrives, not after the whole body.
TEST(HTTPProxy, StreamsEachChunkAsItArrives) {
  std::atomic<bool> first_seen{false};
  TestServer server([&](const SeenRequest&, TestServer::Conn& c) {
    c.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n"
        "Transfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n");
    // The last chunk waits until the far side has the first one.
    support::Eventually([&] { return first_seen.load() || server.Stopping(); });
    c.Write("5\r\nlast\n\r\n0\r\n\r\n");
  });
  auto [agent_end, relay_end] = transport::MakePipe();
  auto config = configFor(server.Port());
  std::thread agent([&, agent_end = agent_end] {
    handleHTTPRequest(config, agent_end, R"({"service":"ollama","path":"/api/generate"})");
  });
  (void)relay_end->Close();
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = relay_end->Read(buf);
    if (!n) break;
    out.append(buf, *n);
    // Set while still reading, which is what releases the server's second chunk.
    if (out.ends_with("first\n")) first_seen = true;
  }
  agent.join();
  EXPECT_TRUE(first_seen);
  const std::string head =
      R"({"statusCode":200,"headers":{"Content-Type":"application/x-ndjson"}})";
  // Past the length prefix the body holds only the chunk data; the chunked framing is gone.
  EXPECT_EQ(out.substr(4), head + "first\nlast\n");
}

// Fifty exchanges run at once against one server; each reply echoes its own target, so any crossed
// reply shows.
TEST(HTTPProxy, ServesManyRequestsAtOnce) {
  TestServer server([](const SeenRequest& req, TestServer::Conn& c) {
    c.Respond(200, "Content-Type: text/plain\r\n", req.target);
  });
  constexpr int kRequests = 50;
  std::vector<Reply> replies(kRequests);
  std::vector<std::thread> relays;
  for (int i = 0; i < kRequests; ++i) {
    relays.emplace_back([&, i] {
      replies[i] = exchange(configFor(server.Port()),
                            R"({"service":"ollama","path":"/r/)" + std::to_string(i) + R"("})");
    });
  }
  for (auto& t : relays)
    t.join();
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[i].frame, R"({"statusCode":200,"headers":{"Content-Type":"text/plain"}})");
    EXPECT_EQ(replies[i].body, "/r/" + std::to_string(i));
  }
}

// A byte pattern that a lost, repeated or reordered piece would change.
std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  // A fixed non-zero seed makes the sequence the same on every run; a zero state would stay zero
  // for ever.
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    // The three shift-xor steps of xorshift32; each output byte is the low byte of the new state.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// TMPDIR is pointed at a private directory, a 64 MiB body of unknown length (-1) is uploaded, and
// the directory must be empty afterwards, so any file the agent made there has been removed.
TEST(HTTPProxy, LargeUploadGoesThroughATemporaryFileThatIsGone) {
  // The process id keeps concurrent test processes apart.
  auto dir = std::filesystem::temp_directory_path() / ("vonra-proxy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const char* old = std::getenv("TMPDIR");
  // Copied, because setenv may invalidate the pointer getenv returned.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", dir.c_str(), 1);

  TestServer server([](const SeenRequest& req, TestServer::Conn& c) {
    c.Respond(200, "", std::to_string(req.body.size()));
  });
  // 64 << 20 = 67,108,864 bytes.
  const std::string upload = pattern(64 << 20);
  auto r =
      exchange(configFor(server.Port()),
               R"({"method":"POST","service":"ollama","path":"/upload","bodyLength":-1})", upload);
  EXPECT_EQ(r.body, std::to_string(upload.size()));
  ASSERT_EQ(server.Requests().size(), 1u);
  // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print two 64 MiB strings.
  EXPECT_TRUE(server.Requests()[0].body == upload);
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  std::filesystem::remove_all(dir);
}

// Both a declared 1001 and an unknown length that runs to 1500 bytes exceed max_body of 1000, and
// the request never reaches the service.
TEST(HTTPProxy, RefusesABodyOverTheLimit) {
  TestServer server([](const SeenRequest&, TestServer::Conn& c) { c.Respond(200, "", "ok"); });
  HTTPProxyConfig config = configFor(server.Port());
  config.body_memory_limit = 100;
  config.max_body = 1000;
  for (int length : {1001, -1}) {
    SCOPED_TRACE(length);
    auto r = exchange(
        config,
        R"({"method":"POST","service":"ollama","bodyLength":)" + std::to_string(length) + "}",
        std::string(1500, 'x'));
    EXPECT_EQ(r.frame, R"({"error":"request body: larger than 1000 bytes"})");
  }
  EXPECT_TRUE(server.Requests().empty());
}

// 200 pieces of 1 MiB are checked as they arrive rather than stored whole.
TEST(HTTPProxy, LargeDownloadArrivesWhole) {
  const std::string piece = pattern(1 << 20);
  constexpr int kPieces = 200;
  TestServer server([&](const SeenRequest&, TestServer::Conn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(piece.size() * kPieces) +
            "\r\n\r\n");
    // Stops early if a write fails, so the server thread does not keep writing to a reader that
    // has gone.
    for (int i = 0; i < kPieces && c.Write(piece); ++i) {
    }
  });
  auto [agent_end, relay_end] = transport::MakePipe();
  auto config = configFor(server.Port());
  std::thread agent([&, agent_end = agent_end] {
    handleHTTPRequest(config, agent_end, R"({"service":"ollama","path":"/blob"})");
  });
  (void)relay_end->Close();
  std::string head;
  std::size_t received = 0;
  bool same = true;
  char buf[65536];
  for (;;) {
    auto n = relay_end->Read(buf);
    if (!n) break;
    std::string_view data(buf, *n);
    // 4 + 18 is the length prefix plus the 18 bytes of {"statusCode":200}; everything after that
    // is body.
    if (head.size() < 4 + 18) {  // the frame {"statusCode":200}
      std::size_t take = std::min(data.size(), 4 + 18 - head.size());
      head.append(data.substr(0, take));
      data.remove_prefix(take);
    }
    for (char ch : data) {
      // The server repeats one piece, so byte k of the body must equal piece[k % piece size].
      same = same && ch == piece[received % piece.size()];
      ++received;
    }
  }
  agent.join();
  EXPECT_EQ(head.substr(4), R"({"statusCode":200})");
  EXPECT_EQ(received, piece.size() * kPieces);
  EXPECT_TRUE(same);
}

// Redirects to another host (the second server, a metadata address) are not followed; the 3xx is
// passed back with its body and without Location. A relative Location is followed, and the POST
// body is not resent, so the reply reads "arrived " with nothing after it.
TEST(HTTPProxy, RedirectsAreFollowedOnlyWithinTheService) {
  TestServer elsewhere([](const SeenRequest&, TestServer::Conn& c) { c.Respond(200, "", "leak"); });
  TestServer server([&](const SeenRequest& req, TestServer::Conn& c) {
    if (req.target == "/away") {
      c.Respond(302, "Location: " + elsewhere.URL("/secret") + "\r\n", "moved");
    } else if (req.target == "/away-with-body") {
      c.Respond(307, "Location: " + elsewhere.URL("/secret") + "\r\n", "moved");
    } else if (req.target == "/metadata") {
      c.Respond(302, "Location: http://169.254.169.254/latest/meta-data/\r\n", "moved");
    } else if (req.target == "/here") {
      c.Respond(302, "Location: /there\r\n", "moved");
    } else {
      c.Respond(200, "Content-Type: text/plain\r\n", "arrived " + req.body);
    }
  });
  struct Case {
    std::string payload;
    std::string frame;
    std::string body;
  };
  const Case cases[] = {
      {R"({"service":"ollama","path":"/away"})", R"({"statusCode":302})", "moved"},
      {R"({"service":"ollama","method":"POST","path":"/away-with-body","bodyLength":4})",
       R"({"statusCode":307})", "moved"},
      {R"({"service":"ollama","path":"/metadata"})", R"({"statusCode":302})", "moved"},
      {R"({"service":"ollama","method":"POST","path":"/here","bodyLength":4})",
       R"({"statusCode":200,"headers":{"Content-Type":"text/plain"}})", "arrived "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = exchange(configFor(server.Port()), c.payload, "data");
    EXPECT_EQ(r.frame, c.frame);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// A 101 reply is reported as an error frame, and the bytes that follow it are never forwarded.
TEST(HTTPProxy, InformationalFinalAnswerIsAnErrorReply) {
  TestServer server([](const SeenRequest&, TestServer::Conn& c) {
    c.Write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    // The length of 25 is given because the bytes contain a NUL.
    c.Write(std::string("\x81\x7e\x10\x00 raw websocket bytes", 25));
  });
  support::LogCapture log;
  auto r = exchange(configFor(server.Port()), R"({"service":"ollama","path":"/ws"})");
  EXPECT_EQ(r.frame, R"({"error":"local request: Get \"http://localhost:)" +
                         std::to_string(server.Port()) +
                         R"(/ws\": unexpected 101 response without a final answer"})");
  EXPECT_EQ(r.body, "");
}

// Every standard hop-by-hop field is dropped, along with X-Private, which the relay listed in
// Connection. Other fields are kept in canonical form, so Sec-WebSocket-Key arrives as
// Sec-Websocket-Key.
TEST(HTTPProxy, HopByHopFieldsStayAtTheRelay) {
  TestServer server([](const SeenRequest&, TestServer::Conn& c) { c.Respond(200, "", "ok"); });
  auto r =
      exchange(configFor(server.Port()),
               R"({"service":"ollama","path":"/","headers":{"Connection":"Upgrade, X-Private",)"
               R"("upgrade":"websocket","Keep-Alive":"timeout=5","TE":"trailers","Trailer":"X-T",)"
               R"("Proxy-Authorization":"Basic eDp4","Proxy-Connection":"keep-alive",)"
               R"("X-Private":"p","Sec-WebSocket-Key":"k","X-Kept":"kept"}})");
  EXPECT_EQ(r.body, "ok");
  ASSERT_EQ(server.Requests().size(), 1u);
  const SeenRequest seen = server.Requests()[0];
  EXPECT_TRUE(seen.HasLine("X-Kept: kept"));
  EXPECT_TRUE(seen.HasLine("Sec-Websocket-Key: k"));  // harmless without Upgrade
  for (const char* absent : {"Connection", "Upgrade", "Keep-Alive", "TE", "Trailer",
                             "Proxy-Authorization", "Proxy-Connection", "X-Private"}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(seen.HasField(absent));
  }
}

// A budget of 1000 is shared, and 500 is already taken. A declared 600 is refused at once; an
// unknown length is refused once its reading passes the 500 left; 400 fits; 801 breaks max_body of
// 800.
TEST(HTTPProxy, BodiesHeldAtOnceShareOneBudget) {
  TestServer server([](const SeenRequest& req, TestServer::Conn& c) {
    c.Respond(200, "", std::to_string(req.body.size()));
  });
  HTTPProxyConfig config = configFor(server.Port());
  config.body_memory_limit = 100;
  config.max_body = 800;
  config.budget = std::make_shared<BodyBudget>(1000);
  ASSERT_TRUE(config.budget->Take(500));  // other requests' bodies
  const std::string no_room =
      "{\"error\":\"request body: no room \u2014 request bodies waiting to be sent may take 1000 "
      "bytes in all; try again later\"}";
  auto post = [&](std::int64_t length, std::size_t sent) {
    return exchange(
        config,
        R"({"method":"POST","service":"ollama","bodyLength":)" + std::to_string(length) + "}",
        std::string(sent, 'x'));
  };
  struct Case {
    std::int64_t length;
    std::size_t sent;
    std::string frame;  // the error frame, or empty for success
  };
  const Case cases[] = {
      {600, 600, no_room},  // refused before a byte is read
      {-1, 600, no_room},   // refused while reading
      {400, 400, ""},       // fits beside the others
      {801, 801, R"({"error":"request body: larger than 800 bytes"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    auto r = post(c.length, c.sent);
    if (c.frame.empty()) {
      EXPECT_EQ(r.body, std::to_string(c.sent));
    } else {
      EXPECT_EQ(r.frame, c.frame);
    }
    // Each request gives back what it took, whether it succeeded or failed.
    EXPECT_EQ(config.budget->InUse(), 500u) << "a request keeps no room once it is over";
  }
  config.budget->Give(500);
  // After the other 500 is released, 600 and 700 both fit, and the service has received three
  // bodies: 400, 600 and 700.
  EXPECT_EQ(post(600, 600).body, "600");
  EXPECT_EQ(post(-1, 700).body, "700");
  EXPECT_EQ(config.budget->InUse(), 0u);
  EXPECT_EQ(server.Requests().size(), 3u);
}

// The service never answers. Once the relay aborts the stream, the handler must return within 10
// seconds, end the local connection and log a "local request" error.
TEST(HTTPProxy, AbandonedStreamStopsTheWaitingLocalRequest) {
  std::atomic<bool> connection_ended = false;
  TestServer server([&](const SeenRequest&, TestServer::Conn& c) {
    // Never answers; notices when the agent goes away.
    if (c.WaitForClose(std::chrono::seconds(30))) connection_ended = true;
  });
  support::LogCapture log;
  auto [agent_end, relay_end] = transport::MakePipe();
  auto finished = std::make_shared<Signal>();
  auto config = configFor(server.Port());
  std::thread agent([&, agent_end = agent_end] {
    handleHTTPRequest(config, agent_end, R"({"service":"ollama","path":"/never"})");
    finished->Fire();
  });
  (void)relay_end->Close();
  // The abort has to come while the handler is waiting on the service, so the test first waits for
  // the request to arrive.
  ASSERT_TRUE(support::Eventually([&] { return !server.Requests().empty(); }));
  relay_end->Abort();  // the relay resets the stream, or its connection drops
  EXPECT_TRUE(finished->WaitFor(std::chrono::seconds(10)));
  agent.join();
  EXPECT_TRUE(support::Eventually([&] { return connection_ended.load(); }));
  EXPECT_NE(log.Text().find("[agent] http error: local request: "), std::string::npos);
}

// A newline in the service name is JSON-escaped in the frame and quoted in the log, so it cannot
// start a forged log line. The unused free port serves because the name is unknown anyway.
TEST(HTTPProxy, LogQuotesTheServiceNameTheRelaySent) {
  support::LogCapture log;
  auto r =
      exchange(configFor(support::FreePort()), R"({"service":"x\n2026/01/01 00:00:00 forged"})");
  EXPECT_EQ(r.frame, R"({"error":"unknown service: x\n2026/01/01 00:00:00 forged"})");
  EXPECT_NE(
      log.Text().find(R"([agent] http error: unknown service: "x\n2026/01/01 00:00:00 forged")"
                      "\n"),
      std::string::npos)
      << log.Text();
}

}  // namespace
}  // namespace vonra::agent
