#!/usr/bin/env bash
# Checks the Debian package as a user's machine meets it: lintian first, then
# in a fresh Debian 12 root (debootstrap, minbase) `dpkg -i` and apt for the
# dependencies, the programs run, `apt-get remove` and `autoremove --purge`,
# and then the root must hold exactly the files it held before.
#
#   cmake --workflow --preset package        # build/package/vonra_<version>_<arch>.deb
#   sudo bash scripts/package-check.sh [path/to/vonra_….deb]
#
# Needs root (chroot), debootstrap and lintian (scripts/install-deps.sh) and
# the Debian archive of /etc/apt. The clean root is made once, in
# /var/cache/vonra-package-check/bookworm (about 150 MB, a few minutes), and
# copied for each run; delete that folder to make it anew.
set -euo pipefail

cd "$(dirname "$0")/.."
deb=${1:-}
if [ -z "$deb" ]; then
  deb=$(ls build/package/vonra_*.deb 2>/dev/null | sort -V | tail -n 1 || true)
fi
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  echo "package-check: no package; build one with: cmake --workflow --preset package" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: needs root (chroot); run it with sudo" >&2
  exit 2
fi
deb=$(realpath "$deb")
name=$(basename "$deb")

echo "== lintian $name"
# Errors fail the check; warnings are shown.
lintian --fail-on error --suppress-tags-from-file /dev/null "$deb"

# The archive the machine itself uses (deb822 first, then one-line lists).
mirror=$(awk '/^URIs:/ && $2 ~ /\/debian\/?$/ { print $2; exit }' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
if [ -z "$mirror" ]; then
  mirror=$(awk '$1 == "deb" && $3 ~ /^bookworm$/ { print $2; exit }' /etc/apt/sources.list 2>/dev/null || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}

cache=/var/cache/vonra-package-check/bookworm
if [ ! -f "$cache/.complete" ]; then
  echo "== making a clean Debian 12 root in $cache from $mirror"
  rm -rf "$cache"
  mkdir -p "$cache"
  debootstrap --variant=minbase bookworm "$cache" "$mirror"
  touch "$cache/.complete"
fi

work=$(mktemp -d /tmp/vonra-package-check.XXXXXX)
root="$work/root"
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

cp -a "$cache" "$root"
rm -f "$root/.complete"
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive "$@"; }

# Every path of the root but what the system keeps changing for itself
# (package lists and caches, logs, dpkg's and apt's own state).
snapshot() {
  (cd "$root" && find . -xdev \
    \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./tmp -o -path ./run \
       -o -path ./var/cache -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/log \) \
    -prune -o -print | sort)
}

in_root apt-get update -qq
snapshot > "$work/before"

echo "== dpkg -i $name"
cp "$deb" "$root/tmp/$name"
# A minimal root lacks the libraries the programs need: dpkg leaves the
# package unconfigured, and apt installs what its Depends names.
in_root dpkg -i "/tmp/$name" || true
in_root apt-get install -f -y -qq --no-install-recommends
in_root dpkg -s vonra | grep -q '^Status: install ok installed'

echo "== the installed package"
in_root vonra version
in_root vonra completion bash > /dev/null
in_root vonrad -h 2>&1 | head -n 1
for f in /usr/bin/vonra /usr/bin/vonrad /usr/lib/systemd/user/vonraio.service \
         /usr/share/applications/vonraio.desktop /usr/share/icons/hicolor/32x32/apps/vonraio.png \
         /usr/share/man/man1/vonra.1.gz /usr/share/man/man1/vonrad.1.gz \
         /usr/share/bash-completion/completions/vonra /usr/share/zsh/vendor-completions/_vonra \
         /usr/share/fish/vendor_completions.d/vonra.fish; do
  test -s "$root$f" || { echo "package-check: $f is missing" >&2; exit 1; }
done
grep '^Depends:' <(dpkg-deb -f "$deb") || true

echo "== apt-get remove vonra"
rm -f "$root/tmp/$name"
in_root apt-get remove -y -qq vonra
in_root apt-get autoremove -y -qq --purge
snapshot > "$work/after"

if ! diff -u "$work/before" "$work/after"; then
  echo "package-check: the root is not as it was before the package" >&2
  exit 1
fi
echo "package-check: $name installs, runs and leaves nothing behind"
