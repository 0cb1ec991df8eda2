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
# Every Wine process runs with its address space laid out without
# randomisation. Wine maps the page it shares with its server at a fixed
# address (0x7ffe0000) a little above its loader, and recent Linux kernels
# start a program's heap at a random point up to 1 GiB above the program's
# end: in one start out of a few thousand the heap lies there, and Wine ends
# at once with status 1 and prints nothing (its "failed to map the shared
# user data" is one of the messages WINEDEBUG=-all hides). Without
# randomisation the heap follows the loader directly. Processes started by
# these commands keep the setting.
fixed_layout=(setarch "$(uname -m)" --addr-no-randomize)

cleanup() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$wine_home"
}
trap cleanup EXIT

# The prefix is made once, then the server stays up (-p) until cleanup ends it.
"${fixed_layout[@]}" wineboot --init >/dev/null 2>&1
"$wineserver" -w
"${fixed_layout[@]}" "$wineserver" -p
# The first program Wine runs on a server starts its system services, which
# stay as long as the server and keep the standard handles they were given:
# given CTest's pipe, they would hold it open, and the test listing would
# never end. So a program of no interest starts them.
"${fixed_layout[@]}" wine cmd.exe /c exit </dev/null >/dev/null 2>&1

"${fixed_layout[@]}" ctest --test-dir "$build" --output-on-failure -j"$test_jobs" "$@"
