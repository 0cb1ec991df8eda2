#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: packages already present are left alone. With --fuzz also what
# scripts/fuzz.sh needs beyond that (the build and the tests never need it).
set -euo pipefail

packages=(
  cmake g++ make pkg-config git
  libsimdjson-dev nlohmann-json3-dev libfmt-dev
  libtomlplusplus-dev libcli11-dev
  libcurl4-openssl-dev zlib1g-dev libbrotli-dev libzstd-dev libboost1.81-dev libssl-dev openssl ca-certificates
  libhowardhinnant-date-dev tzdata
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-user-session
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  time ninja-build lld
)
if [ "${1:-}" = "--fuzz" ]; then
  # LLVM's libFuzzer runtime, linked into fuzzers that g++ compiles.
  packages+=(libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
