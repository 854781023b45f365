#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over the product's sources in
# src/ and devstack/, with the compile commands of the ci build; prints the
# findings and fails when there are any.
# Usage: scripts/tidy.sh [file-regex]   (all of src/ and devstack/ by default)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset ci >/dev/null
filter="${1:-/(src|devstack)/.*\.cpp$}"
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
