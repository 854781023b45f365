#include "status/status.h"

#include <gtest/gtest.h>

#include <thread>

namespace vonra::status {
namespace {

// The record is process-wide and has no reset: what it holds as the program
// starts is taken before any test runs, whichever tests run and in whatever
// order; the other tests set what they read first.
struct AtStart : ::testing::Environment {
  void SetUp() override {
    taken = std::chrono::system_clock::now();
    snapshot = Get();
  }
  static inline Snapshot snapshot;
  static inline std::chrono::system_clock::time_point taken;
};
[[maybe_unused]] const auto* const kAtStart = ::testing::AddGlobalTestEnvironment(new AtStart);

TEST(Status, StartsAsStartingWithNothingElse) {
  const Snapshot& s = AtStart::snapshot;
  EXPECT_EQ(s.State, "starting");
  EXPECT_EQ(s.DeviceID, "");
  EXPECT_EQ(s.Relay, "");
  EXPECT_EQ(s.Transport, "");
  EXPECT_TRUE(s.Services.empty());
  EXPECT_EQ(s.LastError, "");
  EXPECT_LE(s.Since, AtStart::taken);
}

TEST(Status, FollowsAConnectionsLife) {
  SetDisconnected("before");
  SetConnecting("relay.test:7443");
  Snapshot connecting = Get();
  EXPECT_EQ(connecting.State, "connecting");
  EXPECT_EQ(connecting.Relay, "relay.test:7443");

  // A second attempt in a row keeps Since but takes the new relay.
  SetConnecting("other.test:7443");
  Snapshot again = Get();
  EXPECT_EQ(again.Since, connecting.Since);
  EXPECT_EQ(again.Relay, "other.test:7443");

  SetTransport("quic");
  SetConnected("dev-1");
  Snapshot up = Get();
  EXPECT_EQ(up.State, "connected");
  EXPECT_EQ(up.DeviceID, "dev-1");
  EXPECT_EQ(up.Transport, "quic");
  EXPECT_GE(up.Since, again.Since);

  SetDisconnected("heartbeat: EOF\nsecond line");
  Snapshot down = Get();
  EXPECT_EQ(down.State, "disconnected");
  EXPECT_EQ(down.LastError, "heartbeat: EOF\nsecond line");
  EXPECT_EQ(down.Transport, "");
  EXPECT_EQ(down.DeviceID, "dev-1");  // kept after a disconnection

  // The error stays through the next attempt and is cleared by success;
  // the transport is whatever the set-up recorded before registration.
  SetConnecting("relay.test:7443");
  EXPECT_EQ(Get().LastError, "heartbeat: EOF\nsecond line");
  SetTransport("wss");
  SetConnected("dev-1");
  Snapshot back = Get();
  EXPECT_EQ(back.LastError, "");
  EXPECT_EQ(back.Transport, "wss");
}

TEST(Status, ServicesAreCopiedInAndOut) {
  std::vector<std::string> mine = {"ollama", "jupyter"};
  SetServices(mine);
  mine.push_back("comfyui");
  Snapshot s = Get();
  EXPECT_EQ(s.Services, (std::vector<std::string>{"ollama", "jupyter"}));
  s.Services.clear();
  EXPECT_EQ(Get().Services.size(), 2u);
  SetServices({});
  EXPECT_TRUE(Get().Services.empty());
}

TEST(Status, ReadersSeeWholeValuesWhileWritersRun) {
  SetConnecting("a.test:7443");
  SetServices({"x"});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      SetConnecting(i % 2 ? "a.test:7443" : "bb.test:7443");
      SetServices(i % 2 ? std::vector<std::string>{"x"} : std::vector<std::string>{"y", "z"});
      SetDisconnected("e");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Snapshot s = Get();
    EXPECT_TRUE(s.Relay == "a.test:7443" || s.Relay == "bb.test:7443") << s.Relay;
    EXPECT_LE(s.Services.size(), 2u);
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace vonra::status
