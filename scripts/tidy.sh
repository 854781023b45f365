#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the product's sources in
# src/ and devstack/, with the compile commands of the ci build; prints the
# findings and fails when there are any.
# Usage: scripts/tidy.sh [file-regex]      all of src/ and devstack/ by default
#        scripts/tidy.sh --changed [REV]   only the .cpp files changed since REV
#                                          (HEAD~1 by default) or not yet committed
# A file takes about 9 s of one core (the headers it includes dominate), so
# the whole tree is a quarter of an hour on two cores; the test command runs
# the --changed form.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >/dev/null
cmake --preset ci >/dev/null
if [ "${1:-}" = "--changed" ]; then
  rev="${2:-HEAD~1}"
  if ! git rev-parse --verify -q "$rev^{commit}" >/dev/null; then rev="$(git hash-object -t tree /dev/null)"; fi
  mapfile -t changed < <({
    git diff --name-only --diff-filter=d "$rev" -- src devstack
    git ls-files --others --exclude-standard -- src devstack
  } | grep -E '\.cpp$' | sort -u)
  # Files of the other platform are not in this build's compile commands.
  mapfile -t changed < <(printf '%s\n' "${changed[@]}" | grep -v -E '_windows\.cpp$' | grep -v '^$' || true)
  if [ "${#changed[@]}" -eq 0 ]; then
    echo "tidy: no changed sources"
    exit 0
  fi
  filter="($(printf '%s|' "${changed[@]}" | sed 's/|$//; s/\./\\./g'))$"
  echo "tidy: ${#changed[@]} changed file(s) since $rev"
else
  filter="${1:-/(src|devstack)/.*\.cpp$}"
fi
jobs="$(nproc)"
# run-clang-tidy reads compile_commands.json; -quiet keeps it to findings.
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
run-clang-tidy-14 -quiet -j "$jobs" -p build/ci "$filter" >"$out" 2>/dev/null || true
if grep -E "(warning|error):" "$out"; then
  echo "tidy: findings above" >&2
  exit 1
fi
echo "tidy: clean"
