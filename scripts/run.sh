#!/usr/bin/env bash
# The main job, on a fresh machine: builds the programs and shows them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vonra
bin=build/default/bin
"$bin/vonra" --help
"$bin/vonra" version
