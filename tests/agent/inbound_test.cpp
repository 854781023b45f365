#include "agent/inbound.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "agent/pipe_relay.h"
#include "support/http_test_server.h"
#include "support/output_capture.h"
#include "support/poll.h"
#include "support/thread_limit.h"
#include "wire/messages.h"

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
      // The relay's type is quoted, so that it cannot forge log lines.
      {frame(R"({"type":"HTTP_REQUEST"})"), "", "[agent] unknown inbound type: \"HTTP_REQUEST\"\n"},
      {frame(R"({"payload":{}})"), "", "[agent] unknown inbound type: \"\"\n"},
      {frame(R"({"type":"x\n2026/01/01 00:00:00 [agent] forged"})"), "",
       "[agent] unknown inbound type: \"x\\n2026/01/01 00:00:00 [agent] forged\"\n"},
      {"", "", "[agent] inbound read: EOF\n"},
      {std::string("\x00\x10\x00\x01", 4), "", "[agent] inbound read: message too large\n"},
      {frame("not json"), "",
       "[agent] inbound read: invalid character 'o' in literal null (expecting 'u')\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    support::LogCapture log;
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
  ASSERT_TRUE(wire::WriteMsg(*slow, wire::MakeEnvelope(wire::kTypeHTTPRequest, nullptr)));
  auto quick = conn.OpenTowardsAgent();
  ASSERT_TRUE(wire::WriteMsg(*quick, wire::MakeEnvelope(wire::kTypeBatchCommand, nullptr)));
  EXPECT_EQ(readToEnd(*quick), "batch:null");
  batch_done.Fire();
  EXPECT_EQ(readToEnd(*slow), "slow http");
  ASSERT_TRUE(conn.Close());
  accept.join();
}

// A relay connection whose streams are handed out from a list; after the
// last one, AcceptStream fails as a dropped connection's does. No threads.
class ListedStreams final : public transport::DeviceConn {
 public:
  explicit ListedStreams(std::vector<std::shared_ptr<transport::Stream>> streams)
      : streams_(std::move(streams)) {}
  Result<std::shared_ptr<transport::Stream>> AcceptStream(const Context&) override {
    if (next_ == streams_.size()) return Fail(Error("connection closed"));
    return streams_[next_++];
  }
  Result<void> Close() override { return Ok(); }
  Signal& Done() override { return done_; }
  Result<std::shared_ptr<transport::Stream>> OpenStreamSync(const Context&) override {
    return Fail(Error("not here"));
  }

 private:
  std::vector<std::shared_ptr<transport::Stream>> streams_;
  std::size_t next_ = 0;
  Signal done_;
};

TEST(Inbound, StreamsBeyondTheBoundAreResetAndNothingStartsForThem) {
  constexpr int kBound = 4;
  std::atomic<int> running = 0;
  Signal release;
  InboundHandlers handlers = Echoing();
  handlers.http_request = [&](const std::shared_ptr<transport::Stream>& s, std::string_view) {
    ++running;
    release.Wait();
    (void)s->Write("served");
    --running;
  };
  support::LogCapture log;
  testing::PipeRelay conn([](transport::PipeEnd&) {});
  std::thread accept([&] { (void)acceptInbound(conn, handlers, kBound); });

  std::vector<std::shared_ptr<transport::PipeEnd>> streams;
  for (int i = 0; i < kBound + 6; ++i) {
    streams.push_back(conn.OpenTowardsAgent());
    ASSERT_TRUE(
        wire::WriteMsg(*streams.back(), wire::MakeEnvelope(wire::kTypeHTTPRequest, nullptr)));
  }
  ASSERT_TRUE(support::Eventually([&] { return running == kBound; }));
  // The streams past the bound were reset without a task: nothing comes
  // back on them but the reset.
  for (int i = kBound; i < kBound + 6; ++i) {
    SCOPED_TRACE(i);
    char buf[16];
    auto n = streams[i]->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), "pipe aborted");
  }
  EXPECT_EQ(running, kBound);

  release.Fire();
  for (int i = 0; i < kBound; ++i)
    EXPECT_EQ(readToEnd(*streams[i]), "served");
  // Once the tasks have ended, the next stream is served again.
  bool served = support::Eventually([&] {
    auto next = conn.OpenTowardsAgent();
    return wire::WriteMsg(*next, wire::MakeEnvelope(wire::kTypeBatchCommand, nullptr)) &&
           readToEnd(*next) == "batch:null";
  });
  EXPECT_TRUE(served);
  ASSERT_TRUE(conn.Close());
  accept.join();
  const std::string text = log.Text();
  EXPECT_NE(text.find("[agent] 4 inbound streams in service \u2014 resetting new ones until one "
                      "ends\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("inbound stream(s) were reset while at the limit\n"), std::string::npos)
      << text;
}

TEST(Inbound, ATaskTheSystemRefusesFailsOnlyItsStream) {
  if (!support::kCanLimitThreads)
    GTEST_SKIP() << "sanitizers cannot run with a limited address space";
  // Prepared before the limit: the streams, and a log file to read back.
  auto [agent_a, relay_a] = transport::MakePipe();
  auto [agent_b, relay_b] = transport::MakePipe();
  ListedStreams conn({agent_a, agent_b});
  std::FILE* log_file = std::tmpfile();
  ASSERT_NE(log_file, nullptr);
  const int status = support::RunWhereNoThreadStarts([&, relay_a = relay_a, relay_b = relay_b] {
    SetLogFd(fileno(log_file));
    Error ended = acceptInbound(conn, Echoing());
    if (ended.Message() != "accept inbound: connection closed") return 1;
    char buf[8];
    for (auto* end : {relay_a.get(), relay_b.get()}) {
      auto n = end->Read(buf);
      if (n || n.error().Message() != "pipe aborted") return 2;
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << "the agent did not survive a refused task";
  std::string text(4096, '\0');
  text.resize(::pread(fileno(log_file), text.data(), text.size(), 0));
  std::fclose(log_file);
  EXPECT_NE(text.find("[agent] inbound stream: cannot start a task: "), std::string::npos) << text;
}

}  // namespace
}  // namespace vonra::agent
