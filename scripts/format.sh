#!/usr/bin/env bash
# Checks that every C++ file in the repository is as clang-format (the
# .clang-format at the root) would write it; fails and names the files that
# are not. With --fix, rewrites them instead.
# Usage: scripts/format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
# One clang-format for all files: each difference is reported as
# "<file>:<line>:<col>: error: code should be clang-formatted".
mapfile -t off < <(clang-format --dry-run --Werror "${files[@]}" 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
if [ "${#off[@]}" -gt 0 ]; then
  printf 'format: %s\n' "${off[@]}" >&2
  echo "format: ${#off[@]} file(s) differ from clang-format; run: bash scripts/format.sh --fix" >&2
  exit 1
fi
echo "format: clean (${#files[@]} files)"
