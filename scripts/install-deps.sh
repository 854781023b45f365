#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: a second run changes nothing. Nothing is fetched from anywhere
# but Debian's package archive.
#
#   bash scripts/install-deps.sh              # build, tests, benchmarks, fuzzing (CI)
#   bash scripts/install-deps.sh --screenshot # and what scripts/tray_screenshot.sh runs
#   bash scripts/install-deps.sh --windows    # and the Windows cross build: the
#                                             # mingw-w64 compiler, Wine, Xvfb and
#                                             # Debian's source lines (deb-src) for
#                                             # `apt-get source` (scripts/windows-deps.sh)
set -euo pipefail

# The one list of packages.
PACKAGES=(
  # build tools
  build-essential cmake ninja-build pkg-config ccache clang-format clang-tidy
  # libraries
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libssl-dev
  libcurl4-openssl-dev libcli11-dev
  libfmt-dev libexpected-dev libzip-dev
  # the tray on Linux: D-Bus through sd-bus, the icons' pixels through libpng
  libsystemd-dev libpng-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  openssh-server openssh-client openssl curl
  dbus-daemon                                   # private session buses for the tray's tests
  gnome-keyring                                 # a Secret Service on such a bus: the keystore's tests
  systemd                                       # systemd-analyze verify: the user unit's tests
  zsh fish                                      # the completion scripts loaded into real shells
  groff-base man-db                             # the manual pages rendered in the tests
  # the Debian package: dpkg-shlibdeps (Depends), lintian, and a fresh
  # Debian root for scripts/package-check.sh
  dpkg-dev lintian debootstrap
  linux-perf                                    # bench_relay --perf: profiles of the serving end
  golang-go golang-github-hashicorp-yamux-dev golang-github-lucas-clemente-quic-go-dev
  golang-github-marten-seemann-qtls-go1-19-dev
  # fuzzing (scripts/fuzz.sh): clang 14 and its libFuzzer
  clang libfuzzer-14-dev
)

# The Windows cross build only (scripts/windows-deps.sh); never the Linux CI run.
# The libraries themselves are built from Debian's source packages, at the
# versions of the -dev packages above, by scripts/windows-deps.sh.
WINDOWS_PACKAGES=(
  # the cross compiler, POSIX-threads variant (std::thread, std::mutex)
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  # apt-get source unpacks with dpkg-source; the libraries' autotools builds
  # are regenerated as Debian does (dh_autoreconf); gmp's configure needs m4
  dpkg-dev autoconf automake libtool autopoint m4
  # the -dev packages whose versions the Windows libraries follow (already
  # pulled in by the libraries above; named so that they stay)
  libgmp-dev nettle-dev zlib1g-dev
  # Boost's headers, which the Windows prefix's smoke program still checks
  # (versioned on purpose: the unversioned libboost-*-dev packages pull 1.74
  # and conflict with 1.81)
  libboost1.81-dev
  # running the cross-built programs: Wine, Xvfb for the windowed one, and
  # xdotool to press its message box's button
  wine wine64 xvfb xauth xdotool
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Source lines (deb-src) for the archive, suites and components of the
# machine's Debian deb entries, in a deb822 file of our own. Sets need_update
# when it wrote the file (the package lists then need an update).
enable_deb_src() {
  local target=/etc/apt/sources.list.d/vonra-deb-src.sources
  local wanted
  wanted=$(
    {
      # deb822 files: each stanza whose Types has "deb" and whose archive is
      # Debian's (its keyring or a debian.org address).
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && [ "$f" != "$target" ] && cat "$f" && printf '\n\n'
      done
    } | awk -v RS= -v FS='\n' '
      {
        types = ""; uris = ""; suites = ""; comps = ""; signed = ""; enabled = "yes"
        for (i = 1; i <= NF; i++) {
          line = $i
          if (line ~ /^#/) continue
          split(line, kv, ":")
          key = kv[1]; val = substr(line, length(key) + 2); gsub(/^[ \t]+|[ \t]+$/, "", val)
          if (key == "Types") types = val
          else if (key == "URIs") uris = val
          else if (key == "Suites") suites = val
          else if (key == "Components") comps = val
          else if (key == "Signed-By") signed = val
          else if (key == "Enabled") enabled = val
        }
        if (enabled == "no" || (" " types " ") !~ / deb /) next
        if (signed !~ /debian-archive-keyring/ && uris !~ /debian\.org/) next
        printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n", uris, suites, comps
        if (signed != "") printf "Signed-By: %s\n", signed
        printf "\n"
      }'
    # one-line sources.list entries: "deb [options] URI suite component..."
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      awk '$1 == "deb" && $0 ~ /debian\.org|debian-archive-keyring/ {
             $1 = "deb-src"; print
           }' "$f" | while read -r line; do
        # deb822 form of a one-line entry, its [options] dropped but Signed-By
        set -- $line
        shift
        local signed=""
        if [[ "$1" == \[* ]]; then
          local opts=""
          while [[ "$1" != *\] ]]; do opts+="$1 "; shift; done
          opts+="$1"; shift
          [[ "$opts" =~ signed-by=([^] ]+) ]] && signed=${BASH_REMATCH[1]}
        fi
        printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n' "$1" "$2" "${*:3}"
        [ -n "$signed" ] && printf 'Signed-By: %s\n' "$signed"
        printf '\n'
      done
    done
  )
  if [ -z "$wanted" ]; then
    echo "install-deps: no Debian deb entry found in /etc/apt; cannot add deb-src" >&2
    return 1
  fi
  wanted="# Written by vonra's scripts/install-deps.sh --windows: Debian's sources
# for apt-get source, the same archive, suites and components as the deb entries.
$wanted"
  if [ -f "$target" ] && [ "$(cat "$target")" = "$wanted" ]; then
    return 0
  fi
  printf '%s\n' "$wanted" | $SUDO tee "$target" >/dev/null
  need_update=1
}

# A real tray host on a virtual X display, for the tray's picture in the
# README (not needed by the build or the tests).
SCREENSHOT_PACKAGES=(xvfb lxqt-panel xdotool x11-apps fonts-dejavu-core)

wanted_packages=("${PACKAGES[@]}")
need_update=0
for group in "$@"; do
  case "$group" in
    --screenshot) wanted_packages+=("${SCREENSHOT_PACKAGES[@]}") ;;
    --windows)
      wanted_packages+=("${WINDOWS_PACKAGES[@]}")
      enable_deb_src
      # Sources listed but never fetched (a list update since lost, or never run).
      if ! ls /var/lib/apt/lists/*_Sources* >/dev/null 2>&1; then need_update=1; fi
      ;;
    *) echo "install-deps.sh: unknown option $group (known: --screenshot, --windows)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${wanted_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ] && [ "$need_update" -eq 0 ]; then
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
