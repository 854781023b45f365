// vonra-devstack: a local stand-in for the hosted services the agent talks to,
// for development, demos and tests. `serve` runs them on loopback ports with
// the folder's own CA; `token` creates an enrollment token.
#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>

#include "base/build_settings.h"
#include "control_plane.h"
#include "https_server.h"
#include "records.h"
#include "state.h"

namespace {

using namespace vonra;
using namespace vonra::devstack;

constexpr const char* kAbout =
    "vonra-devstack — a local stand-in for the hosted vonra services (the control\n"
    "plane), for development, demos and tests. It runs on loopback addresses with\n"
    "its own certificate authority; it is not a production service.";

std::filesystem::path defaultStateDir() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr && *home != '\0' ? home : ".") / ".vonra-devstack";
}

int fail(const Error& e) {
  fmt::print(stderr, "vonra-devstack: {}\n", e.Message());
  return 1;
}

struct ServeOptions {
  std::string state_dir = defaultStateDir().string();
  std::string listen = "127.0.0.1:0";
  std::vector<std::string> tokens;
  std::string org = kDefaultOrg;
  std::string latest_version = build::kVersion;
  std::string min_version;
  int cert_days = 365;
};

int serve(const ServeOptions& options) {
  // Signals are taken by sigwait below; block them before any thread starts
  // so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto state = State::Open(options.state_dir);
  if (!state) return fail(state.error());
  for (const std::string& t : options.tokens)
    (*state)->AllowToken(t, options.org);

  auto listen = SplitListen(options.listen);
  if (!listen) return fail(listen.error());
  auto server_cert = (*state)->CA().IssueServer("vonra devstack", {"localhost"},
                                                {"127.0.0.1", "::1"}, std::chrono::hours(24 * 30));
  if (!server_cert) return fail(Wrap("server certificate", server_cert.error()));

  ControlPlane control_plane(**state, {options.latest_version, options.min_version,
                                       std::chrono::hours(24 * options.cert_days)});
  auto server = HttpsServer::Start(
      options.listen, server_cert->cert_pem, server_cert->key_pem,
      [&control_plane](const HttpRequest& r) { return control_plane.Handle(r); });
  if (!server) return fail(Wrap("control plane", server.error()));

  const std::string url = "https://" + (*server)->Address();
  auto ports = json::MarshalIndent(PortsFile{{(*server)->Address(), url}});
  if (!ports) return fail(ports.error());
  if (auto ok = (*state)->WriteFile("ports.json", *ports + "\n"); !ok) return fail(ok.error());

  const std::string ca = ((*state)->Dir() / "ca.pem").string();
  fmt::print(
      "vonra-devstack: local stand-in for the hosted services (development, demos, tests)\n"
      "  state         : {}\n"
      "  CA            : {}   (export SSL_CERT_FILE={})\n"
      "  control plane : {}\n"
      "  ports file    : {}\n"
      "Stop with Ctrl-C.\n",
      (*state)->Dir().string(), ca, ca, url, ((*state)->Dir() / "ports.json").string());
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*server)->Stop();
  std::error_code ec;
  std::filesystem::remove((*state)->Dir() / "ports.json", ec);  // no longer true
  return 0;
}

int token(const std::string& state_dir, const std::string& org) {
  auto state = State::Open(state_dir);
  if (!state) return fail(state.error());
  auto created = (*state)->CreateToken(org);
  if (!created) return fail(Wrap("create token", created.error()));
  // The token alone on standard output, so that scripts can capture it.
  fmt::print("{}\n", *created);
  fmt::print(stderr, "enrollment token for organization {} (shown once; kept only as a hash)\n",
             org);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(kAbout, "vonra-devstack");
  app.require_subcommand(1);

  ServeOptions serve_options;
  CLI::App* serve_cmd =
      app.add_subcommand("serve", "Run the control plane on a loopback HTTPS port until Ctrl-C");
  serve_cmd->add_option("--state", serve_options.state_dir, "State folder (CA, tokens, devices)")
      ->capture_default_str();
  serve_cmd
      ->add_option("--listen", serve_options.listen,
                   "Control-plane address, loopback only; port 0 picks a free one")
      ->capture_default_str();
  serve_cmd->add_option("--token", serve_options.tokens,
                        "Also accept this enrollment token while running (repeatable)");
  serve_cmd->add_option("--org", serve_options.org, "Organization of the --token tokens")
      ->capture_default_str();
  serve_cmd
      ->add_option("--latest-version", serve_options.latest_version,
                   "Agent version published as the newest")
      ->capture_default_str();
  serve_cmd->add_option("--min-version", serve_options.min_version,
                        "Lowest agent version still accepted (empty: any)");
  serve_cmd
      ->add_option("--cert-days", serve_options.cert_days,
                   "Validity of issued device certificates, in days")
      ->check(CLI::Range(1, 3650))
      ->capture_default_str();

  std::string token_state = defaultStateDir().string();
  std::string token_org = kDefaultOrg;
  CLI::App* token_cmd =
      app.add_subcommand("token", "Create an enrollment token and print it on standard output");
  token_cmd->add_option("--state", token_state, "State folder")->capture_default_str();
  token_cmd->add_option("--org", token_org, "Organization the token enrolls into")
      ->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 1;
  }
  if (serve_cmd->parsed()) return serve(serve_options);
  if (token_cmd->parsed()) return token(token_state, token_org);
  return 1;
}
