#!/usr/bin/env bash
# Builds everything and runs the whole test suite (warnings as errors), after
# checking the format of every C++ file and running clang-tidy on the sources
# changed by the last commit (and any not yet committed).
# Usage: scripts/test.sh [preset]   (ci by default; asan and tsan also work)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"
bash scripts/install-deps.sh
bash scripts/format.sh
if [ "$preset" = ci ]; then bash scripts/tidy.sh --changed; fi
cmake --workflow --preset "$preset"
