#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: packages already present are left alone. With --fuzz also what
# scripts/fuzz.sh needs beyond that (the build and the tests never need it);
# with --windows what the Windows build and its tests under Wine need
# (scripts/build-windows.sh, scripts/test-windows.sh), and the source entries
# the dependency prefix is built from.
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
  # The Unicode character database the TWS upper-casing table is checked against.
  python3 unicode-data
)
windows=false
if [ "${1:-}" = "--fuzz" ]; then
  # LLVM's libFuzzer runtime, linked into fuzzers that g++ compiles.
  packages+=(libclang-rt-14-dev)
elif [ "${1:-}" = "--windows" ]; then
  windows=true
  # The cross compiler (POSIX threads), zlib for it, Wine to run the programs
  # (its TLS needs GnuTLS, which Debian does not pull in), apt-get source's
  # unpacker and CLDR's Windows zone names for the time-zone database.
  packages+=(g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
             wine wine64 libgnutls30 dpkg-dev unicode-cldr-core)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
updated=false

# The Windows dependencies are cross-built from Debian's source packages: a
# deb-src entry beside the machine's own entry for bookworm, when there is
# none yet.
if $windows && [ -z "$(apt-get source --print-uris fmtlib 2>/dev/null | grep '\.dsc')" ]; then
  uri=$(awk '/^URIs:/ { uri = $2 } /^Suites:/ && / bookworm( |$)/ { print uri; exit }' \
          /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) break;
                             if ($(i + 1) == "bookworm") { print $i; exit } }' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    echo "install-deps: no apt entry for bookworm to add source packages beside" >&2
    exit 1
  fi
  printf 'Types: deb-src\nURIs: %s\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" | $SUDO tee /etc/apt/sources.list.d/vexmoril-sources.sources >/dev/null
  $SUDO apt-get update -q
  updated=true
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if ! $updated; then $SUDO apt-get update -q; fi
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
