// A real OpenSSH server for tests: /usr/sbin/sshd in the foreground as the
// current user, on a free loopback port, with a configuration, a host key
// and an authorized client key of its own in the test's folder. Tests log in
// with ClientKey() as the current user, in a session whose HOME is the
// server's own folder; RestartWithNewHostKey() makes the server look like a
// different machine behind the same address.
//
//   support::SSHD sshd(home.Root() / "sshd");
//   if (!sshd.Unavailable().empty()) GTEST_SKIP() << sshd.Unavailable();
//   ASSERT_TRUE(sshd.Running()) << sshd.Problem();
//   env["VONRA_SSH_ADDR"] = sshd.Address();
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/background_program.h"
#include "support/free_port.h"
#include "support/poll.h"
#include "support/run_program.h"

namespace vonra::support {

class SSHD {
 public:
  static constexpr const char* kServer = "/usr/sbin/sshd";
  static constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

  explicit SSHD(std::filesystem::path dir) : dir_(std::move(dir)) {
    for (const char* program : {kServer, kKeygen}) {
      if (!std::filesystem::exists(program)) {
        unavailable_ = std::string(program) + " is not installed (openssh-server, openssh-client)";
        return;
      }
    }
    std::filesystem::create_directories(dir_ / "home");
    // As root, sshd wants its privilege-separation folder.
    if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
    if (!keygen("client_key") || !keygen("host_key")) return;
    std::filesystem::copy_file(dir_ / "client_key.pub", dir_ / "authorized_keys",
                               std::filesystem::copy_options::overwrite_existing);
    // A port found free can be taken by someone else before sshd binds it.
    for (int attempt = 0; attempt < 3 && !Running(); ++attempt) {
      port_ = FreePort();
      if (port_ == 0) {
        problem_ = "no free loopback port";
        return;
      }
      start();
    }
  }
  SSHD(const SSHD&) = delete;
  SSHD& operator=(const SSHD&) = delete;
  ~SSHD() = default;  // the server is killed with its BackgroundProgram

  // Why sshd cannot run on this machine at all (a reason to skip), or empty.
  const std::string& Unavailable() const { return unavailable_; }
  // Why it did not start, or empty.
  const std::string& Problem() const { return problem_; }
  bool Running() const { return server_ != nullptr && problem_.empty(); }

  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The private key that the server accepts for the current user.
  std::filesystem::path ClientKey() const { return dir_ / "client_key"; }
  // What sshd wrote to its standard error (-e): its log.
  std::string Log() const { return server_ ? server_->Errors() : std::string(); }

  // Stops the server, gives it a fresh host key and starts it again on the
  // same port: to a client that knows the old key, another machine.
  bool RestartWithNewHostKey() {
    server_.reset();
    std::filesystem::remove(dir_ / "host_key");
    std::filesystem::remove(dir_ / "host_key.pub");
    if (!keygen("host_key")) return false;
    start();
    return Running();
  }

 private:
  bool keygen(const std::string& name) {
    auto r = RunProgram(kKeygen, {"-q", "-t", "ed25519", "-N", "", "-C", "vonra-test", "-f",
                                  (dir_ / name).string()});
    if (r.exit_code != 0) problem_ = "ssh-keygen " + name + ": " + r.err + r.start_error;
    return r.exit_code == 0;
  }

  static bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  void start() {
    problem_.clear();
    const auto config = dir_ / "sshd_config";
    // Keys under a temporary folder fail sshd's ownership checks (StrictModes);
    // PAM and password logins have no place in a test. Sessions get a home
    // of their own, so that the account's real shell start-up files neither
    // slow them down nor print into what a test compares.
    std::ofstream(config) << "ListenAddress 127.0.0.1\n"
                          << "Port " << port_ << "\n"
                          << "HostKey " << (dir_ / "host_key").string() << "\n"
                          << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
                          << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
                          << "PubkeyAuthentication yes\n"
                          << "PasswordAuthentication no\n"
                          << "KbdInteractiveAuthentication no\n"
                          << "UsePAM no\n"
                          << "StrictModes no\n"
                          << "PermitRootLogin prohibit-password\n"
                          << "SetEnv HOME=" << (dir_ / "home").string() << "\n"
                          << "LogLevel VERBOSE\n";
    server_ = std::make_unique<BackgroundProgram>(
        kServer, std::vector<std::string>{"-D", "-e", "-f", config.string()}, ProgramOptions{},
        dir_ / "sshd");
    if (!server_->Started()) {
      problem_ = "cannot start sshd: " + server_->StartError();
      return;
    }
    bool ended = false;
    const bool answers = Eventually([&] {
      if (accepts(port_)) return true;
      ended = server_->WaitExit(std::chrono::milliseconds(0)).has_value();
      return ended;
    });
    if (ended) {
      problem_ = "sshd ended: " + server_->Errors();
    } else if (!answers) {
      problem_ = "sshd does not answer on port " + std::to_string(port_) + ": " + Log();
    }
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<BackgroundProgram> server_;
  std::string unavailable_;
  std::string problem_;
};

}  // namespace vonra::support
