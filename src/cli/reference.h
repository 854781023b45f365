// What the programs take from outside their command lines and what they
// leave behind, for people: the environment variables, the files and the
// exit statuses, each listed once, here. The manual pages vonra(1) and
// vonrad(1) print them (src/manpage); environment.cpp is where the
// variables are read.
#pragma once

#include <string_view>

namespace vonra::cli {

struct ReferenceEntry {
  std::string_view name;
  std::string_view text;
};

// Every variable the programs read.
inline constexpr ReferenceEntry kEnvironment[] = {
    {"VONRA_CONTROL_URL",
     "The default of vonra login's --url, the control plane's HTTPS origin. Set but empty counts "
     "as unset, here and for the next two."},
    {"VONRA_RELAY_URL", "The default of vonra login's --relay, the relay's host and port."},
    {"VONRA_ORG_ID", "The default of vonra login's --org."},
    {"VONRA_AUTH_TOKEN",
     "The enrollment token of vonra login when --token is not given; the bearer token of vonra "
     "ssh's device lookup."},
    {"VONRA_KEYSTORE",
     "\"file\": the device credentials are kept as plain JSON (owner-only) instead of sealed."},
    {"VONRA_KEYSTORE_KEEP_FILES",
     "Not empty: an older version's loose PEM files stay once the credentials are stored."},
    {"VONRA_RELAY_WSS_URL",
     "The relay's WebSocket address, where it is not the one derived from the relay address."},
    {"VONRA_SERVICES",
     "name:port,\u2026 \u2014 local services added to the known ones, or moved to another port."},
    {"VONRA_SSH_ADDR", "The SSH server the agent bridges sessions to (localhost:22)."},
    {"VONRA_SSH_IDENTITY", "The key file vonra ssh hands to ssh (-i)."},
    {"VONRA_METRICS_ADDR",
     "A loopback address (127.0.0.1:9464) where the agent serves /metrics for Prometheus; off "
     "when unset."},
    {"VONRA_QUIC_DIAL_LIMIT_MS",
     "How long QUIC may take before the WebSocket is tried, in milliseconds (3000); for "
     "development and tests."},
    {"VONRA_RECONNECT_PAUSE_MS",
     "The agent's pause after a failed connection, in milliseconds (5000); for development and "
     "tests."},
    {"https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY",
     "The HTTP proxy of the WebSocket dial, the control plane and the update, chosen by curl's "
     "rules (the lower-case name first)."},
    {"INVOCATION_ID", "Set by systemd: the agent runs as a service."},
    {"JOURNAL_STREAM",
     "Set by systemd: the agent's log lines also go to the journal (journalctl --user -u "
     "vonraio)."},
};

// The files of one user on Linux, where the programs put them.
inline constexpr ReferenceEntry kFiles[] = {
    {"~/.vonra/config.json",
     "The enrollment: device, organization, control plane and relay, written by vonra login."},
    {"~/.vonra/certs/bundle.dpapi",
     "The device credentials, sealed for this user (bundle.json with VONRA_KEYSTORE=file)."},
    {"~/.config/vonraio/protect.key",
     "The key that seals the credentials (under $XDG_CONFIG_HOME when set)."},
    {"~/.vonra/agent.log", "The background agent's log; agent.log.1 is the generation before."},
    {"~/.vonra/known_hosts", "The host keys of the devices reached with vonra ssh."},
    {"$XDG_RUNTIME_DIR/vonraio/status.sock",
     "The running agent's status endpoint, read by vonra status (/tmp/vonraio-<uid>/ without "
     "a runtime folder)."},
    {"~/.local/share/vonraio/",
     "The programs of an installation made by vonra install (under $XDG_DATA_HOME when set); "
     "vonra.prev and vonrad.prev are the ones the last update replaced."},
    {"~/.config/systemd/user/vonraio.service",
     "That installation's user unit; it takes the place of the package's unit of the same name."},
    {"/usr/lib/systemd/user/vonraio.service",
     "The Debian package's user unit, which vonra install enables for the user who runs it."},
    {"~/.local/share/applications/vonraio.desktop",
     "The menu entry of the dashboard, written by vonra install."},
};

inline constexpr ReferenceEntry kExitStatuses[] = {
    {"0",
     "The command succeeded, including a removal the user declined and one with notes that are "
     "only warnings."},
    {"1",
     "The command failed: its reason is on standard error twice, the first time after "
     "\"Error: \"."},
    {"128+n",
     "vonra update was stopped by signal n (SIGINT, SIGTERM or SIGHUP) and cleaned up after "
     "itself."},
};

inline constexpr ReferenceEntry kDaemonExitStatuses[] = {
    {"0", "Quit from the tray's menu, or started without --log-file (it only explains itself)."},
    {"1", "The relay demanded an upgrade that this version cannot make."},
    {"2", "An option it does not know, or one without its value; the usage is on standard error."},
};

}  // namespace vonra::cli
