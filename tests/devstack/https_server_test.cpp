// The devstack's HTTPS services' server (control plane, relay controls): how
// it reads request bodies and answers what it cannot read, over real TLS.
#include "https_server.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "ca.h"
#include "raw_client.h"

namespace vonra::devstack {
namespace {

using testing::Client;

// Echoes what the handler was given: method, target and body.
class EchoServer {
 public:
  EchoServer() {
    auto ca = CertificateAuthority::Create("t");
    if (!ca) throw std::runtime_error(ca.error().Message());
    auto cert = ca->IssueServer("t", {}, {"127.0.0.1"}, std::chrono::hours(1));
    if (!cert) throw std::runtime_error(cert.error().Message());
    auto server =
        HttpsServer::Start("127.0.0.1:0", cert->cert_pem, cert->key_pem, [](const HttpRequest& r) {
          return HttpResponse{200, "text/plain", r.method + " " + r.target + " " + r.body};
        });
    if (!server) throw std::runtime_error(server.error().Message());
    server_ = std::move(*server);
  }
  std::uint16_t Port() const { return server_->Port(); }

 private:
  std::unique_ptr<HttpsServer> server_;
};

// `text` without the Date field of each answer's head, which the server must
// send (false when one lacks it); the time itself is the clock's.
bool dropDates(std::string& text) {
  std::size_t heads = 0;
  for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos;
       at = text.find("HTTP/1.1 ", at + 1)) {
    ++heads;
  }
  std::size_t dates = 0;
  for (std::size_t at = text.find("\r\nDate: "); at != std::string::npos;
       at = text.find("\r\nDate: ", at)) {
    text.erase(at + 2, text.find("\r\n", at + 2) - at);
    ++dates;
  }
  return dates == heads;
}

std::string answer(int status, std::string_view reason, std::string_view type,
                   std::string_view body, bool close) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}\r\n{}", status,
                     reason, type, body.size(), close ? "Connection: close\r\n" : "", body);
}

TEST(HttpsServer, ReadsRequestBodiesAndRefusesWhatItCannotRead) {
  ::signal(SIGPIPE, SIG_IGN);
  EchoServer server;
  const std::string big(std::size_t{1} << 20 | 1, 'x');
  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the whole exchange, up to the server's close
  };
  const Case cases[] = {
      {"no body", "GET /v1/x?a=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       answer(200, "OK", "text/plain", "GET /v1/x?a=1 ", true)},
      {"Content-Length body",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       answer(200, "OK", "text/plain", "POST /p hello", true)},
      {"chunked body with a trailer",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3\r\nhel\r\n2;ext=1\r\nlo\r\n0\r\nX-Sum: 1\r\n\r\n",
       answer(200, "OK", "text/plain", "POST /p hello", true)},
      {"two requests kept alive",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       answer(200, "OK", "text/plain", "GET /a ", false) +
           answer(200, "OK", "text/plain", "GET /b ", true)},
      {"body too large",
       "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n",
       answer(413, "Content Too Large", "application/json", R"({"error":"request body too large"})",
              true)},
      {"chunked and a length",
       "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       answer(400, "Bad Request", "application/json",
              R"({"error":"unsupported request body framing"})", true)},
      {"bad chunk size", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       answer(400, "Bad Request", "application/json", R"({"error":"malformed chunked body"})",
              true)},
      {"body cut short", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf",
       answer(400, "Bad Request", "application/json", R"({"error":"request body cut short"})",
              true)},
      {"not a request", "hello there\r\n\r\n",
       answer(400, "Bad Request", "application/json", R"({"error":"malformed request"})", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.Port(), /*tls=*/true);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(c.request));
    if (std::string_view(c.name) == "body cut short") client.ShutdownWrite();
    std::string got = client.ReadAll();
    EXPECT_TRUE(dropDates(got)) << got;
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(client.Ended());
  }
}

}  // namespace
}  // namespace vonra::devstack
