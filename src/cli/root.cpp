#include "cli/root.h"

#include "base/console.h"
#include "cli/completion.h"
#include "cli/environment.h"
#include "cli/explorer.h"
#include "platform/arguments.h"

namespace vonra::cli {
namespace {

constexpr const char* kRootLong =
    "vonra connects your machine to the vonraio network.\n"
    "\n"
    "  vonra login --token <key>    enroll this machine\n"
    "  vonra install                install it, and keep it connected after a reboot\n"
    "  vonra uninstall              remove it\n"
    "\n"
    "'vonra up' runs the agent in the foreground instead, and stops when you close\n"
    "the window.";

constexpr const char* kLoginLong =
    "Enrolls this machine with the vonraio control plane and receives an\n"
    "mTLS certificate. The private key is stored sealed for this user (DPAPI on\n"
    "Windows; on Linux under a key kept in the Secret Service when one runs,\n"
    "else in a key file; a plain file when VONRA_KEYSTORE=file) and used by\n"
    "'vonra up' to authenticate with the relay.\n"
    "\n"
    "Authentication: pass an enrollment token created in the dashboard, via\n"
    "--token or VONRA_AUTH_TOKEN. This works on headless machines and in\n"
    "containers, where a browser-based login cannot run.";

constexpr const char* kUpLong =
    "Connects to the relay over QUIC+mTLS (with automatic WSS fallback when\n"
    "QUIC is blocked by a firewall), registers this device, and maintains a heartbeat.\n"
    "\n"
    "Runs in the foreground and holds the connection open. To have it start on its\n"
    "own and survive a reboot, use 'vonra service install' instead.";

constexpr const char* kSshLong =
    "Opens a secure tunnel to the device via the vonraio relay and starts an SSH session.\n"
    "The device must be online (vonra up running on it).\n"
    "\n"
    "Examples:\n"
    "  vonra ssh gx10\n"
    "  vonra ssh gx10 -l ubuntu\n"
    "  vonra ssh gx10 -- echo ok\n"
    "\n"
    "Emits structured TTFS (Time To First Shell) metrics on stderr:\n"
    "  ttfs_tunnel_ms=<n> ttfs_ms=<n> device=<slug> transport=<quic|wss>";

constexpr const char* kInstallLong =
    "Puts vonraio in its own folder, registers it to start at login, and lists it\n"
    "with your other installed applications so it can be removed the normal way.\n"
    "\n"
    "Run 'vonra login --token <key>' first \u2014 a background agent that has nothing to\n"
    "connect with just fails quietly forever.";

constexpr const char* kUninstallLong =
    "Stops the agent, unregisters it, and deletes the program files.\n"
    "\n"
    "Your enrollment (the device key in ~/.vonra) is kept, so reinstalling does not\n"
    "need a new key. Pass --purge to delete that too.";

constexpr const char* kUpdateLong =
    "Compares this build against the newest published release and, unless\n"
    "--check is given, downloads and installs it in place.\n"
    "\n"
    "The download is verified against the checksums published with the release\n"
    "before anything is replaced. The replaced programs are kept, and if the new\n"
    "agent does not come online within a minute they are put back; --rollback\n"
    "puts them back by hand.";

constexpr const char* kServiceLong =
    "The agent runs in the background, registered with your operating system so it\n"
    "comes back after a restart \u2014 no terminal left open.\n"
    "\n"
    "The registration is per-user (Task Scheduler on Windows, a LaunchAgent on\n"
    "macOS, a systemd user unit on Linux). That is deliberate: a machine-wide\n"
    "service runs as another account, which cannot read the device key this machine\n"
    "was enrolled with.\n"
    "\n"
    "Use 'vonra install' to set it up and 'vonra uninstall' to remove it.";

constexpr const char* kStatusLong =
    "Asks the agent running for this user (vonra up, or the background agent) what it\n"
    "is doing: whether it is online and how, the services it shares, what went\n"
    "through it and the last error. Exits with status 1 when no agent runs.\n"
    "\n"
    "--json prints everything it knows, counters and timings included; the same\n"
    "answer comes from its socket: curl --unix-socket $XDG_RUNTIME_DIR/vonraio/status.sock\n"
    "http://localhost/status (and /metrics in Prometheus' format).";

constexpr const char* kDoctorLong =
    "Checks each link between this machine and a remote user in turn: the\n"
    "enrollment and its certificate, the control plane (its clock, this version),\n"
    "the relay over QUIC and over WSS, the proxy, the local AI services, the SSH\n"
    "server and the background agent. Each line says what was found and, for a\n"
    "problem, what to do about it.\n"
    "\n"
    "It changes nothing. It exits with status 1 when something needed is broken\n"
    "(warnings do not count).";

std::unique_ptr<Command> newCommand(std::string use, std::string short_text,
                                    std::string long_text = {}) {
  auto command = std::make_unique<Command>();
  command->use = std::move(use);
  command->short_text = std::move(short_text);
  command->long_text = std::move(long_text);
  return command;
}

// Runs `handler` with options that the command's own options write to; the
// command keeps them alive.
template <typename Options, typename Handler>
Command::Handler bind(std::shared_ptr<Options> options, Handler handler) {
  return [options = std::move(options), handler = std::move(handler)](const Args&) {
    return handler(*options);
  };
}

std::unique_ptr<Command> newLogin(const Handlers& handlers) {
  auto command = newCommand("login", "Authenticate this machine with vonraio", kLoginLong);
  auto options = std::make_shared<LoginOptions>(LoginDefaultsFromEnv());
  command->AddStringOption("url", 0, &options->url, "Control-plane base URL");
  command->AddStringOption("relay", 0, &options->relay, "Relay address (QUIC)");
  command->AddStringOption("org", 0, &options->org,
                           "Organization ID (optional; an enrollment token already names it)");
  command->AddStringOption("name", 0, &options->name, "Device name (default: hostname)");
  command->AddStringOption("token", 0, &options->token,
                           "Enrollment token from the dashboard (or set VONRA_AUTH_TOKEN)");
  command->handler = bind(options, handlers.login);
  return command;
}

std::unique_ptr<Command> newUp(const Handlers& handlers) {
  auto command = newCommand("up", "Bring this machine online in the vonraio network", kUpLong);
  auto options = std::make_shared<UpOptions>();
  command->AddStringOption("log-file", 0, &options->log_file,
                           "Also write output to this file (used when running in the background)");
  command->handler = bind(options, handlers.up);
  return command;
}

std::unique_ptr<Command> newSsh(const Handlers& handlers) {
  auto command = newCommand("ssh <device-name-or-id> [-- remote-command...]",
                            "SSH into a device via vonraio tunnel", kSshLong);
  auto options = std::make_shared<SshOptions>();
  command->AddStringOption("user", 'l', &options->user, "SSH login name");
  command->args_rule = MinimumArgs(1);
  command->handler = [options, handler = handlers.ssh](const Args& args) {
    options->device = args.front();
    options->remote_command.assign(args.begin() + 1, args.end());
    return handler(*options);
  };
  return command;
}

std::unique_ptr<Command> newInstall(const Handlers& handlers) {
  auto command =
      newCommand("install", "Install vonraio on this machine and keep it running", kInstallLong);
  auto options = std::make_shared<InstallOptions>();
  command->AddBoolOption(
      "autostart-only", &options->autostart_only,
      "Only register the agent to start at login; leave files and the app entry to the installer",
      /*hidden=*/true);
  command->handler = bind(options, handlers.install);
  return command;
}

std::unique_ptr<Command> newUninstall(const Handlers& handlers) {
  auto command = newCommand("uninstall", "Remove vonraio from this machine", kUninstallLong);
  auto options = std::make_shared<UninstallOptions>();
  command->AddBoolOption(
      "autostart-only", &options->autostart_only,
      "Only deregister the agent; leave files and the app entry to the installer",
      /*hidden=*/true);
  command->AddBoolOption("yes", &options->yes, "Do not ask for confirmation");
  command->AddBoolOption("purge", &options->purge, "Also delete this machine's enrollment key");
  command->AddStringOption(
      "program-dir", 0, &options->program_dir,
      "Folder to delete once the original process has exited (set automatically)",
      /*hidden=*/true);
  command->handler = bind(options, handlers.uninstall);
  return command;
}

std::unique_ptr<Command> newUpdate(const Handlers& handlers) {
  auto command = newCommand("update", "Check for a newer vonraio and install it", kUpdateLong);
  auto options = std::make_shared<UpdateOptions>();
  command->AddBoolOption("check", &options->check, "Only report whether an update is available");
  command->AddBoolOption("rollback", &options->rollback,
                         "Go back to the version the last update replaced");
  command->handler = bind(options, handlers.update);
  return command;
}

std::unique_ptr<Command> newDoctor(const Handlers& handlers) {
  auto command =
      newCommand("doctor", "Check every link to the relay and say what to fix", kDoctorLong);
  auto options = std::make_shared<DoctorOptions>();
  command->AddBoolOption("json", &options->json, "Write the report as JSON, for scripts");
  command->handler = bind(options, handlers.doctor);
  return command;
}

// The group of service commands. Its hidden install and uninstall have no
// options: they run the top-level handlers with every option at its
// default, and an option given to them is refused as unknown.
std::unique_ptr<Command> newService(const Handlers& handlers) {
  auto service =
      newCommand("service", "Start, stop and inspect the background agent", kServiceLong);

  auto install = newCommand("install", "Alias for 'vonra install'");
  install->hidden = true;
  install->handler = [handler = handlers.install](const Args&) {
    return handler(InstallOptions{});
  };
  service->Add(std::move(install));

  auto uninstall = newCommand("uninstall", "Alias for 'vonra uninstall'");
  uninstall->hidden = true;
  uninstall->aliases = {"remove"};
  uninstall->handler = [handler = handlers.uninstall](const Args&) {
    return handler(UninstallOptions{});
  };
  service->Add(std::move(uninstall));

  auto plain = [](std::function<Result<void>()> handler) {
    return [handler = std::move(handler)](const Args&) { return handler(); };
  };
  auto start = newCommand("start", "Start the registered background agent");
  start->handler = plain(handlers.service_start);
  service->Add(std::move(start));
  auto stop = newCommand("stop", "Stop the background agent without unregistering it");
  stop->handler = plain(handlers.service_stop);
  service->Add(std::move(stop));
  auto status = newCommand("status", "Show whether the agent is set to run in the background");
  status->handler = plain(handlers.service_status);
  service->Add(std::move(status));
  return service;
}

std::unique_ptr<Command> newStatus(const Handlers& handlers) {
  auto command = newCommand("status", "Show what the running agent is doing", kStatusLong);
  auto options = std::make_shared<StatusOptions>();
  command->AddBoolOption("json", &options->json, "Print the agent's whole status as JSON");
  command->handler = bind(options, handlers.status);
  return command;
}

}  // namespace

std::unique_ptr<Command> NewRootCommand(const Handlers& handlers) {
  auto root = newCommand(
      "vonra", "vonraio agent \u2014 secure access to your AI machines from anywhere", kRootLong);

  auto version = newCommand("version", "Print the agent version");
  version->handler = [handler = handlers.version](const Args&) -> Result<void> {
    handler();
    return Ok();
  };
  root->Add(std::move(version));
  root->Add(newLogin(handlers));
  root->Add(newUp(handlers));
  root->Add(newSsh(handlers));
  root->Add(newInstall(handlers));
  root->Add(newUninstall(handlers));
  root->Add(newUpdate(handlers));
  root->Add(newService(handlers));
  root->Add(newStatus(handlers));
  root->Add(newDoctor(handlers));
  root->Add(NewCompletionCommand(*root));
  root->Add(NewHelpCommand(*root));
  return root;
}

int Execute(int argc, char** argv) {
  Args args = platform::Arguments(argc, argv);
  if (ExplainIfStartedFromExplorer(args.size())) return 1;
  auto root = NewRootCommand();
  if (auto ok = Run(*root, args); !ok) {
    if (!ok.error().Is(kAlreadyShown)) Errf("{}\n", ok.error().Message());
    return 1;
  }
  return 0;
}

}  // namespace vonra::cli
