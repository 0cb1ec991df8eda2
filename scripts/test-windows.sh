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
# Fewer side by side than on Linux: every test is a Wine process, all of them
# served by the one wineserver, and the tests that bound a server's answer
# need the processor when their server answers.
test_jobs=${VEXMORIL_TEST_JOBS:-$(($(nproc) * 2))}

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
# The first program Wine runs on a server starts its system services, which
# stay as long as the server and keep the standard handles they were given:
# given CTest's pipe, they would hold it open, and the test listing would
# never end. So a program of no interest starts them.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1

ctest --test-dir "$build" --output-on-failure -j"$test_jobs" "$@"
