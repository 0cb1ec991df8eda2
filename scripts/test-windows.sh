#!/usr/bin/env bash
# Runs the Windows build's tests (build-windows/, made by
# scripts/build-windows.sh) under Wine, in a Wine prefix of their own that
# lives in a temporary folder for this run only: its Credential Manager, its
# registry and its user folders are thrown away at the end.
#
# One wineserver serves the whole run: it is started before CTest, so that the
# tests running side by side share it, and ended with the run. Nothing waits on
# a dialog: Wine neither offers to install its .NET and HTML engines nor
# prints its debugging channels.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-windows
test_jobs=${VEXMORIL_TEST_JOBS:-$(($(nproc) * 4))}

wine_home=$(mktemp -d)
export WINEPREFIX=$wine_home/prefix
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# No display: the programs are console programs.
unset DISPLAY WAYLAND_DISPLAY
wineserver=$(command -v wineserver)

cleanup() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$wine_home"
}
trap cleanup EXIT

# The prefix is made once, then the server stays up (-p) until cleanup ends it.
wineboot --init >/dev/null 2>&1
"$wineserver" -w
"$wineserver" -p

ctest --test-dir "$build" --output-on-failure -j"$test_jobs" "$@"
