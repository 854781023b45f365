// vonrad's command line, read as Go's flag package reads it.
#include "daemon/command_line.h"

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "daemon/explain.h"

namespace vonra::daemon {
namespace {

const std::string kUsage =
    "Usage of vonrad:\n"
    "  -log-file string\n"
    "    \twrite output to this file\n";

TEST(DaemonCommandLine, TakesTheLogFileInEachSpelling) {
  struct Case {
    std::vector<std::string> args;
    std::string log_file;
  };
  const Case cases[] = {
      {{}, ""},
      {{"--log-file", "/var/a.log"}, "/var/a.log"},
      {{"-log-file", "/var/a.log"}, "/var/a.log"},
      {{"--log-file=/var/a.log"}, "/var/a.log"},
      {{"-log-file=/var/a b.log"}, "/var/a b.log"},
      {{"--log-file=a=b"}, "a=b"},
      {{"--log-file="}, ""},
      {{"--log-file", "-x"}, "-x"},  // a value may look like an option
      {{"--log-file", "a", "--log-file", "b"}, "b"},
      // The options end at the first other argument; the rest is ignored.
      {{"--log-file", "a", "extra", "-bogus"}, "a"},
      {{"extra", "--log-file", "a"}, ""},
      {{"--", "--log-file", "a"}, ""},
      {{"-", "--log-file", "a"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed parsed = ParseCommandLine("vonrad", c.args);
    ASSERT_TRUE(parsed.command_line.has_value()) << parsed.message;
    EXPECT_EQ(parsed.command_line->log_file, c.log_file);
    EXPECT_EQ(parsed.message, "");
  }
}

TEST(DaemonCommandLine, RefusesOtherOptionsWithStatus2AndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string complaint;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"--log-file", "a", "--nope"}, "flag provided but not defined: -nope"},
      {{"--log-file"}, "flag needs an argument: -log-file"},
      {{"-log-file"}, "flag needs an argument: -log-file"},
      {{"---log-file=a"}, "bad flag syntax: ---log-file=a"},
      {{"-=a"}, "bad flag syntax: -=a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Parsed parsed = ParseCommandLine("vonrad", c.args);
    EXPECT_FALSE(parsed.command_line.has_value());
    EXPECT_EQ(parsed.exit_status, 2);
    EXPECT_EQ(parsed.message, c.complaint + "\n" + kUsage);
  }
}

TEST(DaemonCommandLine, HelpShowsTheUsageAndSucceeds) {
  for (const char* help : {"-h", "--help", "-help"}) {
    const Parsed parsed = ParseCommandLine("vonrad", {help});
    EXPECT_FALSE(parsed.command_line.has_value());
    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_EQ(parsed.message, kUsage);
  }
}

TEST(DaemonExplanation, NamesTheDashboardAndTheCommands) {
  EXPECT_EQ(explanation(),
            "vonraio runs in the background \u2014 there is no window to open.\n\n"
            "If this machine is already set up, it is connected right now. You can see it at\n" +
                std::string(build::kDashboardURL) +
                "\n\n"
                "To set it up, or to check on it, use vonra next to this file:\n\n"
                "    vonra service status\n"
                "    vonra service install");
}

}  // namespace
}  // namespace vonra::daemon
