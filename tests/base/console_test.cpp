#include "base/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/file_text.h"
#include "support/system.h"
#include "support/temp_home.h"

// Windows' C runtime opens files in text mode unless told otherwise.
#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace vonra {
namespace {

TEST(Console, LinesAndFormattedTextGoToTheirStreamsAsWritten) {
  support::TempHome scratch;
  const std::string out_path = (scratch.Root() / "out").string();
  const std::string err_path = (scratch.Root() / "err").string();
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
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

  EXPECT_EQ(support::ReadText(out_path),
            "\u2713  Started.\nvonra up \u2014 connecting to relay.example.com:7443\nno break");
  EXPECT_EQ(support::ReadText(err_path), "Error: not logged in\nttfs_tunnel_ms=12 ttfs_ms=34\n");
}

TEST(Console, WriteWholeWritesEverythingEvenWhenTheReaderIsSlow) {
  // A pipe accepts 64 KiB at a time: a larger text takes several writes,
  // all of which must land.
  int fds[2];
  ASSERT_TRUE(support::MakePipe(fds));
  const std::string text(1 << 20, 'y');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    int n;
    while ((n = static_cast<int>(::read(fds[0], buf, sizeof buf))) > 0)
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
