#!/usr/bin/env bash
# The main job, on a fresh machine: builds the programs, starts the local
# devstack (control plane and relay on free loopback ports), enrolls this
# machine with a token it creates, and runs `vonra up` in the foreground until
# Ctrl-C. Everything it writes lives in one temporary folder, used as HOME and
# as the devstack's state folder, and removed at the end; your own ~/.vonra
# is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vonra vonra-devstack
bin="$PWD/build/default/bin"

work="$(mktemp -d "${TMPDIR:-/tmp}/vonra-run.XXXXXX")"
state="$work/devstack"
devstack_pid=""
cleanup() {
  trap - EXIT INT TERM
  if [[ -n "$devstack_pid" ]]; then
    kill "$devstack_pid" 2>/dev/null || true
    wait "$devstack_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  echo "run.sh: stopped the devstack and removed $work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A home of its own: the agent's configuration, credentials, instance lock
# and the key that protects the credentials all land in the temporary folder.
export HOME="$work/home"
export XDG_CONFIG_HOME="$work/config"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$work" "$XDG_RUNTIME_DIR"
echo "run.sh: temporary home and devstack state in $work (removed on exit)"

"$bin/vonra-devstack" serve --state "$state" --listen 127.0.0.1:0 \
  --relay-listen 127.0.0.1:0 --wss-listen 127.0.0.1:0 --admin-listen 127.0.0.1:0 \
  >"$work/devstack.log" 2>&1 &
devstack_pid=$!

# ports.json appears once every service listens. Its layout is the indented
# JSON the devstack writes: one "key": "value" per line, sections by name.
ports_field() {  # section key
  awk -v section="\"$1\": {" -v key="\"$2\":" '
    index($0, section) { inside = 1; next }
    inside && /^  }/ { inside = 0 }
    inside && index($0, key) { sub(/^[^:]*: *"/, ""); sub(/",?$/, ""); print; exit }
  ' "$state/ports.json"
}
for _ in $(seq 1 200); do
  [[ -s "$state/ports.json" ]] && break
  if ! kill -0 "$devstack_pid" 2>/dev/null; then
    cat "$work/devstack.log" >&2
    echo "run.sh: the devstack did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ ! -s "$state/ports.json" ]]; then
  cat "$work/devstack.log" >&2
  echo "run.sh: the devstack did not start in time" >&2
  exit 1
fi
control_url="$(ports_field controlPlane url)"
relay="$(ports_field relay address)"
wss_url="$(ports_field wss url)"
echo "run.sh: devstack running: control plane $control_url, relay $relay (QUIC), $wss_url"
echo "run.sh: its log: $work/devstack.log; its controls: $bin/vonra-devstack ctl --state $state status"

# The programs trust the devstack's own CA for the control plane; the relay
# is verified against the CA that enrollment hands out.
export SSL_CERT_FILE="$state/ca.pem"
unset SSL_CERT_DIR CURL_CA_BUNDLE
token="$("$bin/vonra-devstack" token --state "$state" 2>/dev/null)"
"$bin/vonra" login --url "$control_url" --relay "$relay" --token "$token"

# The relay's WebSocket is not on port 7444 of its host: tell the agent.
export VONRA_RELAY_WSS_URL="$wss_url"
echo
echo "run.sh: running vonra up — Ctrl-C ends it"
"$bin/vonra" up
