#!/usr/bin/env bash
# Runs vexmoril-cli once against the in-repo fake DXtrade platform: starts the
# fake with its sample account on 127.0.0.1, puts the demo login into a
# throwaway keyring on a private session bus, writes a temporary
# configuration and runs the given subcommand (status by default). Nothing
# outside a temporary directory is touched; everything is removed at the end.
#
# Usage: scripts/demo-run.sh [SUBCOMMAND]
# Expects vexmoril-cli and fake_platform built in BUILD_DIR (build by default);
# scripts/demo.sh installs and builds first.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
cli="$build_dir/cli/vexmoril-cli"
fake_platform="$build_dir/core/fake_platform"

for program in "$cli" "$fake_platform"; do
  if [ ! -x "$program" ]; then
    echo "$program is not built; run scripts/demo.sh" >&2
    exit 1
  fi
done

# The login is read from the Secret Service: give the run a session bus and a
# keyring of its own (the bus's own chatter is left out of the output).
if [ -z "${VEXMORIL_DEMO_SESSION:-}" ]; then
  export VEXMORIL_DEMO_SESSION=1
  exec dbus-run-session -- bash "$0" "$@" 2> >(grep --line-buffered -v '^dbus-daemon\[' >&2)
fi

work=$(mktemp -d)
fake_pid=""
cleanup() {
  if [ -n "$fake_pid" ]; then
    kill "$fake_pid" 2>/dev/null || true
    wait "$fake_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/private-keyring.sh
start_private_keyring "$work/keyring"
store_demo_login

bash scripts/demo-platform-scenario.sh >"$work/scenario.json"
"$fake_platform" --port 0 --scenario "$work/scenario.json" >"$work/fake.out" 2>"$work/fake.err" &
fake_pid=$!
port=""
for _ in $(seq 1 100); do
  port=$(sed -n "s|^http://127\.0\.0\.1:\([0-9]*\)$|\1|p" "$work/fake.out" | head -n1)
  [ -n "$port" ] && break
  sleep 0.05
done
if [ -z "$port" ]; then
  echo "the fake DXtrade platform did not start:" >&2
  cat "$work/fake.err" >&2
  exit 1
fi

export APPDATA="$work/appdata"
mkdir -p "$APPDATA/vexmoril"
cat >"$APPDATA/vexmoril/config.toml" <<TOML
[broker]
broker_type = "dxtrade"
base_url = "http://127.0.0.1:$port"
TOML

status=0
if [ $# -eq 0 ]; then set -- status; fi
"$cli" "$@" || status=$?
exit "$status"
