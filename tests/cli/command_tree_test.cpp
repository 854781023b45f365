// What the tree of `vonra` hands to each handler: the parsed options and
// arguments, which the end-to-end tests cannot see.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/build_settings.h"
#include "cli/root.h"
#include "support/temp_home.h"

namespace vonra::cli {
namespace {

std::string list(const std::vector<std::string>& words) {
  std::string out = "[";
  for (const std::string& word : words)
    out += (out.size() > 1 ? " " : "") + word;
  return out + "]";
}

// Handlers that write down how they were called, one line per call.
Handlers recording(std::string& calls) {
  Handlers h;
  auto note = [&calls](std::string line) {
    calls += line + "\n";
    return Ok();
  };
  h.version = [note] { (void)note("version"); };
  h.login = [note](const LoginOptions& o) {
    return note("login url=" + o.url + " relay=" + o.relay + " org=" + o.org + " name=" + o.name +
                " token=" + o.token);
  };
  h.up = [note](const UpOptions& o) { return note("up log-file=" + o.log_file); };
  h.ssh = [note](const SshOptions& o) {
    return note("ssh user=" + o.user + " device=" + o.device + " remote=" + list(o.remote_command));
  };
  h.install = [note](const InstallOptions& o) {
    return note(std::string("install autostart-only=") + (o.autostart_only ? "1" : "0"));
  };
  h.uninstall = [note](const UninstallOptions& o) {
    return note(std::string("uninstall autostart-only=") + (o.autostart_only ? "1" : "0") +
                " yes=" + (o.yes ? "1" : "0") + " purge=" + (o.purge ? "1" : "0") +
                " program-dir=" + o.program_dir);
  };
  h.update = [note](const UpdateOptions& o) {
    return note(std::string("update check=") + (o.check ? "1" : "0") +
                (o.rollback ? " rollback=1" : ""));
  };
  h.doctor = [note](const DoctorOptions& o) {
    return note(std::string("doctor json=") + (o.json ? "1" : "0"));
  };
  h.service_start = [note] { return note("service start"); };
  h.service_stop = [note] { return note("service stop"); };
  h.service_status = [note] { return note("service status"); };
  return h;
}

TEST(CommandTree, HandlersReceiveTheParsedOptionsAndArguments) {
  support::TempHome env;
  for (const char* name : {"VONRA_CONTROL_URL", "VONRA_RELAY_URL", "VONRA_ORG_ID"})
    env.Unset(name);
  const std::string relay = build::kDefaultRelayAddress;
  const std::string login_defaults =
      fmt::format("url={} relay={} org=", build::kDefaultControlURL, relay);
  struct Case {
    std::vector<std::string> args;
    std::string call;
  };
  const std::vector<Case> cases = {
      {{"version", "extra"}, "version"},
      {{"doctor"}, "doctor json=0"},
      {{"doctor", "--json"}, "doctor json=1"},
      // Everything after "--" is an argument, even when it looks like an option.
      {{"ssh", "dev", "--", "ls", "-l"}, "ssh user= device=dev remote=[ls -l]"},
      {{"ssh", "-l", "ubuntu", "gx10"}, "ssh user=ubuntu device=gx10 remote=[]"},
      {{"ssh", "gx10", "-lroot", "echo", "ok"}, "ssh user=root device=gx10 remote=[echo ok]"},
      {{"ssh", "gx10", "--user=a b", "uname", "--", "-a", "--"},
       "ssh user=a b device=gx10 remote=[uname -a --]"},
      {{"ssh", "-l=ops", "--", "-weird-name"}, "ssh user=ops device=-weird-name remote=[]"},
      // A command word after the first argument is an argument too.
      {{"ssh", "box", "version"}, "ssh user= device=box remote=[version]"},
      {{"login", "--token", "abc", "--url=https://cp.test", "--name", "box", "--org", "o1"},
       "login url=https://cp.test relay=" + relay + " org=o1 name=box token=abc"},
      {{"login", "ignored", "--name", "-dash"}, "login " + login_defaults + " name=-dash token="},
      // An option's value that names a command stays a value.
      {{"up", "--log-file", "version"}, "up log-file=version"},
      {{"up", "extra", "--log-file", "/tmp/a.log", "words"}, "up log-file=/tmp/a.log"},
      {{"install", "--autostart-only"}, "install autostart-only=1"},
      {{"uninstall", "--yes", "--purge", "--autostart-only", "--program-dir", "/p"},
       "uninstall autostart-only=1 yes=1 purge=1 program-dir=/p"},
      {{"uninstall", "--yes=false", "--purge=true"},
       "uninstall autostart-only=0 yes=0 purge=1 program-dir="},
      // The hidden service commands run the top-level handlers with defaults.
      {{"service", "install"}, "install autostart-only=0"},
      {{"service", "uninstall"}, "uninstall autostart-only=0 yes=0 purge=0 program-dir="},
      {{"service", "remove", "now"}, "uninstall autostart-only=0 yes=0 purge=0 program-dir="},
      {{"update", "--check"}, "update check=1"},
      {{"update", "--rollback"}, "update check=0 rollback=1"},
      {{"service", "start"}, "service start"},
      {{"service", "stop", "x"}, "service stop"},
      {{"service", "status"}, "service status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(list(c.args));
    std::string calls;
    auto root = NewRootCommand(recording(calls));
    auto ok = cli::Run(*root, c.args);
    EXPECT_TRUE(ok.has_value()) << ok.error().Message();
    EXPECT_EQ(calls, c.call + "\n");
  }
}

TEST(CommandTree, RefusedCommandLinesRunNoHandler) {
  const std::vector<std::vector<std::string>> cases = {
      {"ssh"},
      {"ssh", "-l", "ubuntu"},
      {"service", "remove", "--yes"},
      {"service", "install", "--autostart-only"},
      {"up", "--foo", "x"},
      {"bogus", "up"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(list(args));
    std::string calls;
    auto root = NewRootCommand(recording(calls));
    EXPECT_FALSE(cli::Run(*root, args).has_value());
    EXPECT_EQ(calls, "");
  }
}

}  // namespace
}  // namespace vonra::cli
