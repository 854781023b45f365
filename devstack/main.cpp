// vonra-devstack: a local stand-in for the hosted services the agent talks to,
// for development, demos and tests. `serve` runs the control plane and the
// relay on loopback ports with the folder's own CA, and the release site;
// `token` creates an enrollment token; `ctl` turns the relay's development
// controls; `publish` puts the current build on the release site.
#include <fmt/format.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/build_settings.h"
#include "base/file.h"
#include "control_plane.h"
#include "http/http.h"
#include "https_server.h"
#include "platform/executable.h"
#include "records.h"
#include "relay/admin.h"
#include "relay/front_door.h"
#include "relay/quic_endpoint.h"
#include "relay/service.h"
#include "relay/wss_endpoint.h"
#include "release_site.h"
#include "state.h"
#include "state_folder.h"

namespace {

using namespace vonra;
using namespace vonra::devstack;
namespace devrelay = vonra::devstack::relay;

constexpr const char* kAbout =
    "vonra-devstack — a local stand-in for the hosted vonra services (the control\n"
    "plane, the relay and the release site), for development, demos and tests. It\n"
    "runs on loopback addresses with its own certificate authority; it is not a\n"
    "production service.";

std::filesystem::path defaultStateDir() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr && *home != '\0' ? home : ".") / ".vonra-devstack";
}

int fail(const Error& e) {
  fmt::print(stderr, "vonra-devstack: {}\n", e.Message());
  return 1;
}

// The release site's folder: the one given, or "releases" in the state folder.
std::filesystem::path releasesDir(const std::string& given, const std::filesystem::path& state) {
  return given.empty() ? state / "releases" : std::filesystem::path(given);
}

// The relay's WebSocket port the agent assumes when VONRA_RELAY_WSS_URL is not set.
constexpr std::uint16_t kDefaultWSSPort = 7444;
constexpr const char* kAdminKeyFile = "admin.token";

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<std::string> randomKey() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail(Error("no random bytes"));
  std::string out;
  for (unsigned char b : bytes)
    out += fmt::format("{:02x}", b);
  return out;
}

// The relay's certificate and key: the folder's own ("relay.pem" with
// "relay-key.pem"), which enrollment hands to devices as the only relay they
// trust, or else one issued now by the CA, which devices trust through it.
Result<IssuedCert> relayIdentity(const State& state) {
  const auto cert = state.Dir() / "relay.pem";
  const auto key = state.Dir() / "relay-key.pem";
  if (std::filesystem::exists(cert)) {
    if (!std::filesystem::exists(key)) {
      return Fail(
          Errorf("{} is there but its key {} is not: enrolled devices trust only that "
                 "certificate, so the relay needs both",
                 cert.string(), key.string()));
    }
    return IssuedCert{readText(cert), readText(key), {}};
  }
  return state.CA().IssueServer("vonra devstack relay", {"localhost"}, {"127.0.0.1", "::1"},
                                std::chrono::hours(24 * 30));
}

// The relay answers on loopback addresses only, like the control plane.
Result<void> checkLoopback(const std::string& listen) {
  auto parts = SplitListen(listen);
  if (!parts) return Fail(parts.error());
  const std::string& host = parts->first;
  if (host == "localhost" || host == "::1" || host.starts_with("127.")) return Ok();
  return Fail(Errorf("address {}: the devstack listens on loopback addresses only", listen));
}

struct ServeOptions {
  std::string state_dir = defaultStateDir().string();
  std::string listen = "127.0.0.1:0";
  std::string relay_listen = "127.0.0.1:7443";
  std::string wss_listen = "127.0.0.1:7444";
  std::string admin_listen = "127.0.0.1:0";
  std::string front_listen = "127.0.0.1:0";
  std::string release_listen = "127.0.0.1:0";
  std::string releases_dir;  // empty: "releases" in the state folder
  int64_t heartbeat_period = 30;
  int64_t quic_idle_timeout_ms = 0;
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

  for (const std::string* listen :
       {&options.listen, &options.relay_listen, &options.wss_listen, &options.admin_listen,
        &options.front_listen, &options.release_listen}) {
    if (auto ok = checkLoopback(*listen); !ok) return fail(ok.error());
  }
  auto server_cert = (*state)->CA().IssueServer("vonra devstack", {"localhost"},
                                                {"127.0.0.1", "::1"}, std::chrono::hours(24 * 30));
  if (!server_cert) return fail(Wrap("server certificate", server_cert.error()));
  auto relay_cert = relayIdentity(**state);
  if (!relay_cert) return fail(Wrap("relay certificate", relay_cert.error()));

  // The relay: one message handler behind both endpoints. Devices are
  // online in the control plane's list while the relay has them registered.
  devrelay::Service relay_service(
      {.heartbeat_period_s = options.heartbeat_period,
       .on_presence = [&state](const std::string& id,
                               bool online) { (*state)->SetOnline(id, online); },
       .device_org = [&state](const std::string& id) { return (*state)->DeviceOrg(id); }});
  auto quic = devrelay::QUICEndpoint::Start(
      {.listen = options.relay_listen,
       .cert_pem = relay_cert->cert_pem,
       .key_pem = relay_cert->key_pem,
       .client_ca_pem = (*state)->CA().CertPEM(),
       .idle_timeout = std::chrono::milliseconds(options.quic_idle_timeout_ms),
       .on_session = [&relay_service](const std::shared_ptr<devrelay::DeviceSession>& s) {
         relay_service.Serve(s, "quic");
       }});
  if (!quic) return fail(quic.error());
  auto wss = devrelay::WSSEndpoint::Start(
      {.listen = options.wss_listen,
       .cert_pem = relay_cert->cert_pem,
       .key_pem = relay_cert->key_pem,
       .client_ca_pem = (*state)->CA().CertPEM(),
       .on_session = [&relay_service](const std::shared_ptr<devrelay::DeviceSession>& s) {
         relay_service.Serve(s, "wss");
       }});
  if (!wss) return fail(wss.error());

  ControlPlane control_plane(**state, {options.latest_version, options.min_version,
                                       std::chrono::hours(24 * options.cert_days)});
  auto server = HttpsServer::Start(
      options.listen, server_cert->cert_pem, server_cert->key_pem,
      [&control_plane](const HttpRequest& r) { return control_plane.Handle(r); });
  if (!server) return fail(Wrap("control plane", server.error()));

  // The controls answer only to the holder of a key that lives, owner-only,
  // in the state folder: any local user could reach the port.
  auto admin_key = randomKey();
  if (!admin_key) return fail(Wrap("admin key", admin_key.error()));
  if (auto ok = (*state)->WriteFile(kAdminKeyFile, *admin_key + "\n"); !ok) return fail(ok.error());
  devrelay::Admin admin(relay_service, quic->get(), *admin_key);
  auto admin_server =
      HttpsServer::Start(options.admin_listen, server_cert->cert_pem, server_cert->key_pem,
                         [&admin](const HttpRequest& r) { return admin.Handle(r); });
  if (!admin_server) return fail(Wrap("relay admin", admin_server.error()));
  // Remote users' HTTP requests enter here and travel to the devices.
  auto front_door = devrelay::FrontDoor::Start(options.front_listen, relay_service);
  if (!front_door) return fail(front_door.error());
  const std::string front_url = "http://" + (*front_door)->Address();

  // The release site: the folder that `publish` fills, over HTTPS.
  const std::filesystem::path releases = releasesDir(options.releases_dir, (*state)->Dir());
  if (auto ok = MakeDirs(releases, static_cast<std::filesystem::perms>(0755)); !ok) {
    return fail(ok.error());
  }
  auto release_site = ReleaseSite::Start({.listen = options.release_listen,
                                          .dir = releases,
                                          .cert_pem = server_cert->cert_pem,
                                          .key_pem = server_cert->key_pem});
  if (!release_site) return fail(release_site.error());

  const std::string url = "https://" + (*server)->Address();
  const std::string relay_address = (*quic)->Address();
  const std::string wss_url = (*wss)->AgentURL();
  const std::string admin_url = "https://" + (*admin_server)->Address();
  auto ports = json::MarshalIndent(
      PortsFile{.ControlPlane = {(*server)->Address(), url},
                .Relay = {relay_address, ""},
                .WSS = {"127.0.0.1:" + std::to_string((*wss)->Port()), wss_url},
                .Admin = {(*admin_server)->Address(), admin_url},
                .FrontDoor = {(*front_door)->Address(), front_url},
                .Releases = {(*release_site)->Address(), (*release_site)->URL()}});
  if (!ports) return fail(ports.error());
  if (auto ok = (*state)->WriteFile("ports.json", *ports + "\n"); !ok) return fail(ok.error());

  const std::string ca = ((*state)->Dir() / "ca.pem").string();
  fmt::print(
      "vonra-devstack: local stand-in for the hosted services (development, demos, tests)\n"
      "  state         : {}\n"
      "  CA            : {}   (export SSL_CERT_FILE={})\n"
      "  control plane : {}\n"
      "  relay (QUIC)  : {}   (vonra login --relay {})\n"
      "  relay (WSS)   : {}\n"
      "  relay admin   : {}   (vonra-devstack ctl --state {} status)\n"
      "  front door    : {}/d/<device-id>/<service>/<path>\n"
      "  release site  : {}   (serves {}; fill it with vonra-devstack publish)\n"
      "                  a build that updates from it: cmake -DVONRA_RELEASE_BASE_URL={} …\n"
      "  heartbeat     : every {}s\n"
      "  ports file    : {}\n",
      (*state)->Dir().string(), ca, ca, url, relay_address, relay_address, wss_url, admin_url,
      (*state)->Dir().string(), front_url, (*release_site)->URL(), releases.string(),
      (*release_site)->URL(), options.heartbeat_period, ((*state)->Dir() / "ports.json").string());
  // The agent looks for the WebSocket on port 7444 of the relay's host.
  if ((*wss)->Port() != kDefaultWSSPort) {
    fmt::print("The WebSocket is not on port {}: agents need  export VONRA_RELAY_WSS_URL={}\n",
               kDefaultWSSPort, wss_url);
  }
  fmt::print("Stop with Ctrl-C.\n");
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*front_door)->Stop();
  (*release_site)->Stop();
  (*admin_server)->Stop();
  (*server)->Stop();
  (*quic)->Stop();
  (*wss)->Stop();
  std::error_code ec;
  std::filesystem::remove((*state)->Dir() / "ports.json", ec);  // no longer true
  std::filesystem::remove((*state)->Dir() / kAdminKeyFile, ec);
  return 0;
}

// `publish`: the build in `from` (by default this program's own folder)
// becomes the release site's newest release; with it the Windows build in
// `windows` ("none": not; empty: the checkout's build/windows/bin when it
// holds the programs).
int publish(const std::string& state_dir, const std::string& releases_dir, std::string from,
            std::string windows, std::string deb) {
  // The signing key, and by default the release folder, lie in the state
  // folder: it must be ours alone.
  if (auto ok = MakeStateFolder(state_dir); !ok) return fail(ok.error());
  auto signer = SigningKey::LoadOrCreate(state_dir);
  if (!signer) return fail(Wrap("publish", signer.error()));
  std::filesystem::path releases = releases_dir;
  if (releases.empty()) releases = releasesDir("", state_dir);
  if (auto ok = MakeDirs(releases, static_cast<std::filesystem::perms>(0755)); !ok) {
    return fail(ok.error());
  }
  if (from.empty()) {
    auto self = platform::ExecutablePath();
    if (!self) return fail(self.error());
    from = self->parent_path().string();
  }
  if (windows.empty()) {
    // from is <checkout>/build/<preset>/bin; the Windows preset builds into
    // <checkout>/build/windows/bin.
    const auto sibling =
        std::filesystem::path(from).parent_path().parent_path() / "windows" / "bin";
    std::error_code ec;
    if (std::filesystem::is_regular_file(sibling / "vonra.exe", ec)) windows = sibling.string();
  } else if (windows == "none") {
    windows.clear();
  }
  // The Debian package: by default the version's one in <checkout>/build/package
  // (cmake --workflow --preset package), when it was built.
  bool deb_if_built = false;
  if (deb.empty()) {
    deb = (std::filesystem::path(from).parent_path().parent_path() / "package").string();
    deb_if_built = true;
  } else if (deb == "none") {
    deb.clear();
  }
  auto published = Publish({.from = from,
                            .releases = releases,
                            .windows_from = windows,
                            .deb = deb,
                            .deb_if_built = deb_if_built,
                            .signer = &*signer});
  if (!published) return fail(Wrap("publish", published.error()));
  std::string programs;
  for (const std::string& p : published->programs)
    programs += (programs.empty() ? "" : ", ") + p;
  fmt::print(
      "published {} ({}) to {}\n"
      "  archive    : {}\n"
      "  checksums  : {}\n"
      "  signature  : {} (key {})\n"
      "  latest.txt : {}\n",
      published->version, programs, releases.string(), published->archive.string(),
      (published->archive.parent_path() / "checksums.txt").string(), published->signature.string(),
      signer->KeyID(), published->version);
  if (published->programs.size() == 1) {
    fmt::print("  (no {} in {}: the archive holds {} alone)\n", platform::kDaemonFile, from,
               platform::kProgramFile);
  }
  if (!published->windows_archive.empty()) {
    fmt::print("  windows    : {} (vonra.exe, vonrad.exe from {})\n",
               published->windows_archive.string(), windows);
  }
  if (!published->deb.empty()) fmt::print("  package    : {}\n", published->deb.string());
  return 0;
}

// `release-key`: the public half of the key `publish` signs with (made now
// when missing), alone on standard output in the form a build takes.
int releaseKey(const std::string& state_dir) {
  if (auto ok = MakeStateFolder(state_dir); !ok) return fail(ok.error());
  auto signer = SigningKey::LoadOrCreate(state_dir);
  if (!signer) return fail(Wrap("release key", signer.error()));
  fmt::print("{}\n", signer->PublicKeyText());
  fmt::print(stderr,
             "the release signing key's public half; builds that trust it: cmake "
             "-DVONRA_RELEASE_KEYS={}\n",
             signer->PublicKeyText());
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

// `ctl`: one request to the running relay's controls, found through the
// state folder (its ports file, its admin key and its CA); the answer is
// printed as it came.
int ctl(const std::string& state_dir, const std::vector<std::string>& words) {
  const std::filesystem::path dir(state_dir);
  auto usage = [] {
    fmt::print(stderr,
               "usage: vonra-devstack ctl [--state DIR] ACTION\n"
               "  status                       settings and registered devices\n"
               "  period SECONDS               heartbeat period for new registrations\n"
               "  mode ok|force-upgrade|update-available|silent\n"
               "  mode reject [HINT]           how heartbeats are answered\n"
               "  drop DEVICE                  close the device's connections\n"
               "  quic-silent on|off           drop every QUIC datagram\n"
               "  batch DEVICE OPERATION       send a batch command (heartbeat-check,\n"
               "                               service-scan, agent-restart) and show the reply\n");
    return 1;
  };
  if (words.empty()) return usage();
  const std::string& action = words[0];
  auto arg = [&](std::size_t i) { return i < words.size() ? words[i] : std::string(); };

  std::string method = "POST";
  std::string target;
  std::string body;
  if (action == "status" && words.size() == 1) {
    method = "GET";
    target = "/admin/status";
  } else if (action == "period" && words.size() == 2) {
    target = "/admin/heartbeat-period?s=" + http::QueryEscape(arg(1));
  } else if (action == "mode" && (words.size() == 2 || (words.size() == 3 && arg(1) == "reject"))) {
    target = "/admin/heartbeat-mode?mode=" + http::QueryEscape(arg(1)) +
             "&hint=" + http::QueryEscape(arg(2));
  } else if (action == "drop" && words.size() == 2) {
    target = "/admin/drop?device=" + http::QueryEscape(arg(1));
  } else if (action == "quic-silent" && words.size() == 2 && (arg(1) == "on" || arg(1) == "off")) {
    target = std::string("/admin/quic-silent?on=") + (arg(1) == "on" ? "1" : "0");
  } else if (action == "batch" && words.size() == 3) {
    target = "/admin/batch?device=" + http::QueryEscape(arg(1));
    auto payload = json::Marshal(json::Value::Map({{"operation", arg(2)}}));
    if (!payload) return fail(payload.error());
    body = *payload;
  } else {
    return usage();
  }

  // The ports file, the key and the CA are trusted only from a folder that
  // nobody else could have filled; a missing folder is reported below.
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
    if (auto ok = CheckStateFolder(dir); !ok) return fail(ok.error());
  }
  const std::string ports_text = readText(dir / "ports.json");
  PortsFile ports;
  if (ports_text.empty() || !json::Unmarshal(ports_text, ports) || ports.Admin.URL.empty()) {
    return fail(Errorf("no running devstack with this state folder ({} is missing)",
                       (dir / "ports.json").string()));
  }
  std::string key = readText(dir / kAdminKeyFile);
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r'))
    key.pop_back();

  // The controls present a certificate of the devstack's own CA.
  ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  auto request = http::NewRequest(method, ports.Admin.URL + target);
  if (!request) return fail(request.error());
  request->headers.push_back({"Authorization", "Bearer " + key});
  if (!body.empty()) {
    request->headers.push_back({"Content-Type", "application/json"});
    request->body = body;
  }
  http::Client client({.timeout = std::chrono::seconds(10)});
  auto response = client.Do(*request);
  if (!response) return fail(response.error());
  if (response->status != 200) {
    wire::ErrorAnswer refusal;
    if (json::Unmarshal(response->body, refusal) && !refusal.Error.empty()) {
      return fail(Error(refusal.Error));
    }
    return fail(Errorf("the relay answered HTTP {}: {}", response->status, response->body));
  }
  // A batch command answers with the agent's reply, shown as it came.
  if (action == "batch") {
    fmt::print("{}\n", response->body);
    return 0;
  }
  // Every other control answers with the relay's status: shown indented, for people.
  devrelay::AdminStatus status;
  auto shown = json::Unmarshal(response->body, status) ? json::MarshalIndent(status)
                                                       : Result<std::string>(response->body);
  fmt::print("{}\n", shown ? *shown : response->body);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(kAbout, "vonra-devstack");
  app.require_subcommand(1);

  ServeOptions serve_options;
  CLI::App* serve_cmd = app.add_subcommand(
      "serve", "Run the control plane and the relay on loopback ports until Ctrl-C");
  serve_cmd->add_option("--state", serve_options.state_dir, "State folder (CA, tokens, devices)")
      ->capture_default_str();
  serve_cmd
      ->add_option("--listen", serve_options.listen,
                   "Control-plane address, loopback only; port 0 picks a free one")
      ->capture_default_str();
  serve_cmd
      ->add_option("--relay-listen", serve_options.relay_listen,
                   "Relay QUIC address (the agent's relay address); port 0 picks a free one")
      ->capture_default_str();
  serve_cmd
      ->add_option("--wss-listen", serve_options.wss_listen,
                   "Relay WebSocket address; port 0 picks a free one")
      ->capture_default_str();
  serve_cmd
      ->add_option("--admin-listen", serve_options.admin_listen,
                   "Address of the relay's development controls; port 0 picks a free one")
      ->capture_default_str();
  serve_cmd
      ->add_option("--front-listen", serve_options.front_listen,
                   "Address of the front door for remote users' HTTP requests; port 0 picks a "
                   "free one")
      ->capture_default_str();
  serve_cmd
      ->add_option("--release-listen", serve_options.release_listen,
                   "Address of the release site (HTTPS); port 0 picks a free one — give a fixed "
                   "one to build against")
      ->capture_default_str();
  serve_cmd->add_option("--releases", serve_options.releases_dir,
                        "Folder the release site serves (default: releases in the state folder)");
  serve_cmd
      ->add_option("--heartbeat-period", serve_options.heartbeat_period,
                   "Heartbeat period the relay hands out, in seconds")
      ->check(CLI::Range(int64_t{0}, int64_t{86400}))
      ->capture_default_str();
  serve_cmd
      ->add_option("--quic-idle-timeout-ms", serve_options.quic_idle_timeout_ms,
                   "Longest silence the relay's QUIC endpoint allows a connection, in "
                   "milliseconds (0: the transport's 30 s; agents ask for 15 s, and the shorter "
                   "wins)")
      ->check(CLI::Range(int64_t{0}, int64_t{86'400'000}))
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

  std::string ctl_state = defaultStateDir().string();
  std::vector<std::string> ctl_words;
  CLI::App* ctl_cmd = app.add_subcommand(
      "ctl",
      "Turn the running relay's development controls (status, period, mode, drop, "
      "quic-silent)");
  ctl_cmd->add_option("--state", ctl_state, "State folder of the running serve")
      ->capture_default_str();
  ctl_cmd->add_option("action", ctl_words,
                      "status | period N | mode M [HINT] | drop DEVICE | "
                      "quic-silent on|off");

  std::string publish_state = defaultStateDir().string();
  std::string publish_releases;
  std::string publish_from;
  std::string publish_windows;
  std::string publish_deb;
  CLI::App* publish_cmd = app.add_subcommand(
      "publish",
      "Put the current build (vonra, and vonrad when built) on the release site, with the "
      "Windows build when there is one");
  publish_cmd->add_option("--state", publish_state, "State folder of the devstack")
      ->capture_default_str();
  publish_cmd->add_option("--releases", publish_releases,
                          "Release site folder (default: releases in the state folder)");
  publish_cmd->add_option("--from", publish_from,
                          "Folder with the built programs (default: this program's own)");
  publish_cmd->add_option("--windows", publish_windows,
                          "Folder with the cross-built vonra.exe and vonrad.exe, or none "
                          "(default: build/windows/bin beside this build, when built)");
  publish_cmd->add_option("--deb", publish_deb,
                          "The Debian package of this version, or a folder holding it, or none "
                          "(default: build/package beside this build, when built)");

  std::string key_state = defaultStateDir().string();
  CLI::App* key_cmd = app.add_subcommand(
      "release-key",
      "Print the public key that publish signs releases with (for VONRA_RELEASE_KEYS)");
  key_cmd->add_option("--state", key_state, "State folder of the devstack")->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 1;
  }
  if (serve_cmd->parsed()) return serve(serve_options);
  if (token_cmd->parsed()) return token(token_state, token_org);
  if (ctl_cmd->parsed()) return ctl(ctl_state, ctl_words);
  if (key_cmd->parsed()) return releaseKey(key_state);
  if (publish_cmd->parsed())
    return publish(publish_state, publish_releases, publish_from, publish_windows, publish_deb);
  return 1;
}
