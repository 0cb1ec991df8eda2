#!/usr/bin/env bash
# Sets up the machine, builds the program and runs it against the in-repo fake
# DXtrade platform with a sample account, on 127.0.0.1 only.
# Usage: scripts/demo.sh [SUBCOMMAND]   (status by default)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Same configuration as the test command, so the two share one build.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1" >/dev/null
cmake --build build -j"$(nproc)" --target vexmoril-cli fake_platform >/dev/null
exec bash scripts/demo-run.sh "$@"
