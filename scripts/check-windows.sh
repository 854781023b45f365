#!/usr/bin/env bash
# Compiles the Windows platform files, and the portable code that must build
# for Windows beside them (QUIC, the WebSocket's own TLS and framing), with
# the mingw-w64 cross compiler — syntax and types only. A Windows build proper also needs Windows builds of GnuTLS,
# ngtcp2, OpenSSL, curl and Boost, which Debian does not ship; this catches
# misused Winsock and Win32 calls before it exists.
#
#   bash scripts/check-windows.sh [folder with base/build_settings.h]
#
# The header-only libraries and the C headers of GnuTLS and ngtcp2 come from
# this machine; GnuTLS's header, generated for Linux, is given the one POSIX
# header it names (sys/uio.h) as a stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=${VONRA_MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$CXX" >/dev/null; then
  echo "check-windows: $CXX is not installed (scripts/install-deps.sh --windows installs it)" >&2
  exit 1
fi
generated=${1:-build/default/src/base/generated}
if [ ! -f "$generated/base/build_settings.h" ]; then
  echo "check-windows: no base/build_settings.h in $generated (configure a build first)" >&2
  exit 1
fi

include=$(mktemp -d)
trap 'rm -rf "$include"' EXIT
for d in fmt tl ngtcp2 gnutls; do ln -s "/usr/include/$d" "$include/$d"; done
# OpenSSL's headers with their per-architecture configuration beside them.
mkdir "$include/openssl"
for f in /usr/include/openssl/* /usr/include/x86_64-linux-gnu/openssl/*; do
  ln -sf "$f" "$include/openssl/"
done
mkdir "$include/sys"
printf '#pragma once\n#include <stddef.h>\nstruct iovec { void* iov_base; size_t iov_len; };\n' \
  > "$include/sys/uio.h"

mapfile -t files < <(
  find src -name '*_windows.cpp'
  find src/transport/quic -name '*.cpp' ! -name '*_posix.cpp'
  echo src/transport/wss/stream_core.cpp
  echo src/base/net.cpp
)
failed=0
for f in "${files[@]}"; do
  if ! "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -Werror -DFMT_HEADER_ONLY \
      -Isrc -I"$generated" -isystem "$include" "$f"; then
    echo "check-windows: $f does not compile for Windows" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "check-windows: ${#files[@]} files compile for Windows"
exit "$failed"
