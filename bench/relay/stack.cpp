/*
 * Brings up one relay path on loopback and keeps its pieces for later calls. Start runs the steps
 * in a fixed order, each reading what the step before wrote into the scratch folder: serve writes
 * ports.json and ca.pem, login writes config.json, and the agent writes its output and log. Every
 * failed step returns an error, and the partly built Stack is then destroyed, which drops the
 * agent and devstack handles and removes the scratch folder. The ctl-based calls, DropAgent and
 * RelayTransport, run `vonra-devstack ctl` against the same state folder.
 */
#include "stack.h"

#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

#include "base/net.h"
#include "interrupt.h"
#include "json/json.h"

namespace vonra::bench {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads the whole file as bytes. A file that is missing or not yet written reads as empty, which
// the polling loops treat as "not ready".
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The string found through `keys` in the JSON text, or empty.
std::string field(std::string_view text, std::initializer_list<std::string_view> keys) {
  auto value = json::Parse(text);
  if (!value) return {};
  const json::Value* at = &*value;
  for (std::string_view key : keys) {
    if (at->kind() != json::Value::Kind::kObject || (at = at->Find(key)) == nullptr) return {};
  }
  // A final value that is not a string also gives empty.
  return at->kind() == json::Value::Kind::kString ? at->Text() : std::string();
}

std::string tail(const std::string& text, std::size_t n = 3000) {
  // Keeps the last n bytes and marks the cut with a leading ellipsis. A 5000-byte text becomes the
  // ellipsis plus its last 3000 bytes. The cut is by bytes, not characters.
  return text.size() <= n ? text : "…" + text.substr(text.size() - n);
}

}  // namespace

std::string_view TransportName(Transport t) {
  return t == Transport::kQUIC ? "quic" : "wss";
}

Result<std::unique_ptr<Stack>> Stack::Start(const fs::path& bin, Transport transport,
                                            AgentCommand command, const Route& route) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Stack> s(new Stack());
  s->bin_ = bin;
  std::string pattern = (fs::temp_directory_path() / "vonra-bench-relay-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error("mkdtemp failed"));
  s->root_ = pattern;
  // An interrupt removes the folder; the destructor undoes this registration after removing it.
  RemoveOnInterrupt(s->root_);
  const fs::path state = s->root_ / "state";
  for (const char* dir : {"home", "config", "run"}) {
    fs::create_directories(s->root_ / dir);
    // The default replace mode leaves owner read, write and execute, and clears every group and
    // other bit.
    fs::permissions(s->root_ / dir, fs::perms::owner_all);
  }

  // The enrollment token is accepted only while this serve runs.
  const std::string token = "bench-" + std::to_string(::getpid());
  // Each listener asks for port 0 so the OS picks a free one; the real addresses are learnt from
  // ports.json.
  auto devstack =
      Child::Start(bin / "vonra-devstack",
                   {"serve", "--state", state.string(), "--listen", "127.0.0.1:0", "--relay-listen",
                    "127.0.0.1:0", "--wss-listen", "127.0.0.1:0", "--admin-listen", "127.0.0.1:0",
                    "--front-listen", "127.0.0.1:0", "--token", token},
                   {}, s->root_ / "devstack");
  if (!devstack) return Fail(devstack.error());
  s->devstack_ = std::move(*devstack);
  std::string ports;
  if (!Eventually(
          [&] {
            ports = readText(state / "ports.json");
            // Also stops the wait once serve has exited, so a crash does not cost the full 20 s.
            return !field(ports, {"frontDoor", "address"}).empty() ||
                   s->devstack_->Wait(0ms).has_value();
          },
          20s) ||
      field(ports, {"frontDoor", "address"}).empty()) {
    return Fail(Error("vonra-devstack serve did not start:\n" + s->Diagnostics()));
  }
  auto front = SplitHostPort(field(ports, {"frontDoor", "address"}));
  if (!front) return Fail(Wrap("front door address", front.error()));
  s->front_host_ = front->host;
  // A parse failure is ignored and leaves the port at 0.
  std::from_chars(front->port.data(), front->port.data() + front->port.size(), s->front_port_);

  std::string relay = field(ports, {"relay", "address"});
  std::string wss_url = field(ports, {"wss", "url"});
  // The route receives the WebSocket address, not its URL, and its pair replaces both the login
  // relay address and the agent's WebSocket URL.
  if (route) std::tie(relay, wss_url) = route(relay, field(ports, {"wss", "address"}));
  // HOME and the XDG folders point into the scratch root, so login and the agent share one
  // enrolled config, and the devstack's CA is the one trusted.
  s->agent_env_ = {{"HOME", (s->root_ / "home").string()},
                   {"XDG_CONFIG_HOME", (s->root_ / "config").string()},
                   {"XDG_RUNTIME_DIR", (s->root_ / "run").string()},
                   {"SSL_CERT_FILE", (state / "ca.pem").string()},
                   {"SSL_CERT_DIR", std::nullopt},
                   {"CURL_CA_BUNDLE", std::nullopt},
                   {"HTTPS_PROXY", std::nullopt},
                   {"https_proxy", std::nullopt},
                   {"HTTP_PROXY", std::nullopt},
                   {"http_proxy", std::nullopt},
                   {"VONRA_SERVICES", std::nullopt},
                   {"VONRA_KEYSTORE", "file"},
                   {"VONRA_RELAY_WSS_URL", wss_url}};
  auto login = RunToEnd(bin / "vonra",
                        {"login", "--url", field(ports, {"controlPlane", "url"}), "--relay", relay,
                         "--token", token, "--name", "bench"},
                        s->agent_env_, s->root_ / "login", 30s);
  if (!login) return Fail(login.error());
  s->device_id_ = field(readText(s->root_ / "home" / ".vonra" / "config.json"), {"deviceId"});
  if (s->device_id_.empty()) return Fail(Error("vonra login wrote no device id"));

  // A network that drops UDP: the agent gives QUIC 3 s and takes the
  // WebSocket.
  if (transport == Transport::kWSS) {
    // Must happen before the agent starts, so that its first QUIC attempt already meets silence.
    if (auto r = s->ctl({"quic-silent", "on"}); !r) return Fail(r.error());
  }
  const fs::path log = s->root_ / "agent.log";
  for (std::string& arg : command.args) {
    // Only an argument exactly equal to "{log}" is replaced; "--log={log}" stays as written.
    if (arg == "{log}") arg = log.string();
  }
  EnvChanges env = s->agent_env_;
  // The command's own variables override the stack's, key by key.
  for (const auto& [name, value] : command.env)
    env[name] = value;
  auto agent = Child::Start(bin / command.program, command.args, env, s->root_ / "agent");
  if (!agent) return Fail(agent.error());
  s->agent_ = std::move(*agent);
  if (!Eventually(
          [&] { return (s->agent_->Output() + readText(log)).find("Online") != std::string::npos; },
          30s)) {
    return Fail(Error(command.program + " did not come online:\n" + s->Diagnostics() +
                      tail(readText(log))));
  }
  std::string seen;
  if (!Eventually(
          [&] {
            auto t = s->RelayTransport();
            // Keeps the last answer, a transport or an error text, for the failure message.
            seen = t ? *t : t.error().Message();
            return t && *t == TransportName(transport);
          },
          10s)) {
    return Fail(Errorf("the relay lists the agent's transport as {:?}, not {:?}", seen,
                       TransportName(transport)));
  }
  return s;
}

Stack::~Stack() {
  // The agent goes before the devstack it is connected to.
  agent_.reset();
  devstack_.reset();
  std::error_code ec;
  if (!root_.empty()) {
    // The error_code form keeps remove_all from throwing inside a destructor.
    fs::remove_all(root_, ec);
    ForgetOnInterrupt(root_);
  }
}

std::string Stack::ServiceTarget(std::string_view path) const {
  // For example, device "abc" and path "/tiny" give "/d/abc/ollama/tiny".
  return "/d/" + device_id_ + "/ollama" + std::string(path);
}

Result<std::string> Stack::ctl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"ctl", "--state", (root_ / "state").string()};
  all.insert(all.end(), args.begin(), args.end());
  // Returns ctl's output; each call is limited to 15 s.
  return RunToEnd(bin_ / "vonra-devstack", all, {}, root_ / "ctl", 15s);
}

Result<void> Stack::DropAgent() {
  auto dropped = ctl({"drop", device_id_});
  if (!dropped) return Fail(dropped.error());
  return Ok();
}

Result<std::string> Stack::RelayTransport() {
  auto status = ctl({"status"});
  if (!status) return Fail(status.error());
  auto parsed = json::Parse(*status);
  if (!parsed) return Fail(Wrap("ctl status", parsed.error()));
  const json::Value* devices = parsed->Find("devices");
  std::string transport;
  if (devices != nullptr) {
    for (const json::Value& d : devices->Items()) {
      const json::Value* id = d.Find("deviceId");
      const json::Value* t = d.Find("transport");
      // Entries lacking either field are skipped; if the device is listed twice, the last entry
      // wins.
      if (id != nullptr && t != nullptr && id->Text() == device_id_) transport = t->Text();
    }
  }
  if (transport.empty()) return Fail(Error("the device has no registered session"));
  return transport;
}

std::string Stack::AgentLog() const {
  return agent_ ? agent_->Errors() : std::string();
}

std::string Stack::Diagnostics() const {
  std::string out;
  if (devstack_) {
    // Each stream is cut to its last 3000 bytes so that the message stays readable.
    out += "--- vonra-devstack serve:\n" + tail(devstack_->Output()) + tail(devstack_->Errors());
  }
  if (agent_) out += "--- vonra up:\n" + tail(agent_->Output()) + tail(agent_->Errors());
  return out;
}

}  // namespace vonra::bench
