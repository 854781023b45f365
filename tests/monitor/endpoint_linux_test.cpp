#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>

#include "monitor/endpoint.h"
#include "support/free_port.h"
#include "support/other_user.h"
#include "support/temp_home.h"
#include "transport/tcp.h"

namespace vonra::monitor {
namespace {

namespace fs = std::filesystem;

Answer echoTarget(std::string_view target) {
  if (target != "/status") return {.status = 404, .content_type = "text/plain", .body = "no\n"};
  return {.status = 200, .content_type = "application/json", .body = "{\"state\":\"connected\"}\n"};
}

class Endpoint : public ::testing::Test {
 protected:
  support::TempHome home_;
};

TEST_F(Endpoint, AnswersItsOwnerInTheRuntimeFolder) {
  auto address = EndpointAddress(/*create=*/true);
  ASSERT_TRUE(address) << address.error().Message();
  EXPECT_EQ(*address, (home_.RuntimeDir() / "vonraio" / "status.sock").string());
  auto server = ServeLocal(*address, echoTarget);
  ASSERT_TRUE(server) << server.error().Message();

  struct stat st {};
  ASSERT_EQ(::stat(address->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((home_.RuntimeDir() / "vonraio").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto body = Fetch(*address, "/status");
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "{\"state\":\"connected\"}\n");
  auto missing = Fetch(*address, "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "the agent answered HTTP/1.1 404 Not Found");
}

TEST_F(Endpoint, NothingListeningIsNoAgent) {
  for (bool folder_made : {false, true}) {
    SCOPED_TRACE(folder_made ? "folder made" : "no folder");
    auto address = EndpointAddress(folder_made);
    if (!folder_made) {
      ASSERT_FALSE(address);
      EXPECT_TRUE(address.error().Is(kNoAgent));
      continue;
    }
    ASSERT_TRUE(address);
    auto body = Fetch(*address, "/status");
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().Is(kNoAgent)) << body.error().Message();
  }
}

// An agent that crashed left its socket file; the next one (which holds the
// lock) replaces it.
TEST_F(Endpoint, ReplacesASocketLeftBehind) {
  auto address = EndpointAddress(true);
  ASSERT_TRUE(address);
  {
    auto first = ServeLocal(*address, echoTarget);
    ASSERT_TRUE(first);
  }
  // A listener closed without removing its file, as a crash leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, address->c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(*address));

  auto second = ServeLocal(*address, echoTarget);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(Fetch(*address, "/status"));
}

// Without a usable runtime folder the socket goes into a folder of ours in
// /tmp, which must be a real folder, ours and closed to others.
TEST_F(Endpoint, TmpFolderMustBeOursAndNoLink) {
  home_.Unset("XDG_RUNTIME_DIR");
  const fs::path dir = "/tmp/vonraio-" + std::to_string(::geteuid());
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(dir));
  if (existed) GTEST_SKIP() << dir << " is in use on this machine";
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  auto made = EndpointAddress(true);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, (dir / "status.sock").string());

  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto open_to_group = EndpointAddress(true);
  ASSERT_FALSE(open_to_group);
  EXPECT_NE(open_to_group.error().Message().find("not a folder of this user's"), std::string::npos);

  fs::remove_all(dir);
  const fs::path elsewhere = home_.Root() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  fs::create_directory_symlink(elsewhere, dir);
  auto link = EndpointAddress(true);
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().Message().find("not a folder of this user's"), std::string::npos);
}

// Another user meets the socket file's mode first; a connection that gets
// past it (a socket opened to all, as the second case makes it) is still
// refused by its peer's uid.
TEST_F(Endpoint, RefusesAnotherUser) {
  if (!support::OtherUserConnection::Possible()) GTEST_SKIP() << "needs root";
  // Folders nobody may pass through, for the open socket of the second case.
  const fs::path open_dir = home_.Root() / "open";
  fs::create_directory(open_dir);
  for (const fs::path& p : {home_.Root(), open_dir}) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  }
  auto private_address = EndpointAddress(true);
  ASSERT_TRUE(private_address);
  const struct {
    const char* name;
    std::string path;
    bool open_to_all;
    support::OtherUserConnection::Outcome want;
  } cases[] = {
      {"owner-only socket", *private_address, false, support::OtherUserConnection::kConnectFailed},
      {"socket open to all", (open_dir / "status.sock").string(), true,
       support::OtherUserConnection::kEndedWithoutData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = ServeLocal(c.path, echoTarget);
    ASSERT_TRUE(server) << server.error().Message();
    if (c.open_to_all) fs::permissions(c.path, fs::perms::all);
    support::OtherUserConnection stranger(c.path, "GET /status HTTP/1.1\r\n\r\n");
    EXPECT_EQ(stranger.Wait(), c.want);
    // The owner is still served.
    EXPECT_TRUE(Fetch(c.path, "/status"));
  }
}

TEST(MetricsListener, ServesOnLoopbackOnly) {
  for (const char* refused : {"0.0.0.0:9464", "192.168.1.2:9464", "localhost:9464", "[::]:1"}) {
    SCOPED_TRACE(refused);
    auto server = ServeMetricsTCP(refused, echoTarget);
    ASSERT_FALSE(server);
    EXPECT_NE(server.error().Message().find("not a loopback address"), std::string::npos)
        << server.error().Message();
  }
  const std::uint16_t port = support::FreePort();
  auto server = ServeMetricsTCP(fmt::format("127.0.0.1:{}", port), [](std::string_view target) {
    return Answer{.status = 200, .content_type = "text/plain", .body = std::string(target)};
  });
  ASSERT_TRUE(server) << server.error().Message();
  // Any local user reaches a TCP port: the status document is not there.
  for (const auto& [target, want] :
       {std::pair{"/metrics", "HTTP/1.1 200 OK"}, std::pair{"/status", "HTTP/1.1 404 Not Found"}}) {
    SCOPED_TRACE(target);
    auto conn = transport::DialTCP("127.0.0.1", std::to_string(port), std::chrono::seconds(10));
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_TRUE((*conn)->Write(fmt::format("GET {} HTTP/1.1\r\n\r\n", target)));
    std::string answer;
    std::array<char, 4096> buf{};
    while (auto n = (*conn)->Read(buf))
      answer.append(buf.data(), *n);
    EXPECT_TRUE(answer.starts_with(want)) << answer;
  }
}

}  // namespace
}  // namespace vonra::monitor
