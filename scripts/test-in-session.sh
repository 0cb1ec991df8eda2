#!/usr/bin/env bash
# Runs inside a private D-Bus session: starts a throwaway unlocked keyring,
# then builds and tests. Called by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

keyring_home=$(mktemp -d)
export XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
eval "$(echo -n throwaway | gnome-keyring-daemon --daemonize --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL 2>/dev/null || true
cleanup() {
  pkill -u "$(id -u)" -f "gnome-keyring-daemon.*--components=secrets" 2>/dev/null || true
  rm -rf "$keyring_home"
}
trap cleanup EXIT

jobs=$(nproc)

cmake -S . -B build -DVEXMORIL_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-sanitize -DVEXMORIL_WERROR=ON -DVEXMORIL_SANITIZE=ON -DVEXMORIL_BENCHMARKS=OFF >/dev/null
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs"
