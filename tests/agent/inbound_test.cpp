#include "agent/inbound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/pipe_relay.h"
#include "support/http_test_server.h"
#include "support/output_capture.h"
#include "support/poll.h"
#include "support/system.h"
#include "support/thread_limit.h"
#include "wire/messages.h"

namespace vonra::agent {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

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

// HTTP handlers that hold their answer until the test releases it, by the
// payload the request came with, and note the order they started in.
class HeldRequests {
 public:
  InboundHandlers Handlers() {
    InboundHandlers handlers = Echoing();
    handlers.http_request = [this](const std::shared_ptr<transport::Stream>& s,
                                   std::string_view payload) {
      Signal* release = nullptr;
      {
        std::lock_guard lock(mu_);
        started_.emplace_back(payload);
        release = &releases_[std::string(payload)];
      }
      release->Wait();
      (void)s->Write("served " + std::string(payload));
    };
    return handlers;
  }
  void Release(const std::string& payload) {
    std::lock_guard lock(mu_);
    releases_[payload].Fire();
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> started_;
  std::map<std::string, Signal> releases_;
};

std::shared_ptr<transport::PipeEnd> openHTTP(testing::PipeRelay& conn, int n) {
  auto s = conn.OpenTowardsAgent();
  EXPECT_TRUE(wire::WriteMsg(*s, wire::MakeEnvelope(wire::kTypeHTTPRequest, json::Value(n))));
  return s;
}

// Every HTTP slot busy (a model server working through a queue): batch
// commands and SSH sessions are still served at once, and further HTTP
// requests wait, starting in the order they came as slots free.
TEST(Inbound, ControlStreamsAreServedWhileHTTPSlotsAreFullAndHTTPWaitsInOrder) {
  HeldRequests held;
  support::LogCapture log;
  testing::PipeRelay conn([](transport::PipeEnd&) {});
  // The accepting task reads every first frame itself: streams are taken
  // in the order they came.
  const InboundLimits limits{
      .http_streams = 2, .queued_http_streams = 8, .control_streams = 1, .first_frame_reads = 0};
  std::thread accept([&] { (void)acceptInbound(conn, held.Handlers(), limits); });

  std::vector<std::shared_ptr<transport::PipeEnd>> http;
  for (int i = 1; i <= 5; ++i)
    http.push_back(openHTTP(conn, i));
  ASSERT_TRUE(support::Eventually([&] { return held.Started().size() == 2; }));

  for (std::string_view type :
       {wire::kTypeBatchCommand, wire::kTypeSSHRequest, wire::kTypeBatchCommand}) {
    SCOPED_TRACE(type);
    auto control = conn.OpenTowardsAgent();
    ASSERT_TRUE(wire::WriteMsg(*control, wire::MakeEnvelope(type, nullptr)));
    EXPECT_EQ(readToEnd(*control), type == wire::kTypeSSHRequest ? "ssh:" : "batch:null");
  }

  // Each slot that frees takes the request that has waited longest.
  const std::vector<std::string> first_two = held.Started();
  EXPECT_EQ(std::set<std::string>(first_two.begin(), first_two.end()),
            (std::set<std::string>{"1", "2"}));
  held.Release(first_two[0]);
  ASSERT_TRUE(support::Eventually([&] { return held.Started().size() == 3; }));
  EXPECT_EQ(held.Started()[2], "3");
  held.Release(first_two[1]);
  ASSERT_TRUE(support::Eventually([&] { return held.Started().size() == 4; }));
  EXPECT_EQ(held.Started()[3], "4");
  for (int i = 1; i <= 5; ++i)
    held.Release(std::to_string(i));
  for (int i = 1; i <= 5; ++i)
    EXPECT_EQ(readToEnd(*http[i - 1]), "served " + std::to_string(i));

  ASSERT_TRUE(conn.Close());
  accept.join();
  EXPECT_THAT(log.Text(),
              HasSubstr("[agent] 2 HTTP requests in service \u2014 queueing new ones\n"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("reset")));
}

// A relay that floods the agent: streams beyond the slots and the queue are
// reset without a task, those queued are served in time, and the threads
// the flood leaves stay within the bounds.
TEST(Inbound, StreamsBeyondTheQueueAreResetWithBoundedThreads) {
  HeldRequests held;
  support::LogCapture log;
  testing::PipeRelay conn([](transport::PipeEnd&) {});
  const InboundLimits limits{.http_streams = 2, .queued_http_streams = 3, .first_frame_reads = 4};
  const std::size_t threads_before = support::ThreadsOfThisProcess();
  std::thread accept([&] { (void)acceptInbound(conn, held.Handlers(), limits); });

  constexpr int kFlood = 200;
  std::vector<std::shared_ptr<transport::PipeEnd>> streams;
  for (int i = 1; i <= kFlood; ++i)
    streams.push_back(openHTTP(conn, i));
  // The streams past the slots and the queue were reset without a task.
  auto reset = [&] {
    return std::count_if(streams.begin(), streams.end(), [](auto& s) { return s->Abandoned(); });
  };
  ASSERT_TRUE(support::Eventually([&] { return reset() == kFlood - 5; })) << reset();
  EXPECT_EQ(held.Started().size(), 2u);
  // The accepting thread, the tasks serving, the first frames' readers and
  // the pool's idle tasks, whatever the size of the flood.
  const std::size_t most = 1 + limits.http_streams + limits.first_frame_reads + 1 + 16;
  EXPECT_LE(support::ThreadsOfThisProcess(), threads_before + most);

  for (int i = 1; i <= kFlood; ++i)
    held.Release(std::to_string(i));
  int served = 0;
  for (int i = 0; i < kFlood; ++i) {
    if (streams[i]->Abandoned()) continue;
    EXPECT_EQ(readToEnd(*streams[i]), "served " + std::to_string(i + 1));
    ++served;
  }
  EXPECT_EQ(served, 5);
  // Once there is room again, the next stream is served.
  auto next = openHTTP(conn, 1);
  EXPECT_EQ(readToEnd(*next), "served 1");
  ASSERT_TRUE(conn.Close());
  accept.join();
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("[agent] 3 HTTP requests waiting \u2014 resetting new ones until one "
                              "is served\n"));
  EXPECT_THAT(text, HasSubstr("[agent] 195 inbound stream(s) were reset while at the limit\n"));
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
