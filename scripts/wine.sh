# Sourced by the scripts that run cross-built Windows programs under Wine.
#
#   wine_begin <folder>   a new Wine prefix in <folder> (made on first use),
#                         exported as WINEPREFIX with quiet, non-interactive
#                         settings; VONRA_WINE is the 64-bit loader
#   wine_display          an Xvfb display for programs that open windows
#                         (DISPLAY exported; ended by wine_end)
#   wine_end              ends the prefix's wineserver and the display
#
# Debian's /usr/bin/wine is a wrapper that prefers the 32-bit loader and asks
# for it when missing; the programs here are 64-bit only, so the 64-bit
# loader is called directly.

VONRA_WINE=${VONRA_WINE:-/usr/lib/wine/wine64}
VONRA_WINESERVER=${VONRA_WINESERVER:-/usr/lib/wine/wineserver}
_vonra_xvfb_pid=""

wine_begin() {
  if [ ! -x "$VONRA_WINE" ]; then
    echo "wine: $VONRA_WINE missing (scripts/install-deps.sh --windows installs wine64)" >&2
    return 1
  fi
  mkdir -p "$1"
  export WINEPREFIX="$1" WINELOADER="$VONRA_WINE" WINEARCH=win64
  # No debug chatter; no Mono or Gecko installer offered on the first start;
  # no window of winedbg when a program crashes (the crash is the result).
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  # The prefix made now, so that the first program's time-out does not
  # include it.
  if [ ! -f "$1/system.reg" ]; then
    timeout 300 "$VONRA_WINE" wineboot --init >/dev/null 2>&1 || true
    "$VONRA_WINESERVER" -w 2>/dev/null || true
  fi
}

wine_display() {
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    _vonra_xvfb_pid=$!
    local i
    for i in $(seq 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      sleep 0.1
    done
    if kill -0 "$_vonra_xvfb_pid" 2>/dev/null; then
      export DISPLAY=":$n"
      return 0
    fi
    _vonra_xvfb_pid=""
  done
  echo "wine: no free X display for Xvfb" >&2
  return 1
}

wine_end() {
  if [ -n "${WINEPREFIX:-}" ]; then
    "$VONRA_WINESERVER" -k 2>/dev/null || true
    "$VONRA_WINESERVER" -w 2>/dev/null || true
  fi
  if [ -n "$_vonra_xvfb_pid" ]; then
    kill "$_vonra_xvfb_pid" 2>/dev/null || true
    wait "$_vonra_xvfb_pid" 2>/dev/null || true
    _vonra_xvfb_pid=""
    unset DISPLAY
  fi
  unset WINEPREFIX WINELOADER WINEARCH WINEDEBUG WINEDLLOVERRIDES
}
