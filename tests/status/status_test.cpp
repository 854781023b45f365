#include "status/status.h"

#include <gtest/gtest.h>

#include <thread>

namespace vonra::status {
namespace {

// The record is process-wide: this file's tests run in order in one test
// program, the first one before any setter.
TEST(Status, StartsAsStartingWithNothingElse) {
  const auto before = std::chrono::system_clock::now();
  Snapshot s = Get();
  EXPECT_EQ(s.State, "starting");
  EXPECT_EQ(s.DeviceID, "");
  EXPECT_EQ(s.Relay, "");
  EXPECT_EQ(s.Transport, "");
  EXPECT_TRUE(s.Services.empty());
  EXPECT_EQ(s.LastError, "");
  EXPECT_LE(s.Since, before);
}

TEST(Status, FollowsAConnectionsLife) {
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
    EXPECT_TRUE(s.Relay == "a.test:7443" || s.Relay == "bb.test:7443" || s.Relay.empty() ||
                s.Relay == "relay.test:7443");
    EXPECT_LE(s.Services.size(), 2u);
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace vonra::status
