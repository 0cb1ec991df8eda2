#!/usr/bin/env bash
# Sets up the machine and builds the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
echo "Built the core library in build/ (the command-line program is not part of this build yet)."
