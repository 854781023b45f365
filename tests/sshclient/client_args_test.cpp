/*
 * Checks that sshClientArgs builds the ssh argument list in one order: port, host-key options,
 * session options, an optional -i and -l, then "--", the host localhost and the remote command
 * words untouched. Two further tests pass the result to the installed /usr/bin/ssh with -G and
 * compare the settings it would use. That way, quoting and option parsing are judged by the real
 * client. Those two tests skip when that program is absent.
 */
#include "sshclient/client_args.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/run_program.h"

namespace vonra::sshclient {
namespace {

// With these inputs the known-hosts path arrives wrapped in double quotes inside its -o value,
// while the alias stays bare.
const std::vector<std::string> kHostKeyOptions = {
    "-o", "StrictHostKeyChecking=accept-new",
    "-o", "UserKnownHostsFile=\"/h/.vonra/known_hosts\"",
    "-o", "HostKeyAlias=dev-abc"};
const std::vector<std::string> kSessionOptions = {"-o", "BatchMode=yes",     "-o", "LogLevel=ERROR",
                                                  "-o", "IdentitiesOnly=yes"};

// Flattens the parts, in order, into one argument list.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(SSHClientArgs, PortOptionsIdentityUserEndOfOptionsHostThenRemoteCommand) {
  const ClientArgs base{.port = 40123,
                        .identity = "",
                        .user = "",
                        .known_hosts = "/h/.vonra/known_hosts",
                        .host_key_alias = "dev-abc",
                        .remote_command = {"echo", "ok"}};
  struct Case {
    std::string name;
    ClientArgs args;
    std::vector<std::string> expected;
  };
  // Each variant changes one field of base. An empty identity or user leaves out -i or -l
  // entirely, as the plain case shows.
  ClientArgs with_user = base;
  with_user.user = "ubuntu";
  ClientArgs with_both = with_user;
  // A path with a space must stay a single argument word.
  with_both.identity = "/keys/id ed25519";
  ClientArgs interactive = base;
  interactive.remote_command = {};
  ClientArgs dashes = base;
  dashes.remote_command = {"ls", "-l", "--", "a b"};
  ClientArgs option_words = base;
  // Words that look like ssh options must still land after "--" and the host.
  option_words.remote_command = {"-oProxyCommand=touch /tmp/x", "-p", "22"};
  const std::vector<Case> cases = {
      {"plain", base,
       concat(
           {{"-p", "40123"}, kHostKeyOptions, kSessionOptions, {"--", "localhost", "echo", "ok"}})},
      {"user", with_user,
       concat({{"-p", "40123"},
               kHostKeyOptions,
               kSessionOptions,
               {"-l", "ubuntu", "--", "localhost", "echo", "ok"}})},
      {"identity and user", with_both,
       concat({{"-p", "40123"},
               kHostKeyOptions,
               kSessionOptions,
               {"-i", "/keys/id ed25519", "-l", "ubuntu", "--", "localhost", "echo", "ok"}})},
      {"no remote command", interactive,
       concat({{"-p", "40123"}, kHostKeyOptions, kSessionOptions, {"--", "localhost"}})},
      {"remote command as given", dashes,
       concat({{"-p", "40123"},
               kHostKeyOptions,
               kSessionOptions,
               {"--", "localhost", "ls", "-l", "--", "a b"}})},
      {"remote command words that look like ssh options", option_words,
       concat({{"-p", "40123"},
               kHostKeyOptions,
               kSessionOptions,
               {"--", "localhost", "-oProxyCommand=touch /tmp/x", "-p", "22"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sshClientArgs(c.args), c.expected);
  }
}

// What the installed ssh makes of the arguments: `ssh -G` prints the
// settings it would use, one "name value" line each (a name seen twice has
// its values joined).
std::map<std::string, std::string> systemSSHSettings(std::vector<std::string> args) {
  // -G makes ssh print its resolved settings and exit without connecting. -F /dev/null keeps any
  // user config file from adding settings of its own.
  args.insert(args.begin(), {"-G", "-F", "/dev/null"});
  auto r = support::RunProgram("/usr/bin/ssh", args);
  // EXPECT rather than ASSERT, so the output is still parsed and the caller's checks can report
  // what differs.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> settings;
  // Splits the output on newlines; a last line without one runs to the end of the text.
  for (std::size_t at = 0; at < r.out.size();) {
    std::size_t eol = r.out.find('\n', at);
    if (eol == std::string::npos) eol = r.out.size();
    std::string line = r.out.substr(at, eol - at);
    at = eol + 1;
    auto blank = line.find(' ');
    // Keys are taken as printed, up to the first blank; two lines "a x" and "a y" would leave "xy"
    // under "a".
    if (blank != std::string::npos) settings[line.substr(0, blank)] += line.substr(blank + 1);
  }
  return settings;
}

// The known-hosts file and the alias must come back exactly, whatever
// characters the home folder or the device ID hold.
TEST(SSHClientArgs, SystemSSHReadsBackKnownHostsFileAndAliasExactly) {
  if (!std::filesystem::exists("/usr/bin/ssh")) GTEST_SKIP() << "/usr/bin/ssh is not installed";
  struct Case {
    std::string known_hosts;
    std::string alias;  // lower case: ssh folds the alias
  };
  // Each path and alias carries characters that ssh's config reading treats specially: spaces,
  // percent sequences, quotes, backslashes, #, a tab, = and commas.
  const std::vector<Case> cases = {
      {"/home/ann/.vonra/known_hosts", "dev-3f9c1a7e"},
      {"/home/Ann Lee/.vonra/known_hosts", "device one"},
      {"/tmp/100%h %%/.vonra/known_hosts", "%h%%"},
      {"/tmp/q\"uo'te\\d/#x/known_hosts", "a\"b'c\\d#e"},
      {"/tmp/tab\there/known_hosts", "x=y,z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.known_hosts);
    auto settings = systemSSHSettings(sshClientArgs({.port = 2222,
                                                     .identity = "/keys/id",
                                                     .user = "ops",
                                                     .known_hosts = c.known_hosts,
                                                     .host_key_alias = c.alias,
                                                     .remote_command = {"true"}}));
    // The value must match the input byte for byte, not merely parse.
    EXPECT_EQ(settings["userknownhostsfile"], c.known_hosts);
    EXPECT_EQ(settings["hostkeyalias"], c.alias);
    EXPECT_EQ(settings["stricthostkeychecking"], "accept-new");
    EXPECT_EQ(settings["batchmode"], "yes");
    EXPECT_EQ(settings["identitiesonly"], "yes");
    EXPECT_EQ(settings["loglevel"], "ERROR");
    EXPECT_EQ(settings["port"], "2222");
    EXPECT_EQ(settings["user"], "ops");
    EXPECT_EQ(settings["hostname"], "localhost");
  }
}

// ssh reads options after the host too; the remote command's words must
// reach the remote side as words, never become settings of the local client
// (a ProxyCommand or LocalCommand would run a program here).
TEST(SSHClientArgs, SystemSSHTakesNoOptionFromTheRemoteCommand) {
  if (!std::filesystem::exists("/usr/bin/ssh")) GTEST_SKIP() << "/usr/bin/ssh is not installed";
  // The remote command tries to set a ProxyCommand, a LocalCommand with its permission, another
  // port and user, and weaker host-key checking.
  auto settings = systemSSHSettings(sshClientArgs(
      {.port = 2222,
       .identity = "",
       .user = "ops",
       .known_hosts = "/h/.vonra/known_hosts",
       .host_key_alias = "dev-abc",
       .remote_command = {"-oProxyCommand=touch /tmp/vonra-injected", "-oPermitLocalCommand=yes",
                          "-oLocalCommand=touch /tmp/vonra-injected", "-p", "1", "-l", "root",
                          "-oStrictHostKeyChecking=no"}}));
  // If ssh -G prints no proxycommand line, no proxy command was set.
  EXPECT_EQ(settings.count("proxycommand"), 0u) << settings["proxycommand"];
  EXPECT_EQ(settings["permitlocalcommand"], "no");
  EXPECT_EQ(settings.count("localcommand"), 0u) << settings["localcommand"];
  // The words "-p 1", "-l root" and StrictHostKeyChecking=no must leave the port, user and
  // checking mode as sshClientArgs set them.
  EXPECT_EQ(settings["port"], "2222");
  EXPECT_EQ(settings["user"], "ops");
  EXPECT_EQ(settings["stricthostkeychecking"], "accept-new");
  EXPECT_EQ(settings["hostname"], "localhost");
}

}  // namespace
}  // namespace vonra::sshclient
