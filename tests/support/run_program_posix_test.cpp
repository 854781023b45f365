// The runner the end-to-end tests rely on: a fault here would hide faults
// of the programs, so it is checked against the shell.
#include <gtest/gtest.h>

#include "support/run_program.h"

namespace vonra::support {
namespace {

TEST(RunProgram, KeepsStreamsApartAndPassesInputAndEnvironment) {
  ProgramOptions options;
  options.env = {{"RUN_PROGRAM_SET", "yes"}, {"HOME", std::nullopt}};
  options.input = "line from stdin\n";
  ProgramResult r =
      RunProgram("/bin/sh",
                 {"-c",
                  "read l; echo \"out:$l\"; echo \"err:$RUN_PROGRAM_SET:${HOME-unset}\" >&2;"
                  " exit 7"},
                 options);
  EXPECT_EQ(r.start_error, "");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "out:line from stdin\n");
  EXPECT_EQ(r.err, "err:yes:unset\n");
}

TEST(RunProgram, KillsAProgramThatOutlivesItsTimeOut) {
  ProgramOptions options;
  options.timeout = std::chrono::milliseconds(200);
  ProgramResult r = RunProgram("/bin/sh", {"-c", "echo started; exec sleep 30"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.out, "started\n");
}

TEST(RunProgram, ReportsAProgramThatCannotStart) {
  ProgramResult r = RunProgram("/nonexistent/program", {});
  EXPECT_NE(r.start_error, "");
}

}  // namespace
}  // namespace vonra::support
