#include "http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/certs.h"
#include "support/http_test_server.h"
#include "support/poll.h"
#include "support/temp_home.h"

namespace vonra::http {
namespace {

using support::Eventually;
using support::SeenRequest;
using support::TestServer;

// Every test starts from an environment without proxies or trust settings of
// the machine's own.
class HttpClient : public ::testing::Test {
 protected:
  HttpClient() { env_.Apply(support::TestNetworkEnv(std::nullopt)); }

  static Request get(const std::string& url) {
    auto r = NewRequest("GET", url);
    EXPECT_TRUE(r) << r.error().Message();
    return *r;
  }

  support::TempHome env_;
};

// /rN redirects to /r(N+1) until N reaches `last`, which answers "done".
TestServer::Handler redirectChain(int last, int status = 302) {
  return [last, status](const SeenRequest& r, TestServer::Conn& c) {
    int n = std::stoi(r.target.substr(2));
    if (n >= last) {
      c.Respond(200, "X-Hop: " + std::to_string(n) + "\r\n", "done " + r.method + " " + r.body);
    } else {
      c.Respond(status, "Location: /r" + std::to_string(n + 1) + "\r\nX-Hop: redirect\r\n", "");
    }
  };
}

TEST_F(HttpClient, FollowsRedirectsWhileTheChainStaysWithinTenRequests) {
  struct Case {
    int redirects;
    bool ok;
  };
  for (Case c : {Case{1, true}, Case{9, true}, Case{10, false}, Case{30, false}}) {
    SCOPED_TRACE(c.redirects);
    TestServer server(redirectChain(c.redirects));
    Client client;
    auto resp = client.Do(get(server.URL("/r0")));
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "done GET ");
      // The head is the last hop's alone.
      EXPECT_EQ(HeaderValue(resp->headers, "x-hop"), std::to_string(c.redirects));
      EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(c.redirects + 1));
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Message(), "Get \"/r10\": stopped after 10 redirects");
      EXPECT_TRUE(resp.error().Is(kTooManyRedirects));
      EXPECT_EQ(server.Requests().size(), 10u);
    }
  }
}

TEST_F(HttpClient, RedirectKeepsOrDropsMethodAndBodyByStatus) {
  struct Case {
    int status;
    std::string want;
  };
  for (const Case& c : {Case{301, "done GET "}, Case{302, "done GET "}, Case{303, "done GET "},
                        Case{307, "done POST {\"a\":1}"}, Case{308, "done POST {\"a\":1}"}}) {
    SCOPED_TRACE(c.status);
    TestServer server(redirectChain(1, c.status));
    Client client;
    auto req = NewRequest("POST", server.URL("/r0"), "{\"a\":1}");
    ASSERT_TRUE(req);
    auto resp = client.Do(*req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, c.want);
  }
}

TEST_F(HttpClient, RedirectIsReturnedWhenNotFollowed) {
  TestServer server(redirectChain(5));
  Client client({.follow_redirects = false});
  auto resp = client.Do(get(server.URL("/r0")));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(HeaderValue(resp->headers, "Location"), "/r1");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(HttpClient, LocalRedirectsOnlyStayWithTheServiceWhenAsked) {
  // The service on 127.0.0.1:P; another loopback address on the same port;
  // another port; each answers who it is.
  auto answer = [](std::string who) {
    return [who](const SeenRequest& r, TestServer::Conn& c) {
      c.Respond(200, "", who + " " + r.method + " " + r.body);
    };
  };
  TestServer other_port(answer("other-port"));
  std::string location;
  int status = 302;
  TestServer service([&](const SeenRequest& r, TestServer::Conn& c) {
    if (r.target == "/start") {
      c.Respond(status, "Location: " + location + "\r\n", "moved");
    } else {
      c.Respond(200, "", "service " + r.method + " " + r.body);
    }
  });
  TestServer same_port_other_host(answer("loopback-alias"),
                                  {.address = "127.0.0.2", .port = service.Port()});
  const std::string port = std::to_string(service.Port());
  struct Case {
    std::string location;
    int status;
    std::string body;  // what the client ends with
  };
  const Case cases[] = {
      {"/next", 302, "service GET "},
      {"http://localhost:" + port + "/next", 302, "service GET "},
      {"http://127.0.0.2:" + port + "/next", 307, "loopback-alias POST up"},
      // Anything else comes back as it is, not followed.
      {other_port.URL("/next"), 302, "moved"},
      {other_port.URL("/next"), 307, "moved"},
      {"https://127.0.0.1:" + port + "/next", 302, "moved"},
      {"http://169.254.169.254/latest/meta-data/", 302, "moved"},
      {"http://example.com:" + port + "/", 302, "moved"},
  };
  Client client({.redirects_stay_local = true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    location = c.location;
    status = c.status;
    auto req = NewRequest("POST", service.URL("/start"), "up");
    ASSERT_TRUE(req);
    auto resp = client.Do(*req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, c.body);
    if (c.body == "moved") {
      EXPECT_EQ(resp->status, c.status);
    }
  }
  EXPECT_TRUE(other_port.Requests().empty());
}

TEST_F(HttpClient, InterimAnswerWithoutAFinalOneIsAnError) {
  // 101 and then bytes of another protocol; an interim answer and nothing
  // more; an interim answer before the final one is passed over.
  struct Case {
    std::string answer;
    std::string error;  // empty: success with body "ok"
  };
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
       "\x81\x05hello raw frames",
       "unexpected 101 response without a final answer"},
      {"HTTP/1.1 102 Processing\r\n\r\n", "unexpected 102 response without a final answer"},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TestServer server([&](const SeenRequest&, TestServer::Conn& conn) { conn.Write(c.answer); });
    Client client;
    bool head_seen = false;
    std::string body;
    auto done = client.Stream(
        get(server.URL("/ws")),
        [&](const ResponseHead& head) -> Result<void> {
          head_seen = true;
          EXPECT_EQ(head.status, 200);
          return Ok();
        },
        [&](std::string_view chunk) -> Result<void> {
          EXPECT_TRUE(head_seen) << "a body byte before the head";
          body.append(chunk);
          return Ok();
        });
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().Message();
      EXPECT_EQ(body, "ok");
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Message(), "Get \"" + server.URL("/ws") + "\": " + c.error);
      EXPECT_FALSE(head_seen);
      EXPECT_EQ(body, "");
    }
  }
}

TEST_F(HttpClient, CredentialsStayWithTheHostTheyWereMeantFor) {
  // The second server sits on another port, so it is another host.
  TestServer other([](const SeenRequest&, TestServer::Conn& c) { c.Respond(200, "", "ok"); });
  std::string target = other.URL("/elsewhere");
  TestServer first([&](const SeenRequest& r, TestServer::Conn& c) {
    if (r.target == "/start") c.Respond(302, "Location: /same\r\n", "");
    if (r.target == "/same") c.Respond(302, "Location: " + target + "\r\n", "");
  });
  Client client;
  Request req = get(first.URL("/start"));
  req.headers = {{"Authorization", "Bearer secret"}, {"X-Keep", "1"}};
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto has = [](const SeenRequest& r, std::string_view line) {
    return std::find(r.header_lines.begin(), r.header_lines.end(), line) != r.header_lines.end();
  };
  ASSERT_EQ(first.Requests().size(), 2u);
  EXPECT_TRUE(has(first.Requests()[1], "Authorization: Bearer secret"));
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(has(other.Requests()[0], "Authorization: Bearer secret"));
  EXPECT_TRUE(has(other.Requests()[0], "X-Keep: 1"));
}

TEST_F(HttpClient, SendsExactlyTheCallersHeaders) {
  TestServer server([](const SeenRequest&, TestServer::Conn& c) { c.Respond(201, "", ""); });
  Client client;
  // Large enough that libcurl would otherwise ask for 100-continue.
  std::string body(2 * 1024 * 1024, 'x');
  auto req = NewRequest("POST", server.URL("/v1/devices/enroll"), body);
  ASSERT_TRUE(req);
  req->headers = {{"Authorization", "Bearer t"}, {"X-Empty", ""}};
  auto resp = client.Do(*req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  ASSERT_EQ(server.Requests().size(), 1u);
  const SeenRequest seen = server.Requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/devices/enroll");
  std::vector<std::string> want = {"Host: 127.0.0.1:" + std::to_string(server.Port()),
                                   "Authorization: Bearer t",
                                   "X-Empty:", "Content-Length: " + std::to_string(body.size())};
  EXPECT_EQ(seen.header_lines, want);
  EXPECT_EQ(seen.body.size(), body.size());
}

TEST_F(HttpClient, RefusesHeaderFieldsThatWouldSplitTheRequest) {
  TestServer server([](const SeenRequest&, TestServer::Conn& c) { c.Respond(200, "", ""); });
  Client client;
  for (Header bad : {Header{"X-A", "1\r\nX-Injected: 2"}, Header{"Bad Name", "1"}}) {
    SCOPED_TRACE(bad.name);
    Request req = get(server.URL("/"));
    req.headers = {bad};
    EXPECT_FALSE(client.Do(req));
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpClient, StreamsTheBodyAsItArrives) {
  std::atomic<bool> first_seen{false};
  TestServer server([&](const SeenRequest&, TestServer::Conn& c) {
    c.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    // The rest is sent only once the client has handed the first piece on.
    Eventually([&] { return first_seen.load() || server.Stopping(); });
    c.Write("4\r\nlast\r\n0\r\n\r\n");
  });
  Client client;
  std::vector<std::string> events;
  auto done = client.Stream(
      get(server.URL("/stream")),
      [&](const ResponseHead& head) -> Result<void> {
        events.push_back("head " + std::to_string(head.status) + " " +
                         std::string(HeaderValue(head.headers, "content-type")));
        return Ok();
      },
      [&](std::string_view chunk) -> Result<void> {
        events.emplace_back(chunk);
        first_seen = true;
        return Ok();
      });
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 text/event-stream", "first", "last"}));
}

TEST_F(HttpClient, HandlerErrorStopsTheExchangeAndIsReturned) {
  TestServer server([](const SeenRequest&, TestServer::Conn& c) { c.Respond(200, "", "body"); });
  Client client;
  auto done = client.Stream(
      get(server.URL("/")), [](const ResponseHead&) -> Result<void> { return Ok(); },
      [](std::string_view) -> Result<void> { return Fail(Error("relay stream closed")); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "relay stream closed");
}

TEST_F(HttpClient, StreamsARequestBodyOfKnownLength) {
  TestServer server([](const SeenRequest& r, TestServer::Conn& c) {
    c.Respond(200, "", std::to_string(r.body.size()) + " " + r.body.substr(0, 3));
  });
  Client client;
  const std::size_t total = 300000;
  std::size_t produced = 0;
  Request req = get(server.URL("/upload"));
  req.method = "PUT";
  req.body_length = total;
  req.body_reader = [&](char* buf, std::size_t size) -> Result<std::size_t> {
    std::size_t n = std::min<std::size_t>({size, 1000, total - produced});
    std::fill_n(buf, n, 'a');
    produced += n;
    return n;
  };
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "300000 aaa");
  EXPECT_EQ(server.Requests()[0].method, "PUT");
}

TEST_F(HttpClient, ReadsTheWholeBodyOnlyUpToTheLimit) {
  TestServer server(
      [](const SeenRequest&, TestServer::Conn& c) { c.Respond(200, "", "0123456789"); });
  Client client;
  EXPECT_TRUE(client.Do(get(server.URL("/")), 10));
  auto resp = client.Do(get(server.URL("/")), 4);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().Message().find("larger than 4 bytes"), std::string::npos);
}

TEST_F(HttpClient, ProxyFromTheEnvironmentButNeverForLoopback) {
  TestServer proxy([](const SeenRequest& r, TestServer::Conn& c) {
    c.Respond(200, "", "via proxy " + r.target);
  });
  TestServer direct([](const SeenRequest&, TestServer::Conn& c) { c.Respond(200, "", "direct"); });
  env_.Set("HTTP_PROXY", proxy.URL(""));
  Client client;

  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto resp = client.Do(get("http://" + host + ":" + std::to_string(direct.Port()) + "/x"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, "direct");
  }
  EXPECT_TRUE(proxy.Requests().empty());

  auto resp = client.Do(get("http://vonra-test.invalid/x"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "via proxy http://vonra-test.invalid/x");

  // Hosts listed in NO_PROXY go direct (and here fail to resolve).
  env_.Set("NO_PROXY", "vonra-test.invalid");
  EXPECT_FALSE(client.Do(get("http://vonra-test.invalid/x")));

  // A client told not to use the environment's proxy never does.
  env_.Unset("NO_PROXY");
  Client no_proxy({.proxy_from_environment = false});
  EXPECT_FALSE(no_proxy.Do(get("http://vonra-test.invalid/x")));
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(HttpClient, ProxyVariablesFollowCurlsOrderAndCarryCredentials) {
  TestServer lower(
      [](const SeenRequest& r, TestServer::Conn& c) { c.Respond(200, "", "lower " + r.target); });
  TestServer upper(
      [](const SeenRequest& r, TestServer::Conn& c) { c.Respond(200, "", "upper " + r.target); });
  const std::string lower_address = lower.URL("").substr(std::string("http://").size());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string body;
  };
  const Case cases[] = {
      {"the lower-case name first",
       {{"http_proxy", lower.URL("")}, {"HTTP_PROXY", upper.URL("")}},
       "lower http://vonra-test.invalid/x"},
      {"ALL_PROXY when the scheme has none",
       {{"ALL_PROXY", upper.URL("")}},
       "upper http://vonra-test.invalid/x"},
      {"all_proxy before ALL_PROXY",
       {{"all_proxy", lower.URL("")}, {"ALL_PROXY", upper.URL("")}},
       "lower http://vonra-test.invalid/x"},
      {"credentials in the URL",
       {{"http_proxy", "http://alice:s%40fe@" + lower_address}},
       "lower http://vonra-test.invalid/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
      env_.Unset(name);
    for (const auto& [name, value] : c.env)
      env_.Set(name, value);
    Client client;
    auto resp = client.Do(get("http://vonra-test.invalid/x"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, c.body);
  }
  // "alice:s@fe", percent-decoded from the URL, as Basic credentials.
  ASSERT_FALSE(lower.Requests().empty());
  EXPECT_TRUE(lower.Requests().back().HasLine("Proxy-Authorization: Basic YWxpY2U6c0BmZQ=="));

  // A proxy URL that does not parse fails the request, naming the variable.
  env_.Set("http_proxy", "http://alice:secret@proxy:99999");
  auto resp = Client().Do(get("http://vonra-test.invalid/x"));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "Get \"http://vonra-test.invalid/x\": http_proxy: bad port");
}

TEST_F(HttpClient, TimeoutBoundsTheWholeExchange) {
  TestServer server([&](const SeenRequest&, TestServer::Conn&) {
    Eventually([&] { return server.Stopping(); }, std::chrono::seconds(60));
  });
  Client client({.timeout = std::chrono::milliseconds(300)});
  auto resp = client.Do(get(server.URL("/slow")));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kTimeout));
  EXPECT_TRUE(resp.error().Message().starts_with("Get \"" + server.URL("/slow") + "\": "))
      << resp.error().Message();
}

TEST_F(HttpClient, StopTokenCancelsAWaitingRequest) {
  TestServer server([&](const SeenRequest&, TestServer::Conn&) {
    Eventually([&] { return server.Stopping(); }, std::chrono::seconds(60));
  });
  Client client;
  std::stop_source stop;
  Request req = get(server.URL("/slow"));
  req.stop = stop.get_token();
  std::thread canceller([&] {
    Eventually([&] { return !server.Requests().empty(); });
    stop.request_stop();
  });
  auto resp = client.Do(req);
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kCanceled));
}

TEST_F(HttpClient, StopIfCancelsAWaitingRequest) {
  TestServer server([&](const SeenRequest&, TestServer::Conn&) {
    Eventually([&] { return server.Stopping(); }, std::chrono::seconds(60));
  });
  Client client;
  std::atomic<bool> gone = false;
  Request req = get(server.URL("/slow"));
  req.stop_if = [&] { return gone.load(); };
  std::thread canceller([&] {
    Eventually([&] { return !server.Requests().empty(); });
    gone = true;
  });
  auto resp = client.Do(req);
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kCanceled));
}

TEST_F(HttpClient, ErrorsNameTheOperationAndTheAddress) {
  // A port that was just free: nothing listens there.
  std::string url;
  {
    TestServer gone([](const SeenRequest&, TestServer::Conn&) {});
    url = gone.URL("/v1/devices/enroll");
  }
  Client client;
  auto req = NewRequest("POST", url, "{}");
  ASSERT_TRUE(req);
  auto resp = client.Do(*req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Message().starts_with("Post \"" + url + "\": "))
      << resp.error().Message();

  for (std::string bad : {"::", "not a url", "ftp://example.com/x", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(NewRequest("GET", bad));
  }
}

class HttpsClient : public HttpClient {
 protected:
  std::string writeFile(const std::string& name, const std::string& text) {
    auto path = env_.Root() / name;
    std::ofstream(path) << text;
    return path.string();
  }
};

TEST_F(HttpsClient, TrustsTheRootsThatSslCertFileNames) {
  auto ca = support::CA::Create("Devstack-like CA");
  auto other = support::CA::Create("Unrelated CA");
  auto cert = ca.Issue({.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}, .server = true});
  TestServer server([](const SeenRequest&, TestServer::Conn& c) { c.Respond(200, "", "secure"); },
                    &cert);
  std::filesystem::create_directories(env_.Root() / "empty-dir");
  env_.Set("SSL_CERT_DIR", (env_.Root() / "empty-dir").string());

  struct Case {
    std::string name;
    std::string variable;
    std::string pem;
    bool ok;
  };
  for (const Case& c : {Case{"own CA", "SSL_CERT_FILE", ca.PEM(), true},
                        Case{"curl bundle", "CURL_CA_BUNDLE", ca.PEM(), true},
                        Case{"other CA", "SSL_CERT_FILE", other.PEM(), false}}) {
    SCOPED_TRACE(c.name);
    env_.Set(c.variable, writeFile(c.name + ".pem", c.pem));
    Client client;
    auto resp = client.Do(get(server.URL("/")));
    EXPECT_EQ(bool(resp), c.ok) << (resp ? "" : resp.error().Message());
    if (resp) {
      EXPECT_EQ(resp->body, "secure");
    }
    env_.Unset(c.variable);
  }
}

TEST_F(HttpsClient, RedirectsFromHttpsStayOnHttps) {
  auto ca = support::CA::Create("Devstack-like CA");
  auto cert = ca.Issue({.common_name = "127.0.0.1", .ip_addresses = {"127.0.0.1"}, .server = true});
  TestServer plain([](const SeenRequest&, TestServer::Conn& c) { c.Respond(200, "", "planted"); });
  const std::string downgrade = plain.URL("/archive.zip");
  TestServer secure(
      [&](const SeenRequest& r, TestServer::Conn& c) {
        if (r.target == "/down") {
          c.Respond(302, "Location: " + downgrade + "\r\n", "");
        } else if (r.target == "/moved") {
          c.Respond(301, "Location: /here\r\n", "");
        } else {
          c.Respond(200, "", "secure");
        }
      },
      &cert);
  env_.Set("SSL_CERT_FILE", writeFile("ca.pem", ca.PEM()));
  Client client;

  auto down = client.Do(get(secure.URL("/down")));
  ASSERT_FALSE(down) << down->body;
  EXPECT_TRUE(down.error().Is(kInsecureRedirect)) << down.error().Message();

  auto moved = client.Do(get(secure.URL("/moved")));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->body, "secure");
}

TEST(HeaderKey, CanonicalFormLikeOtherPlatforms) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c :
       {Case{"content-type", "Content-Type"}, Case{"x-api-key", "X-Api-Key"},
        Case{"X-API-KEY", "X-Api-Key"}, Case{"www-authenticate", "Www-Authenticate"},
        Case{"content-md5", "Content-Md5"}, Case{"dnt", "Dnt"}, Case{"foo_bar", "Foo_bar"},
        Case{"x--y", "X--Y"}, Case{"-x", "-X"}, Case{"foo bar", "foo bar"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

}  // namespace
}  // namespace vonra::http
