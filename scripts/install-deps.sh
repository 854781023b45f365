#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: a second run changes nothing. Nothing is fetched from anywhere
# but Debian's package archive.
#
#   bash scripts/install-deps.sh              # build, tests, benchmarks, fuzzing
#   bash scripts/install-deps.sh --screenshot # and what scripts/tray_screenshot.sh runs
set -euo pipefail

# The one list of packages. Versioned Boost on purpose: the unversioned
# libboost-*-dev packages pull 1.74 and conflict with 1.81.
PACKAGES=(
  # build tools
  build-essential cmake ninja-build pkg-config ccache clang-format clang-tidy
  # libraries
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libssl-dev
  libboost1.81-dev libcurl4-openssl-dev libcli11-dev
  libfmt-dev libexpected-dev libzip-dev
  # the tray on Linux: D-Bus through sd-bus, the icons' pixels through libpng
  libsystemd-dev libpng-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client openssl curl
  dbus-daemon                                   # private session buses for the tray's tests
  linux-perf                                    # bench_relay --perf: profiles of the serving end
  golang-go golang-github-hashicorp-yamux-dev golang-github-lucas-clemente-quic-go-dev
  golang-github-marten-seemann-qtls-go1-19-dev
  # fuzzing (scripts/fuzz.sh): clang 14 and its libFuzzer
  clang libfuzzer-14-dev
)

# A real tray host on a virtual X display, for the tray's picture in the
# README (not needed by the build or the tests).
SCREENSHOT_PACKAGES=(xvfb lxqt-panel xdotool x11-apps fonts-dejavu-core)
for group in "$@"; do
  case "$group" in
    --screenshot) PACKAGES+=("${SCREENSHOT_PACKAGES[@]}") ;;
    *) echo "install-deps.sh: unknown option $group (known: --screenshot)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
