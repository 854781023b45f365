#!/usr/bin/env bash
# Takes the pictures of the tray for the README: vonrad online at a local
# devstack, sharing the sample service as "ollama", its icon in a real tray
# host — LXQt's panel — on a virtual X display (Xvfb) with a session bus of
# its own. Writes docs/images/tray-menu.png (the menu, opened with a
# right-click) and docs/images/tray-tooltip.png (the tooltip).
#
#   bash scripts/tray_screenshot.sh [build-folder]   # build/default by default
#
# Everything it starts lives in one temporary folder (HOME, the devstack's
# state, the bus, the panel's settings) and ends with the script. It needs
# port 11434 free for the sample service.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

bash scripts/install-deps.sh --screenshot
build="${1:-build/default}"
if [[ "$build" == build/default ]]; then
  cmake --preset default >/dev/null
fi
cmake --build "$build" --target vonra vonrad vonra-devstack vonra-sample-service
bin="$root/$build/bin"

work="$(mktemp -d "${TMPDIR:-/tmp}/vonra-tray-shot.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
started() { pids+=("$!"); }
waitfor() {  # seconds, command...
  local n=$(($1 * 10)); shift
  for _ in $(seq 1 "$n"); do "$@" && return 0; sleep 0.1; done
  return 1
}

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME/lxqt" "$XDG_RUNTIME_DIR"
chmod 700 "$work" "$XDG_RUNTIME_DIR"
unset INVOCATION_ID

# The devstack, and this temporary home enrolled with it.
state="$work/devstack"
"$bin/vonra-devstack" serve --state "$state" --listen 127.0.0.1:0 --relay-listen 127.0.0.1:0 \
  --wss-listen 127.0.0.1:0 --admin-listen 127.0.0.1:0 >"$work/devstack.log" 2>&1 &
started
waitfor 20 test -s "$state/ports.json" || { cat "$work/devstack.log" >&2; exit 1; }
field() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d[sys.argv[2]][sys.argv[3]])' "$state/ports.json" "$1" "$2"; }
export SSL_CERT_FILE="$state/ca.pem" VONRA_RELAY_WSS_URL="$(field wss url)"
unset SSL_CERT_DIR CURL_CA_BUNDLE
token="$("$bin/vonra-devstack" token --state "$state" 2>/dev/null)"
"$bin/vonra" login --url "$(field controlPlane url)" --relay "$(field relay address)" \
  --token "$token" --name workstation >/dev/null

"$bin/vonra-sample-service" --listen 127.0.0.1:11434 >"$work/sample.log" 2>&1 &
started
waitfor 10 curl -s -o /dev/null http://127.0.0.1:11434/ || { cat "$work/sample.log" >&2; exit 1; }

# A session bus, a virtual display, and the panel with its tray.
cat >"$work/bus.conf" <<EOF
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/bus.conf" --nofork >/dev/null 2>&1 &
started
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
waitfor 10 test -S "$work/bus"
display=":$((90 + RANDOM % 100))"
Xvfb "$display" -screen 0 480x280x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
started
export DISPLAY="$display"
waitfor 10 test -S "/tmp/.X11-unix/X${display#:}"
cat >"$XDG_CONFIG_HOME/lxqt/panel.conf" <<'EOF'
panels=panel1

[panel1]
plugins=statusnotifier
position=Bottom
panelSize=32
iconSize=22
alignment=1

[statusnotifier]
type=statusnotifier
alignment=Right
EOF
lxqt-panel >"$work/panel.log" 2>&1 &
started
waitfor 20 busctl --user status org.kde.StatusNotifierWatcher >/dev/null 2>&1

# vonrad, as the login registration starts it.
log="$HOME/.vonra/agent.log"
"$bin/vonrad" --log-file "$log" &
started
waitfor 30 grep -qs "Online" "$log" || { cat "$log" >&2; exit 1; }
waitfor 20 grep -qs "icon shown by the tray host" "$log" || { cat "$log" "$work/panel.log" >&2; exit 1; }
sleep 3  # the service scan reports, the tray's next refresh shows it

# The icon sits at the right end of the panel along the bottom edge.
x=$((480 - 16)) y=$((280 - 16))
shot() {  # name x0,y0,x1,y1
  xwd -root -silent >"$work/$1.xwd"
  python3 scripts/xwd_to_png.py "$work/$1.xwd" "docs/images/$1.png" "$2"
}
mkdir -p docs/images
xdotool mousemove "$x" "$y"
sleep 2
shot tray-tooltip 160,200,480,280
xdotool click 3
sleep 1.5
shot tray-menu 200,60,480,280
xdotool key Escape
echo "tray_screenshot.sh: wrote docs/images/tray-menu.png and docs/images/tray-tooltip.png"
echo "tray_screenshot.sh: vonrad's log:"
sed 's/^/  /' "$log"
