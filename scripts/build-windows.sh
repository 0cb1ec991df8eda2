#!/usr/bin/env bash
# Cross-builds the Windows program and its tests with mingw-w64: first the
# libraries it links with (scripts/windows-prefix.sh, cached outside the
# clone), then build-windows/, with warnings as errors and a unity build as the
# Linux builds. Leaves the program for Windows users in
# build-windows/vexmoril-cli-windows/ (vexmoril-cli.exe, its tzdata folder and
# config.example.toml) and the same as build-windows/vexmoril-cli-windows.zip.
#
# scripts/test-windows.sh runs the tests under Wine. Needs the packages that
# scripts/install-deps.sh --windows installs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${VEXMORIL_JOBS:-$(nproc)}
build=build-windows

prefix=$(bash scripts/windows-prefix.sh)

# A build made against another prefix (older packages or script) starts
# afresh: its cache names that prefix's files.
if [ -f "$build/CMakeCache.txt" ] &&
   ! grep -qxF "VEXMORIL_WINDOWS_PREFIX:UNINITIALIZED=$prefix" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
generator=()
if [ ! -f "$build/CMakeCache.txt" ]; then generator=(-G Ninja); fi
# Optimised as the Linux build is, but without debug information: statically
# linked, each test program would carry hundreds of megabytes of it, and
# nothing reads it under Wine.
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DVEXMORIL_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
  -DVEXMORIL_WERROR=ON -DVEXMORIL_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j"$jobs"

# What a Windows user needs: the program (it imports only the system's own
# DLLs), the time-zone database it reads from beside itself, and the sample
# configuration.
package=$build/vexmoril-cli-windows
rm -rf "$package" "$package.zip"
mkdir -p "$package"
x86_64-w64-mingw32-strip -o "$package/vexmoril-cli.exe" "$build/cli/vexmoril-cli.exe"
cp -r "$build/cli/tzdata" "$package/tzdata"
cp config.example.toml "$package/"
(cd "$build" && cmake -E tar cf vexmoril-cli-windows.zip --format=zip vexmoril-cli-windows)
echo "Windows program: $package (and $package.zip)"
