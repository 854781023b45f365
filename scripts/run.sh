#!/usr/bin/env bash
# The main job, on a fresh machine: builds the programs, starts the local
# devstack (control plane and relay on free loopback ports), enrolls this
# machine with a token it creates, runs `vonra up`, and shows a remote user's
# request travelling through the relay to a local model server and back — a
# small Ollama-like sample service on port 11434, unless something already
# answers there. Then it keeps the agent running until Ctrl-C (or SIGTERM,
# or SIGHUP: a timeout, a closed terminal, a CI runner). Everything it
# writes lives in one temporary folder, used as HOME and as the devstack's
# state folder, and removed at the end; your own ~/.vonra is never touched.
#
# VONRA_RUN_BIN=<folder>: use the programs built there (vonra,
# vonra-devstack, vonra-sample-service) instead of installing the
# packages and building them.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -n "${VONRA_RUN_BIN:-}" ]]; then
  bin="$(cd "$VONRA_RUN_BIN" && pwd)"
else
  bash scripts/install-deps.sh
  cmake --preset default >/dev/null
  cmake --build --preset default --target vonra vonra-devstack vonra-sample-service
  bin="$PWD/build/default/bin"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/vonra-run.XXXXXX")"
state="$work/devstack"
devstack_pid=""
agent_pid=""
sample_pid=""
step_pid=""
stop() {  # pid: SIGTERM, and SIGKILL when it is still there after 5 s
  [[ -n "$1" ]] || return 0
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  # A second signal (timeout and terminals send more than one) must not cut
  # the cleanup short.
  trap '' INT TERM HUP
  trap - EXIT
  stop "$step_pid"
  stop "$agent_pid"
  stop "$sample_pid"
  stop "$devstack_pid"
  rm -rf "$work"
  echo "run.sh: stopped the agent and the devstack, removed $work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# Runs a step that may take a while in the background and waits for it:
# bash runs a trap only once a foreground command has ended, but at once
# during `wait`, and the cleanup stops the step.
step() {
  "$@" &
  step_pid=$!
  local status=0
  wait "$step_pid" || status=$?
  step_pid=""
  return "$status"
}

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
front_url="$(ports_field frontDoor url)"
echo "run.sh: devstack running: control plane $control_url, relay $relay (QUIC), $wss_url"
echo "run.sh: its log: $work/devstack.log; its controls: $bin/vonra-devstack ctl --state $state status"

# The programs trust the devstack's own CA for the control plane; the relay
# is verified against the CA that enrollment hands out.
export SSL_CERT_FILE="$state/ca.pem"
unset SSL_CERT_DIR CURL_CA_BUNDLE
token="$("$bin/vonra-devstack" token --state "$state" 2>/dev/null)"
step "$bin/vonra" login --url "$control_url" --relay "$relay" --token "$token"
device="$(sed -n 's/^ *"deviceId": "\(.*\)",\{0,1\}$/\1/p' "$HOME/.vonra/config.json")"

# A local model server for the agent to find and serve: whatever answers on
# Ollama's port already, or the sample service. It starts before the agent,
# which looks for local services when it connects.
answers() { curl -s -o /dev/null --max-time 2 "$1"; }
if answers http://127.0.0.1:11434/; then
  echo "run.sh: something already answers on port 11434: using it as \"ollama\""
else
  "$bin/vonra-sample-service" --listen 127.0.0.1:11434 >"$work/sample-service.log" 2>&1 &
  sample_pid=$!
  for _ in $(seq 1 100); do answers http://127.0.0.1:11434/ && break; sleep 0.1; done
  if ! answers http://127.0.0.1:11434/; then
    cat "$work/sample-service.log" >&2
    echo "run.sh: the sample service did not start" >&2
    exit 1
  fi
  echo "run.sh: started vonra-sample-service, an Ollama-like API on 127.0.0.1:11434"
fi

# The relay's WebSocket is not on port 7444 of its host: tell the agent.
export VONRA_RELAY_WSS_URL="$wss_url"
echo
echo "run.sh: starting vonra up (its output follows, interleaved)"
"$bin/vonra" up &
agent_pid=$!
online=""
for _ in $(seq 1 300); do
  relay_status="$("$bin/vonra-devstack" ctl --state "$state" status 2>/dev/null || true)"
  if [[ "$relay_status" == *"\"deviceId\": \"$device\""* ]]; then
    online=1
    break
  fi
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    wait "$agent_pid" || exit $?
    exit 1
  fi
  sleep 0.1
done
if [[ -z "$online" ]]; then
  echo "run.sh: the device did not come online in time" >&2
  exit 1
fi

# A remote user's requests: into the relay's front door, through the agent's
# connection, to the local service and back.
echo
echo "run.sh: a request through the relay to the local service:"
echo "  \$ curl $front_url/d/$device/ollama/api/tags"
tags=""
if step curl -sS -o "$work/tags.json" "$front_url/d/$device/ollama/api/tags"; then
  tags="$(cat "$work/tags.json")"
else
  echo "run.sh: the request failed" >&2
fi
echo "$tags"
# The first model the service lists (the sample service has one).
model="$(grep -o '"name":"[^"]*"' <<<"$tags" | head -n 1 | cut -d '"' -f 4 || true)"
prompt="{\"model\":\"${model:-sample:latest}\",\"prompt\":\"Why is the sky blue?\"}"
echo
echo "run.sh: a streamed answer, arriving line by line as the model produces it:"
echo "  \$ curl -N $front_url/d/$device/ollama/api/generate -d '$prompt'"
step curl -sSN --max-time 300 "$front_url/d/$device/ollama/api/generate" -d "$prompt" ||
  echo "run.sh: the request failed" >&2
echo
echo "run.sh: the relay's front door is $front_url — try it yourself:"
echo "  curl $front_url/d/$device/ollama/api/tags"
echo "  $bin/vonra-devstack ctl --state $state batch $device service-scan"
echo "run.sh: vonra up keeps running — Ctrl-C ends it"
wait "$agent_pid"
