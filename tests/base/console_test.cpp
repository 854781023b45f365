#include "base/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vonra {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Console, LinesAndFormattedTextGoToTheirStreamsAsWritten) {
  char out_path[] = "/tmp/vonra-console-out-XXXXXX";
  char err_path[] = "/tmp/vonra-console-err-XXXXXX";
  int out = ::mkstemp(out_path);
  int err = ::mkstemp(err_path);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);

  SetConsoleFds(out, err);
  Outln("\u2713  Started.");
  Outf("vonra up \u2014 connecting to {}\n", "relay.example.com:7443");
  Outf("no break");
  Errln("Error: not logged in");
  Errf("ttfs_tunnel_ms={} ttfs_ms={}\n", 12, 34);
  SetConsoleFds(1, 2);
  ::close(out);
  ::close(err);

  EXPECT_EQ(readFile(out_path),
            "\u2713  Started.\nvonra up \u2014 connecting to relay.example.com:7443\nno break");
  EXPECT_EQ(readFile(err_path), "Error: not logged in\nttfs_tunnel_ms=12 ttfs_ms=34\n");
  ::unlink(out_path);
  ::unlink(err_path);
}

TEST(Console, WriteWholeWritesEverythingEvenWhenTheReaderIsSlow) {
  // A pipe accepts 64 KiB at a time: a larger text takes several writes,
  // all of which must land.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string text(1 << 20, 'y');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
      got.append(buf, static_cast<size_t>(n));
  });
  WriteWhole(fds[1], text);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace vonra
