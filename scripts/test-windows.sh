#!/usr/bin/env bash
# The Windows check: cross-builds vonra.exe and the Windows unit test programs
# with mingw-w64 against the libraries of scripts/windows-deps.sh (built once,
# then cached in ~/.cache/vonra/mingw-deps), runs the test programs under
# Wine in a throw-away prefix, and runs vonra.exe end to end under Wine
# against the devstack running natively (login, up over QUIC and over the
# WebSocket, a request through the relay's front door to a local service).
#
#   bash scripts/test-windows.sh            everything
#   bash scripts/test-windows.sh --unit     the build and the unit tests only
#
# On a fresh machine the first run builds the libraries (about an hour on two
# busy cores); later runs find them. Heavy steps run niced. Needs root or
# sudo for the packages (scripts/install-deps.sh --windows).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
unit_only=0
case "${1:-}" in
  "") ;;
  --unit) unit_only=1 ;;
  *) echo "usage: $0 [--unit]" >&2; exit 2 ;;
esac

say() { echo "test-windows: $*" >&2; }
started=$(date +%s)

# The libraries (cached) and the packages, then the Windows build.
bash scripts/windows-deps.sh >/dev/null
say "building the Windows programs and tests (build/windows)"
nice -n 10 cmake --preset windows >/dev/null
nice -n 10 cmake --build --preset windows
bin="$repo/build/windows/bin"

# shellcheck source=scripts/wine.sh
. "$repo/scripts/wine.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/vonra-test-windows.XXXXXX")
cleanup() {
  wine_end
  rm -rf "$work"
}
trap cleanup EXIT

status=0

# A blob sealed with DPAPI in another prefix (another machine's user), which
# the unit tests' own prefix must refuse to open.
say "sealing a DPAPI blob in a second Wine prefix"
wine_begin "$work/other-machine"
VONRA_TEST_DPAPI_SEAL_TO="Z:${work//\//\\}\\foreign.dpapi" \
  timeout 300 "$VONRA_WINE" build/windows/tests/platform/test_platform.exe \
  --gtest_filter=DataProtection.SealForAnotherMachine >"$work/seal.log" 2>&1 ||
  { cat "$work/seal.log" >&2; status=1; }
wine_end

say "unit tests under Wine (prefix $work/wine)"
wine_begin "$work/wine"
export VONRA_TEST_FOREIGN_DPAPI_BLOB="Z:${work//\//\\}\\foreign.dpapi"
if ! nice -n 10 ctest --preset windows; then
  status=1
fi
unset VONRA_TEST_FOREIGN_DPAPI_BLOB

if [ "$unit_only" -eq 0 ]; then
  # The devstack and the end-to-end test program are Linux programs, from
  # the Linux build (the ci preset, as scripts/test.sh builds it).
  say "building vonra-devstack and the end-to-end test (build/ci)"
  nice -n 10 cmake --preset ci >/dev/null
  nice -n 10 cmake --build --preset ci --target vonra-devstack test_e2e_windows
  say "vonra.exe and vonrad.exe end to end under Wine against the native devstack"
  wine_display
  if ! VONRA_TEST_WINDOWS_BIN="$bin" VONRA_WINE="$VONRA_WINE" \
      build/ci/tests/e2e_windows/test_e2e_windows; then
    status=1
  fi
fi
wine_end

if [ "$status" -eq 0 ]; then
  say "all green ($(($(date +%s) - started)) s)"
else
  say "FAILED ($(($(date +%s) - started)) s)"
fi
exit "$status"
