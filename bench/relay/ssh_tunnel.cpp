/*
 * Builds a private OpenSSH port forward for the benchmark. Keys, an sshd configuration and logs go
 * into a scratch folder. Start checks for the three programs, makes the keys, then starts sshd on
 * a free loopback port and waits for it, then starts an ssh client forwarding another free
 * loopback port to the service and waits for that. Each failure carries both children's logs. Once
 * the forward is up, it records sshd and its descendants, so the server side can be measured as
 * one group. Cipher and Diagnostics read the children's error output.
 */
#include "ssh_tunnel.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace vonra::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// These are fixed install paths: Start fails if any is absent and does not search PATH.
constexpr const char* kServer = "/usr/sbin/sshd";
constexpr const char* kClient = "/usr/bin/ssh";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

// Binds port 0 on loopback so the kernel picks a port, reads that port back and closes the socket
// before returning it. Returns 0 on any failure, which Start treats as an error.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// True when a TCP connect to the loopback port succeeds; each probe opens and closes a real
// connection. This is the readiness check for both children.
bool accepts(std::uint16_t port) {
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

// The processes whose parent is `pid`, and theirs, and so on.
std::vector<pid_t> descendants(pid_t pid) {
  // Takes one snapshot of every process's pid and parent from /proc before walking it.
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      // atoi gives 0 for non-numeric entries such as "self", and those are skipped.
      const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0) continue;
      std::ifstream in("/proc/" + std::to_string(p) + "/stat");
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // The command name in parentheses may itself contain spaces or ')', so parsing starts after
      // the last ')'. The next two fields are the state and the parent pid. A process that ended
      // meanwhile has an empty stat and is skipped.
      const std::size_t paren = text.rfind(')');
      if (paren == std::string::npos) continue;
      std::istringstream fields(text.substr(paren + 2));
      std::string state;
      pid_t parent = 0;
      fields >> state >> parent;
      all.emplace_back(p, parent);
    }
    ::closedir(proc);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {pid};
  // Depth-first walk: each child found is added to the output and then searched for children of
  // its own.
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    for (const auto& [p, parent] : all) {
      if (parent == at) {
        out.push_back(p);
        todo.push_back(p);
      }
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<SSHTunnel>> SSHTunnel::Start(const fs::path& dir,
                                                    std::uint16_t service_port) {
  for (const char* program : {kServer, kClient, kKeygen}) {
    if (!fs::exists(program)) {
      return Fail(Errorf("{} is not installed (openssh-server, openssh-client)", program));
    }
  }
  std::unique_ptr<SSHTunnel> t(new SSHTunnel());
  t->dir_ = dir;
  fs::create_directories(dir / "home");
  // As root, sshd wants its privilege-separation folder.
  if (::geteuid() == 0) fs::create_directories("/run/sshd");
  for (const char* key : {"client_key", "host_key"}) {
    // -N "" gives keys without a passphrase, which the client needs because BatchMode=yes stops it
    // from prompting.
    auto made = RunToEnd(
        kKeygen, {"-q", "-t", "ed25519", "-N", "", "-C", "vonra-bench", "-f", (dir / key).string()},
        {}, dir / (std::string("keygen-") + key), 30s);
    if (!made) return Fail(made.error());
  }
  // The client's public key becomes the only authorized key, replacing any file left in the same
  // folder.
  fs::copy_file(dir / "client_key.pub", dir / "authorized_keys",
                fs::copy_options::overwrite_existing);

  // The server: keys under a scratch folder fail its ownership checks
  // (StrictModes); no PAM, no passwords.
  const std::uint16_t port = freePort();
  if (port == 0) return Fail(Error("no free loopback port for sshd"));
  std::ofstream(dir / "sshd_config")
      << "ListenAddress 127.0.0.1\n"
      << "Port " << port << "\n"
      << "HostKey " << (dir / "host_key").string() << "\n"
      << "PidFile " << (dir / "sshd.pid").string() << "\n"
      << "AuthorizedKeysFile " << (dir / "authorized_keys").string() << "\n"
      << "PubkeyAuthentication yes\n"
      << "PasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\n"
      << "UsePAM no\n"
      << "StrictModes no\n"
      << "PermitRootLogin prohibit-password\n"
      << "AllowTcpForwarding yes\n";
  // -D keeps sshd in the foreground as a child, and -e sends its log to stderr, which Diagnostics
  // reads back.
  auto server =
      Child::Start(kServer, {"-D", "-e", "-f", (dir / "sshd_config").string()}, {}, dir / "sshd");
  if (!server) return Fail(server.error());
  t->server_ = std::move(*server);
  // Waits until the port accepts or sshd has exited. The second accepts check tells the two apart,
  // so an early exit fails with the logs instead of counting as started.
  if (!Eventually([&] { return accepts(port) || t->server_->Wait(0ms).has_value(); }, 10s) ||
      !accepts(port)) {
    return Fail(Error("sshd did not start:\n" + t->Diagnostics()));
  }

  // The client: the forward, and nothing else (-N).
  t->local_port_ = freePort();
  if (t->local_port_ == 0) return Fail(Error("no free loopback port for ssh -L"));
  const char* user = std::getenv("USER");
  // -v makes the client log the negotiated cipher, which Cipher parses. ExitOnForwardFailure makes
  // ssh exit if the -L bind fails, which ends the wait below early. With USER unset or empty, the
  // login falls back to root.
  auto client = Child::Start(
      kClient, {"-N",       "-v",
                "-L",       fmt::format("127.0.0.1:{}:127.0.0.1:{}", t->local_port_, service_port),
                "-p",       std::to_string(port),
                "-i",       (dir / "client_key").string(),
                "-o",       "IdentitiesOnly=yes",
                "-o",       "BatchMode=yes",
                "-o",       "StrictHostKeyChecking=no",
                "-o",       "UserKnownHostsFile=" + (dir / "known_hosts").string(),
                "-o",       "ExitOnForwardFailure=yes",
                "-l",       user != nullptr && *user != '\0' ? user : "root",
                "127.0.0.1"},
      {}, dir / "ssh");
  if (!client) return Fail(client.error());
  t->client_ = std::move(*client);
  if (!Eventually([&] { return accepts(t->local_port_) || t->client_->Wait(0ms).has_value(); },
                  20s) ||
      !accepts(t->local_port_)) {
    return Fail(Error("ssh -L did not come up:\n" + t->Diagnostics()));
  }
  // The processes that serve the tunnel's connection; those of the probes
  // of the port above end within moments.
  std::this_thread::sleep_for(500ms);
  // The list is taken once, so sshd processes started after this point are not in it.
  t->server_pids_ = {t->server_->Pid()};
  for (pid_t p : descendants(t->server_->Pid()))
    t->server_pids_.push_back(p);
  return t;
}

SSHTunnel::~SSHTunnel() {
  client_.reset();  // its connection's sshd processes end with it
  server_.reset();
}

std::string SSHTunnel::Cipher() const {
  // Matches the client's debug line and returns "?" when there is no client or the line never
  // appeared.
  static const std::regex cipher(R"(kex: server->client cipher: (\S+))");
  std::smatch m;
  const std::string log = client_ ? client_->Errors() : std::string();
  return std::regex_search(log, m, cipher) ? m[1].str() : std::string("?");
}

std::string SSHTunnel::Diagnostics() const {
  auto tail = [](const std::string& text) {
    // Keeps the last 3000 bytes of each log and marks the cut with an ellipsis.
    return text.size() <= 3000 ? text : "…" + text.substr(text.size() - 3000);
  };
  std::string out;
  if (server_) out += "--- sshd:\n" + tail(server_->Errors());
  if (client_) out += "--- ssh:\n" + tail(client_->Errors());
  return out;
}

}  // namespace vonra::bench
