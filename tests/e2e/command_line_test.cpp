// The command line of the built `vonra`: what each command line prints, on
// which stream, and how the process ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/file.h"
#include "support/run_program.h"
#include "support/temp_home.h"

namespace vonra {
namespace {

using support::ProgramOptions;
using support::ProgramResult;

ProgramResult runVonra(const std::vector<std::string>& args, ProgramOptions options = {}) {
  // The login defaults come from these; keep the caller's environment out.
  for (const char* name : {"VONRA_CONTROL_URL", "VONRA_RELAY_URL", "VONRA_ORG_ID"}) {
    options.env.try_emplace(name, std::nullopt);
  }
  ProgramResult result = support::RunProgram(VONRA_TEST_BIN_DIR "/vonra", args, options);
  EXPECT_EQ(result.start_error, "");
  EXPECT_FALSE(result.timed_out);
  return result;
}

std::string joined(const std::vector<std::string>& args) {
  std::string line = "vonra";
  for (const std::string& arg : args)
    line += " " + arg;
  return line;
}

// The failure path: the message after "Error: ", then alone; nothing on
// standard output; status 1.
TEST(CommandLine, FailuresPrintTheMessageTwiceOnStandardErrorAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string hint = "";  // the line between the two copies
  };
  const std::vector<Case> cases = {
      {{"ssh"}, "requires at least 1 arg(s), only received 0"},
      {{"ssh", "-l", "ubuntu"}, "requires at least 1 arg(s), only received 0"},
      {{"ssh", "dev", "-l"}, "flag needs an argument: 'l' in -l"},
      {{"up", "--foo"}, "unknown flag: --foo"},
      {{"up", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--version"}, "unknown flag: --version"},
      {{"login", "--url"}, "flag needs an argument: --url"},
      {{"uninstall", "--yes=maybe"},
       "invalid argument \"maybe\" for \"--yes\" flag: want true or false"},
      {{"bogus"}, "unknown command \"bogus\" for \"vonra\"", "Run 'vonra --help' for usage.\n"},
      {{"verson", "--help"},
       "unknown command \"verson\" for \"vonra\"\n\nDid you mean this?\n\tversion\n",
       "Run 'vonra --help' for usage.\n"},
      {{"say \"hi\"\n"},
       "unknown command \"say \\\"hi\\\"\\n\" for \"vonra\"",
       "Run 'vonra --help' for usage.\n"},
      {{"serv"},
       "unknown command \"serv\" for \"vonra\"\n\nDid you mean this?\n\tservice\n",
       "Run 'vonra --help' for usage.\n"},
      // The hidden service commands have no options of their own.
      {{"service", "remove", "--yes"}, "unknown flag: --yes"},
      {{"service", "uninstall", "--purge"}, "unknown flag: --purge"},
      {{"service", "install", "--autostart-only"}, "unknown flag: --autostart-only"},
      {{"service", "--foo"}, "unknown flag: --foo"},
      {{"help", "bogus"}, "unknown help topic \"bogus\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ProgramResult r = runVonra(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + c.hint + c.message + "\n");
  }
}

// Each command line reaches its handler: hidden options, options after
// arguments, arguments after "--" and ignored arguments included. The
// handlers run in an empty home on a machine without a service manager
// (no systemctl on PATH), where each says something of its own.
TEST(CommandLine, AcceptedCommandLinesReachTheirHandler) {
  support::TempHome home;
  ProgramOptions options;
  options.env["PATH"] = (home.Root() / "no-programs").string();
  options.env["XDG_DATA_HOME"] = std::nullopt;
  const std::string not_enrolled =
      "Error: this machine is not enrolled yet \u2014 run 'vonra login --token <key>' first\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // how standard output begins
    std::string err;  // how standard error begins
  };
  const std::vector<Case> cases = {
      {{"install"}, 1, "", not_enrolled},
      {{"install", "--autostart-only"}, 1, "", not_enrolled},
      {{"service", "install"}, 1, "", not_enrolled},
      {{"uninstall", "--yes", "--purge", "--autostart-only", "--program-dir", "/x"},
       0,
       "\u2713  vonraio no longer starts at login.\n",
       ""},
      {{"service", "uninstall"}, 0, "Remove vonraio from this machine? [y/N] Left alone.\n", ""},
      {{"service", "remove"}, 0, "Remove vonraio from this machine? [y/N] Left alone.\n", ""},
      {{"service", "start", "now"}, 1, "", "Error: no systemd user session is reachable"},
      {{"service", "stop"}, 0, "\u2713  Stopped.", ""},
      {{"service", "status"}, 0, "Not set to run in the background.\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ProgramResult r = runVonra(c.args, options);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << r.out;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

// login, up and ssh are built: on a machine that is not enrolled they fail
// with their own first messages, which shows their command lines were accepted.
TEST(CommandLine, LoginUpAndSshReachTheirHandlers) {
  support::TempHome home;
  ProgramOptions options;
  options.env.try_emplace("VONRA_AUTH_TOKEN", std::nullopt);
  const std::string no_token = fmt::format(
      "no enrollment token: pass --token <token> or set VONRA_AUTH_TOKEN.\n"
      "Create one at {}/tokens",
      build::kDashboardURL);
  const std::string not_logged_in = "not logged in \u2014 run: vonra login --org <orgId>";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"login", "--url=https://cp.test", "--name", "box", "extra"}, no_token},
      {{"up"}, not_logged_in},
      {{"up", "extra", "words"}, not_logged_in},
      {{"ssh", "dev", "--", "ls", "-l"}, not_logged_in},
      {{"ssh", "-l", "ubuntu", "gx10", "echo", "ok"}, not_logged_in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ProgramResult r = runVonra(c.args, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + c.message + "\n");
  }
  // With a log file, everything the agent says goes there, its last error too.
  const auto log = home.Home() / "logs" / "agent.log";
  ProgramResult r = runVonra({"up", "extra", "--log-file", log.string(), "words"}, options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(log).value_or(""), "Error: " + not_logged_in + "\n" + not_logged_in + "\n");
}

// update asks the release site first and prints nothing before its answer:
// with the site out of reach (a proxy that refuses), its command line shows
// as accepted by that error alone.
TEST(CommandLine, UpdateAsksTheReleaseSiteFirst) {
  ProgramOptions options;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    options.env[name] = "http://127.0.0.1:1";
  options.env["NO_PROXY"] = std::nullopt;
  options.env["no_proxy"] = std::nullopt;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"update"}, {"update", "--check", "extra"}}) {
    SCOPED_TRACE(joined(args));
    ProgramResult r = runVonra(args, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const std::string base = build::kReleaseBaseURL;
    const std::string start = "reach " + base + ": Get \"" + base + "/latest.txt\": ";
    EXPECT_EQ(r.err.rfind("Error: " + start, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\n" + start), std::string::npos) << r.err;
  }
}

TEST(CommandLine, VersionPrintsTheBuildVersionAndNothingElse) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, {"version", "extra", "words"}}) {
    SCOPED_TRACE(joined(args));
    ProgramResult r = runVonra(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string("vonra agent ") + build::kVersion + "\n");
    EXPECT_EQ(r.err, "");
  }
}

constexpr const char* kRootHelpStart =
    "vonra connects your machine to the vonraio network.\n"
    "\n"
    "  vonra login --token <key>    enroll this machine\n"
    "  vonra install                install it, and keep it connected after a reboot\n"
    "  vonra uninstall              remove it\n"
    "\n"
    "'vonra up' runs the agent in the foreground instead, and stops when you close\n"
    "the window.\n"
    "\n"
    "Usage:\n"
    "  vonra [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Print the shell completion script for bash, zsh or fish\n"
    "  doctor      Check every link to the relay and say what to fix\n"
    "  help        Help about any command\n"
    "  install     Install vonraio on this machine and keep it running\n"
    "  login       Authenticate this machine with vonraio\n"
    "  service     Start, stop and inspect the background agent\n"
    "  ssh         SSH into a device via vonraio tunnel\n"
    "  status      Show what the running agent is doing\n"
    "  uninstall   Remove vonraio from this machine\n"
    "  up          Bring this machine online in the vonraio network\n"
    "  update      Check for a newer vonraio and install it\n"
    "  version     Print the agent version\n";

constexpr const char* kServiceHelpStart =
    "The agent runs in the background, registered with your operating system so it\n"
    "comes back after a restart \u2014 no terminal left open.\n"
    "\n"
    "The registration is per-user (Task Scheduler on Windows, a LaunchAgent on\n"
    "macOS, a systemd user unit on Linux). That is deliberate: a machine-wide\n"
    "service runs as another account, which cannot read the device key this machine\n"
    "was enrolled with.\n"
    "\n"
    "Use 'vonra install' to set it up and 'vonra uninstall' to remove it.\n"
    "\n"
    "Usage:\n"
    "  vonra service [command]\n"
    "\n"
    "Available Commands:\n"
    "  start       Start the registered background agent\n"
    "  status      Show whether the agent is set to run in the background\n"
    "  stop        Stop the background agent without unregistering it\n";

// Commands without a handler, -h/--help and `help` print help on standard
// output and succeed; hidden commands and options are not listed.
TEST(CommandLine, HelpGoesToStandardOutputAndSucceeds) {
  struct Case {
    std::vector<std::string> args;
    std::string start;  // how the help begins
    std::vector<std::string> absent = {};
  };
  const std::vector<Case> cases = {
      {{}, kRootHelpStart},
      {{"-h"}, kRootHelpStart},
      {{"help"}, kRootHelpStart},
      {{"--", "bogus"}, kRootHelpStart},
      {{"service"}, kServiceHelpStart, {"install", "uninstall", "remove"}},
      {{"service", "foo"}, kServiceHelpStart},
      {{"help", "service"}, kServiceHelpStart},
      // Help comes before the argument rule.
      {{"ssh", "--help"},
       "Opens a secure tunnel to the device via the vonraio relay and starts an SSH session.\n"
       "The device must be online (vonra up running on it).\n\n"
       "Examples:\n  vonra ssh gx10\n  vonra ssh gx10 -l ubuntu\n  vonra ssh gx10 -- echo ok\n\n"
       "Emits structured TTFS (Time To First Shell) metrics on stderr:\n"
       "  ttfs_tunnel_ms=<n> ttfs_ms=<n> device=<slug> transport=<quic|wss>\n\n"
       "Usage:\n  vonra ssh <device-name-or-id> [-- remote-command...] [flags]\n"},
      {{"install", "-h"},
       "Puts vonraio in its own folder, registers it to start at login, and lists it\n"
       "with your other installed applications so it can be removed the normal way.\n\n"
       "Run 'vonra login --token <key>' first \u2014 a background agent that has nothing to\n"
       "connect with just fails quietly forever.\n\n",
       {"autostart-only"}},
      {{"uninstall", "--help"},
       "Stops the agent, unregisters it, and deletes the program files.\n\n"
       "Your enrollment (the device key in ~/.vonra) is kept, so reinstalling does not\n"
       "need a new key. Pass --purge to delete that too.\n\n",
       {"autostart-only", "program-dir"}},
      {{"version", "--help"}, "Print the agent version\n\nUsage:\n  vonra version [flags]\n"},
      {{"service", "start", "-h"}, "Start the registered background agent\n\n"},
      {{"service", "remove", "--help"},
       "Alias for 'vonra uninstall'\n\nUsage:\n  vonra service uninstall [flags]\n\n"
       "Aliases:\n  uninstall, remove\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ProgramResult r = runVonra(c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, c.start.size()), c.start);
    for (const std::string& word : c.absent) {
      EXPECT_EQ(r.out.find(word, c.start.size()), std::string::npos) << word;
    }
  }
}

TEST(CommandLine, OptionsHelpShowsTypesAndDefaults) {
  ProgramResult r = runVonra({"uninstall", "--help"});
  EXPECT_NE(r.out.find("Flags:\n"
                       "  -h, --help    help for uninstall\n"
                       "      --purge   Also delete this machine's enrollment key\n"
                       "      --yes     Do not ask for confirmation\n"),
            std::string::npos)
      << r.out;
  r = runVonra({"ssh", "--help"});
  EXPECT_NE(r.out.find("  -l, --user string   SSH login name\n"), std::string::npos) << r.out;
}

// The environment gives login's options their defaults, read at start; a
// variable set but empty counts as unset.
TEST(CommandLine, LoginHelpShowsTheEnvironmentDefault) {
  const std::string built_in_url = build::kDefaultControlURL;
  const std::string built_in_relay = build::kDefaultRelayAddress;
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    std::string url, relay, org;  // shown defaults; empty: none shown
  };
  const std::vector<Case> cases = {
      {{}, built_in_url, built_in_relay, ""},
      {{{"VONRA_CONTROL_URL", "https://example.test"}}, "https://example.test", built_in_relay, ""},
      {{{"VONRA_CONTROL_URL", ""}, {"VONRA_RELAY_URL", ""}, {"VONRA_ORG_ID", ""}},
       built_in_url,
       built_in_relay,
       ""},
      {{{"VONRA_RELAY_URL", "relay.test:7443"}, {"VONRA_ORG_ID", "org-1"}},
       built_in_url,
       "relay.test:7443",
       "org-1"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.env)
      trace += name + "=" + value.value_or("(unset)") + " ";
    SCOPED_TRACE(trace);
    ProgramOptions options;
    options.env = c.env;
    ProgramResult r = runVonra({"login", "--help"}, options);
    EXPECT_EQ(r.exit_code, 0);
    auto shown = [](const std::string& value) {
      return value.empty() ? std::string("\n") : " (default \"" + value + "\")\n";
    };
    EXPECT_NE(r.out.find("      --url string     Control-plane base URL" + shown(c.url)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("      --relay string   Relay address (QUIC)" + shown(c.relay)),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("      --org string     Organization ID (optional; an enrollment token "
                         "already names it)" +
                         shown(c.org)),
              std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace vonra
