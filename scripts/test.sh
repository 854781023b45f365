#!/usr/bin/env bash
# Builds everything and runs the whole test suite (warnings as errors).
# Usage: scripts/test.sh [preset]   (ci by default; asan and tsan also work)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"
bash scripts/install-deps.sh
bash scripts/format.sh
cmake --workflow --preset "$preset"
