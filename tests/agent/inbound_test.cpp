#include "agent/inbound.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "agent/pipe_relay.h"
#include "relay/messages.h"

namespace vonra::agent {
namespace {

using std::chrono::seconds;

// Handlers that answer with their own name and the payload they were given.
InboundHandlers Echoing() {
  auto answer = [](std::string name) {
    return [name](const std::shared_ptr<transport::Stream>& s, std::string_view payload) {
      (void)s->Write(name + ":" + std::string(payload));
    };
  };
  return {answer("http"), answer("batch"), answer("ssh")};
}

// Everything the agent writes back on `s` until it closes its direction.
std::string readToEnd(transport::Stream& s) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return out;
    out.append(buf, *n);
  }
}

std::string frame(std::string_view body) {
  std::uint32_t n = body.size();
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(body);
}

TEST(Inbound, DispatchesByTypeAndLogsWhatItCannotServe) {
  struct Case {
    std::string sent;  // raw bytes the relay writes, then it ends its direction
    std::string reply;
    std::string logged;
  };
  const Case cases[] = {
      {frame(R"({"type":"http_request","payload":{"method":"GET"}})"), R"(http:{"method":"GET"})",
       ""},
      {frame(R"({"type":"http_request"})"), "http:", ""},
      {frame(R"({"type":"batch_command","payload":{"operation":"health"}})"),
       R"(batch:{"operation":"health"})", ""},
      {frame(R"({"type":"ssh_request","payload":{"ignored":true}})"), "ssh:", ""},
      {frame(R"({"type":"HTTP_REQUEST"})"), "", "[agent] unknown inbound type: HTTP_REQUEST\n"},
      {frame(R"({"payload":{}})"), "", "[agent] unknown inbound type: \n"},
      {"", "", "[agent] inbound read: EOF\n"},
      {std::string("\x00\x10\x00\x01", 4), "", "[agent] inbound read: message too large\n"},
      {frame("not json"), "",
       "[agent] inbound read: invalid character 'o' in literal null (expecting 'u')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    testing::LogCapture log;
    auto [agent_end, relay_end] = transport::MakePipe();
    ASSERT_TRUE(relay_end->Write(c.sent));
    ASSERT_TRUE(relay_end->Close());
    handleInboundStream(agent_end, Echoing());
    EXPECT_EQ(readToEnd(*relay_end), c.reply);  // ends: the agent closed its direction
    const std::string text = log.Text();
    if (c.logged.empty()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_EQ(text.substr(text.size() < c.logged.size() ? 0 : text.size() - c.logged.size()),
                c.logged);
    }
  }
}

TEST(Inbound, ServesStreamsAtOnceAndEndsWithTheConnection) {
  // The HTTP handler waits until the batch reply has been read: served one
  // after the other, this would never finish.
  Signal batch_done;
  InboundHandlers handlers = Echoing();
  handlers.http_request = [&](const std::shared_ptr<transport::Stream>& s, std::string_view) {
    batch_done.Wait();
    (void)s->Write("slow http");
  };
  testing::PipeRelay conn([](transport::PipeEnd&) {});
  std::thread accept([&] {
    Error e = acceptInbound(conn, handlers);
    EXPECT_EQ(e.Message().rfind("accept inbound: ", 0), 0u) << e.Message();
  });
  auto slow = conn.OpenTowardsAgent();
  ASSERT_TRUE(relay::WriteMsg(*slow, relay::MakeEnvelope(relay::kTypeHTTPRequest, nullptr)));
  auto quick = conn.OpenTowardsAgent();
  ASSERT_TRUE(relay::WriteMsg(*quick, relay::MakeEnvelope(relay::kTypeBatchCommand, nullptr)));
  EXPECT_EQ(readToEnd(*quick), "batch:null");
  batch_done.Fire();
  EXPECT_EQ(readToEnd(*slow), "slow http");
  ASSERT_TRUE(conn.Close());
  accept.join();
}

}  // namespace
}  // namespace vonra::agent
