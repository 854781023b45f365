// Every command of the built `vonra-devstack` that takes --state refuses a
// state folder other users could read or fill, before it reads or writes
// anything there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/temp_home.h"

namespace vonra {
namespace {

namespace fs = std::filesystem;

TEST(DevstackCommands, RefuseAStateFolderOpenToOthers) {
  support::TempHome env;
  const fs::path dir = env.Root() / "shared";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace);
  // What another user may have left there for `ctl` to trust.
  std::ofstream(dir / "ports.json") << R"({"admin": {"url": "https://127.0.0.1:1"}})";
  std::ofstream(dir / "admin.token") << "planted\n";

  const std::string message = "vonra-devstack: state folder " + dir.string() +
                              " is open to other users (mode 0755) \u2014 use a folder of your "
                              "own with mode 0700, e.g. chmod 700 " +
                              dir.string() + "\n";
  const std::vector<std::vector<std::string>> commands = {
      {"serve", "--state", dir.string(), "--relay-listen", "127.0.0.1:0", "--wss-listen",
       "127.0.0.1:0"},
      {"token", "--state", dir.string()},
      {"ctl", "--state", dir.string(), "status"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    auto r = support::RunProgram(
        VONRA_TEST_BIN_DIR "/vonra-devstack", args,
        {.env = {}, .input = "", .dir = {}, .timeout = std::chrono::seconds(10)});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message);
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"admin.token", "ports.json"}));
}

}  // namespace
}  // namespace vonra
