#!/usr/bin/env bash
# Builds the libFuzzer programs (the `fuzz` preset: clang 14, ASan + UBSan)
# and runs each in turn for a while, starting from its seed corpus.
#
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]
#   seconds-per-target  180 by default
#   target              json relay_frame yamux_header yamux_session
#                       websocket_frame http_request_checks pem tls_identity
#                       request_head latest checksums signature zip
#                       (all of them when none is named)
#
# Seeds come from fuzz/corpus/<target>/ and are never written; the working
# corpus grows in build/fuzz/corpus/<target>/ and is reused by later runs.
# What a run finds (crash-*, leak-*, timeout-*, oom-*) is kept in
# build/fuzz/findings/<target>/, the full output in build/fuzz/logs/. One
# fuzzer runs at a time, niced, on one core. Exit status 1 if anything was
# found.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-180}"
[ $# -gt 0 ] && shift
all=(json relay_frame yamux_header yamux_session websocket_frame http_request_checks pem tls_identity
     request_head latest checksums signature zip)
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

# The longest input worth trying, the dictionary, and the time one input may
# take before it counts as a hang.
settings() {
  case "$1" in
    json) echo "4096 json 10" ;;
    relay_frame) echo "4096 - 10" ;;
    yamux_header) echo "64 - 10" ;;
    yamux_session) echo "4096 - 30" ;;
    websocket_frame) echo "4096 websocket 10" ;;
    http_request_checks) echo "2048 http 10" ;;
    pem) echo "4096 pem 10" ;;
    tls_identity) echo "6144 pem 10" ;;
    request_head) echo "2048 http 10" ;;
    latest) echo "128 - 10" ;;
    checksums) echo "4096 - 10" ;;
    signature) echo "1024 - 10" ;;
    zip) echo "8192 - 10" ;;
    *) return 1 ;;
  esac
}
for t in "${targets[@]}"; do
  settings "$t" >/dev/null || { echo "fuzz.sh: unknown target $t (one of: ${all[*]})" >&2; exit 2; }
done

bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
nice -n 10 cmake --build --preset fuzz

out=build/fuzz
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
found=0
summary=()
for t in "${targets[@]}"; do
  read -r max_len dict timeout < <(settings "$t")
  corpus="$out/corpus/$t" findings="$out/findings/$t" log="$out/logs/$t.log"
  mkdir -p "$corpus" "$findings" "$out/logs"
  args=(-max_total_time="$seconds" -max_len="$max_len" -timeout="$timeout" -rss_limit_mb=2048
        -print_final_stats=1 -artifact_prefix="$findings/")
  [ "$dict" != "-" ] && args+=(-dict="fuzz/$dict.dict")
  before=$(ls "$findings")
  echo "fuzz.sh: $t for ${seconds}s (log: $log)"
  nice -n 10 "$out/fuzz/${t}_fuzz" "${args[@]}" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1 || true
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # A run that stopped at a finding may not print its statistics: the last
  # status line ("#<runs> ...") tells then.
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -1)
  runs="${runs:-0}"
  # Executions over every run kept in this build folder.
  total_file="$out/logs/$t.executions"
  total=$(( $(cat "$total_file" 2>/dev/null || echo 0) + runs ))
  echo "$total" >"$total_file"
  new=$(comm -13 <(echo "$before") <(ls "$findings") | tr '\n' ' ')
  line="$t: $runs executions ($total in all runs kept in $out)"
  if [ -n "${new// /}" ]; then
    found=1
    what=$(grep -m1 -E "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|invariant broken" \
      "$log" || true)
    line="$line — FOUND ${new}— ${what:-see the log}"
  else
    line="$line, nothing found"
  fi
  echo "$line"
  summary+=("$line")
done

echo
echo "fuzz.sh: summary"
for line in "${summary[@]}"; do echo "  $line"; done
[ "$found" -eq 0 ] || { echo "fuzz.sh: findings are in $out/findings/<target>/; reproduce with $out/fuzz/<target>_fuzz <file>"; exit 1; }
