// The network lab itself: one direction's timing and losses on a clock of
// the test's own, and the UDP and TCP forwarders between real sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "support/net_lab.h"
#include "support/poll.h"
#include "transport/tcp.h"

namespace vonra::support {
namespace {

using namespace std::chrono_literals;

constexpr LabClock::time_point kT0{std::chrono::seconds(1000)};

std::vector<LabClock::duration> dues(LabLink& link, int packets, std::size_t size,
                                     LabClock::time_point at = kT0) {
  std::vector<LabClock::duration> out;
  std::vector<LabClock::time_point> got;
  for (int i = 0; i < packets; ++i) {
    got.clear();
    link.Datagram(at, size, got);
    for (auto t : got)
      out.push_back(t - at);
  }
  return out;
}

TEST(LabLink, DatagramsLeaveAsTheImpairmentSays) {
  struct Case {
    const char* name;
    Impairment impairment;
    int packets;
    std::vector<LabClock::duration> want;  // after each one's arrival, all at kT0
  };
  const Case cases[] = {
      {"clean", {}, 2, {0ms, 0ms}},
      {"delayed", {.delay = 40ms}, 2, {40ms, 40ms}},
      {"all lost", {.loss = 1}, 3, {}},
      {"all doubled", {.duplicate = 1}, 2, {0ms, 0ms, 0ms, 0ms}},
      {"all held back", {.delay = 10ms, .reorder = 1, .reorder_gap = 7ms}, 1, {17ms}},
      // 1000 bytes at 1 MB/s take 1 ms each; a queue of 3000 bytes takes
      // three, the fourth is dropped.
      {"capped", {.rate = 1'000'000, .queue = 3000}, 4, {1ms, 2ms, 3ms}},
      {"capped and delayed", {.delay = 5ms, .rate = 1'000'000}, 2, {6ms, 7ms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabLink link(7);
    link.Set(c.impairment);
    EXPECT_EQ(dues(link, c.packets, 1000), c.want);
  }
}

// Loss, duplicates and jitter are drawn from the seed: the same seed gives
// the same outcome, and the shares come out as asked.
TEST(LabLink, RandomChoicesFollowTheSeed) {
  const Impairment lossy{.loss = 0.3, .jitter = 20ms, .duplicate = 0.1};
  auto run = [&](std::uint64_t seed) {
    LabLink link(seed);
    link.Set(lossy);
    return dues(link, 10'000, 1200);
  };
  const auto first = run(42);
  EXPECT_EQ(first, run(42));
  EXPECT_NE(first, run(43));
  // Kept: 70 % of 10,000, and a tenth of those twice.
  EXPECT_NEAR(static_cast<double>(first.size()), 7700, 300);
  EXPECT_TRUE(
      std::all_of(first.begin(), first.end(), [](auto d) { return d >= 0ms && d <= 20ms; }));
  EXPECT_TRUE(std::any_of(first.begin(), first.end(), [](auto d) { return d > 10ms; }));
}

// A byte stream keeps its order whatever the jitter, and is never lost.
TEST(LabLink, BytesKeepTheirOrder) {
  LabLink link(3);
  link.Set({.loss = 1, .delay = 10ms, .jitter = 50ms, .duplicate = 1});
  LabClock::time_point last{};
  for (int i = 0; i < 1000; ++i) {
    const auto at = kT0 + std::chrono::microseconds(i * 10);
    const auto due = link.Bytes(at, 100);
    EXPECT_GE(due, at + 10ms);
    EXPECT_GE(due, last);
    last = due;
  }
}

// ------------------------------------------------------------------ UDP

// A UDP socket of the test's own on 127.0.0.1; closed with the object.
class UDP {
 public:
  UDP() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~UDP() { ::close(fd_); }
  UDP(const UDP&) = delete;
  UDP& operator=(const UDP&) = delete;

  std::uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  void Connect(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  bool Send(std::string_view data) { return ::send(fd_, data.data(), data.size(), 0) >= 0; }
  // The next datagram within `limit` and the port it came from; the error
  // number when the receive failed, 0 when nothing came.
  struct Got {
    std::string data;
    std::uint16_t from = 0;
    int error = 0;
  };
  Got Receive(std::chrono::milliseconds limit = 20s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return {{}, 0, errno};
    return {std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port), 0};
  }
  // Answers each datagram with itself, from the test's thread.
  bool Echo() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20'000) <= 0) return false;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    last_from_ = ntohs(from.sin_port);
    return ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                    len) == n;
  }
  std::uint16_t LastFrom() const { return last_from_; }

 private:
  int fd_;
  std::uint16_t last_from_ = 0;
};

struct UDPPath {
  UDPPath() {
    auto started = UDPLab::Start(relay.Address(), {.seed = 5});
    if (!started) throw std::runtime_error(started.error().Message());
    lab = std::move(*started);
    agent.Connect(lab->Port());
  }
  // One datagram there and back; what came back.
  UDP::Got RoundTrip(std::string_view data) {
    if (!agent.Send(data) || !relay.Echo()) return {};
    return agent.Receive();
  }

  UDP relay;
  UDP agent;
  std::unique_ptr<UDPLab> lab;
};

TEST(UDPLab, CarriesDatagramsBothWaysAfterTheirDelay) {
  UDPPath path;
  path.lab->Set({.delay = 30ms});
  const auto start = LabClock::now();
  auto got = path.RoundTrip("hello");
  EXPECT_EQ(got.data, "hello");
  EXPECT_EQ(got.from, path.lab->Port());
  EXPECT_GE(LabClock::now() - start, 60ms);  // one delay each way
  // Counted once sent: maybe just after the agent has it.
  EXPECT_TRUE(Eventually([&] {
    const LabCounts c = path.lab->Counts();
    return c.up_passed == 1 && c.down_passed == 1;
  }));

  // One direction alone.
  path.lab->Set({});
  path.lab->Set(LabDirection::kDown, {.loss = 1});
  ASSERT_TRUE(path.agent.Send("lost on the way back"));
  ASSERT_TRUE(path.relay.Echo());
  EXPECT_TRUE(Eventually([&] { return path.lab->Counts().down_dropped == 1; }));
}

TEST(UDPLab, BlackHoleSwallowsEverythingUntilItEnds) {
  UDPPath path;
  path.lab->Set({.delay = 50ms});
  ASSERT_TRUE(path.agent.Send("under way"));
  ASSERT_TRUE(path.relay.Echo());  // its answer is under way when the hole opens
  path.lab->SetBlackHole(true);
  ASSERT_TRUE(path.agent.Send("into the hole"));
  EXPECT_TRUE(Eventually([&] {
    const LabCounts c = path.lab->Counts();
    return c.up_dropped == 1 && c.down_dropped == 1;
  })) << path.lab->Counts().up_dropped
      << " " << path.lab->Counts().down_dropped;

  path.lab->SetBlackHole(false);
  EXPECT_EQ(path.RoundTrip("after").data, "after");
}

// Rejecting closes the lab's port: the system answers the agent's datagram
// with "port unreachable", which its connected socket reports as refused.
TEST(UDPLab, RejectingLetsTheSystemRefuse) {
  UDPPath path;
  ASSERT_TRUE(path.lab->SetReject(true));
  ASSERT_TRUE(path.agent.Send("refused"));
  EXPECT_EQ(path.agent.Receive().error, ECONNREFUSED);

  ASSERT_TRUE(path.lab->SetReject(false));
  EXPECT_EQ(path.RoundTrip("on the same port again").data, "on the same port again");
}

// After a rebinding the relay sees the same agent from a new port, and its
// answers to the new port still reach the agent.
TEST(UDPLab, RebindingChangesThePortTheRelaySees) {
  UDPPath path;
  ASSERT_EQ(path.RoundTrip("before").data, "before");
  const std::uint16_t before = path.relay.LastFrom();
  path.lab->Rebind();
  ASSERT_EQ(path.RoundTrip("after").data, "after");
  EXPECT_NE(path.relay.LastFrom(), before);
  EXPECT_EQ(path.lab->Flows(), 1u);

  // The relay moved: the lab follows.
  UDP moved;
  ASSERT_TRUE(path.lab->SetUpstream(moved.Address()));
  ASSERT_TRUE(path.agent.Send("to the new relay"));
  ASSERT_TRUE(moved.Echo());
  EXPECT_EQ(path.agent.Receive().data, "to the new relay");
}

// ------------------------------------------------------------------ TCP

struct TCPPath {
  TCPPath() {
    auto l = transport::TCPListener::Listen(0);
    if (!l) throw std::runtime_error(l.error().Message());
    relay = std::move(*l);
    auto started = TCPLab::Start("127.0.0.1:" + std::to_string(relay->Port()));
    if (!started) throw std::runtime_error(started.error().Message());
    lab = std::move(*started);
  }
  Result<std::shared_ptr<transport::SocketStream>> Dial() {
    return transport::DialTCP("127.0.0.1", std::to_string(lab->Port()), 10s);
  }

  std::unique_ptr<transport::TCPListener> relay;
  std::unique_ptr<TCPLab> lab;
};

std::string ReadExactly(transport::Stream& s, std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    auto got = s.Read(std::span<char>(buf, std::min(sizeof buf, n - out.size())));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

TEST(TCPLab, CarriesBytesInOrderUnderDelayJitterAndACap) {
  TCPPath path;
  path.lab->Set({.delay = 5ms, .jitter = 5ms, .rate = 20'000'000});
  auto agent = path.Dial();
  ASSERT_TRUE(agent) << agent.error().Message();
  auto relay = path.relay->Accept();
  ASSERT_TRUE(relay) << relay.error().Message();

  const std::string up = Pattern(1 << 20);
  std::thread writer([&] { EXPECT_TRUE((*agent)->Write(up)); });
  EXPECT_EQ(ReadExactly(**relay, up.size()), up);
  writer.join();
  ASSERT_TRUE((*relay)->Write("and back"));
  EXPECT_EQ(ReadExactly(**agent, 8), "and back");

  // An orderly end passes through, each direction on its own.
  ASSERT_TRUE((*agent)->Close());
  char buf[16];
  auto end = (*relay)->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(kEOF)) << end.error().Message();
  EXPECT_EQ(path.lab->Counts().up_passed, up.size());
}

TEST(TCPLab, BlackHoleHoldsTheBytesUntilItEnds) {
  TCPPath path;
  auto agent = path.Dial();
  ASSERT_TRUE(agent);
  auto relay = path.relay->Accept();
  ASSERT_TRUE(relay);
  path.lab->SetBlackHole(true);
  ASSERT_TRUE((*agent)->Write("held"));
  // Nor is a new connection let through to the relay while it lasts.
  auto second = path.Dial();
  ASSERT_TRUE(second);
  EXPECT_EQ(path.lab->Accepted(), 1u);
  EXPECT_EQ(path.lab->Counts().up_passed, 0u);

  path.lab->SetBlackHole(false);
  EXPECT_EQ(ReadExactly(**relay, 4), "held");
  EXPECT_TRUE(path.relay->Accept());
  EXPECT_EQ(path.lab->Accepted(), 2u);
}

TEST(TCPLab, RejectsAndCutsConnections) {
  TCPPath path;
  ASSERT_TRUE(path.lab->SetReject(true));
  auto refused = path.Dial();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("connection refused"));
  ASSERT_TRUE(path.lab->SetReject(false));

  auto agent = path.Dial();
  ASSERT_TRUE(agent) << agent.error().Message();
  auto relay = path.relay->Accept();
  ASSERT_TRUE(relay);
  ASSERT_TRUE(Eventually([&] { return path.lab->Open() == 1; }));
  path.lab->CutAll();
  EXPECT_EQ(path.lab->Open(), 0u);
  char buf[16];
  auto got = (*agent)->Read(buf);
  EXPECT_FALSE(got && *got > 0);
  auto relay_got = (*relay)->Read(buf);
  EXPECT_FALSE(relay_got && *relay_got > 0);
}

}  // namespace
}  // namespace vonra::support
