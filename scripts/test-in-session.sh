#!/usr/bin/env bash
# Runs inside a private D-Bus session: starts a throwaway unlocked keyring,
# then builds and tests. Called by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

keyring_home=$(mktemp -d)
source scripts/private-keyring.sh
start_private_keyring "$keyring_home"
cleanup() {
  if [ -n "$keyring_pid" ]; then kill "$keyring_pid" 2>/dev/null || true; fi
  rm -rf "$keyring_home"
}
trap cleanup EXIT

jobs=$(nproc)
# Most tests wait on sockets, timers and child processes rather than on the
# processor, so CTest runs several of them per core.
test_jobs=$((jobs * 4))

# A build directory keeps the generator it was first configured with. Both
# builds compile each target's sources as one (a unity build), so that the
# templates they share are compiled once per target instead of once per file.
configure() {
  local dir=$1
  shift
  local generator=()
  if [ ! -f "$dir/CMakeCache.txt" ]; then generator=(-G Ninja); fi
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 "$@" >/dev/null
}

# Line tables are enough debug information for test failures and sanitizer
# reports. The sanitizer build is not optimised, which halves its compile time
# (the sanitizers find the same faults), and links with lld; the other build
# keeps the system linker, which is strict about library order.
configure build-sanitize -DVEXMORIL_WERROR=ON -DVEXMORIL_SANITIZE=ON -DVEXMORIL_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" -DCMAKE_EXE_LINKER_FLAGS="-fuse-ld=lld"
cmake --build build-sanitize -j"$jobs"

# Each suite runs while the next build compiles beside it at the lowest
# priority, so the tests get the processor whenever they need it (most of
# them wait on sockets, timers and child processes): the sanitizer suite
# beside the Windows cross-build (with its dependency prefix the first time on
# a machine), the Windows suite under Wine beside the warnings-as-errors
# build; that build's suite runs last. Each report follows the build that ran
# beside its suite.
sanitize_log=$(mktemp)
ctest --test-dir build-sanitize --output-on-failure -j"$test_jobs" >"$sanitize_log" 2>&1 &
sanitize_pid=$!
windows_status=0
nice -n 19 bash scripts/build-windows.sh || windows_status=$?
sanitize_status=0
wait "$sanitize_pid" || sanitize_status=$?
echo "== Test suite, sanitizer build (build-sanitize)"
cat "$sanitize_log"
rm -f "$sanitize_log"

windows_log=$(mktemp)
windows_pid=
if [ "$windows_status" -eq 0 ]; then
  bash scripts/test-windows.sh >"$windows_log" 2>&1 &
  windows_pid=$!
fi
build_status=0
configure build -DVEXMORIL_WERROR=ON -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1" &&
  nice -n 19 cmake --build build -j"$jobs" || build_status=$?
if [ -n "$windows_pid" ]; then
  wait "$windows_pid" || windows_status=$?
  echo "== Test suite, Windows build under Wine (build-windows)"
  cat "$windows_log"
fi
rm -f "$windows_log"

main_status=0
if [ "$build_status" -eq 0 ]; then
  echo "== Test suite, warnings-as-errors build (build)"
  ctest --test-dir build --output-on-failure -j"$test_jobs" || main_status=$?
else
  main_status=$build_status
fi

if [ "$sanitize_status" -ne 0 ]; then exit "$sanitize_status"; fi
if [ "$main_status" -ne 0 ]; then exit "$main_status"; fi
exit "$windows_status"
