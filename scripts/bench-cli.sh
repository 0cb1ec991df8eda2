#!/usr/bin/env bash
# Benchmark (not a test): runs `vexmoril-cli status` several times against the
# in-repo fake DXtrade platform (its stream busy: a frame every 20 ms) and the
# fake TWS gateway, both on 127.0.0.1, and reports the median wall time and
# the peak memory (/usr/bin/time -v).
# For DXtrade it also reports the time beyond the fixed waits of its connect
# sequence (3 s after ACCOUNTS, 2 s sleep, 2 s drain, 0.5 s after a settings
# write, and 3 s more when the stream is reopened), and the wall time of runs
# whose login the platform refuses: those end after the login page and the
# login request, so they show the program's start (loading, configuration,
# credential look-ups) and one login exchange without the waits.
#
# Usage: scripts/bench-cli.sh [RUNS]      (5 runs per back end by default)
# BUILD_DIR names the build directory (build by default); the program and
# both fakes are built there first if needed, with BUILD_JOBS parallel jobs
# (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-5}"
build_dir="${BUILD_DIR:-build}"

# The DXtrade login comes from the Secret Service: run in a private session
# bus with a throwaway keyring.
source scripts/bench-session.sh
enter_bench_session "$@" -- vexmoril-cli fake_platform fake_gateway

cli="$build_dir/cli/vexmoril-cli"
fake_platform="$build_dir/core/fake_platform"
fake_gateway="$build_dir/core/fake_gateway"

start_bench_work

# One timed run: prints "wall_ms peak_kb fixed_ms", fixed_ms being the fixed
# waits the run's own diagnostic lines show it went through.
timed_status() {
  local appdata="$1" backend="$2"
  local err="$work/run.err" timing="$work/run.time"
  local start end
  start=$(date +%s%N)
  APPDATA="$appdata" /usr/bin/time -v -o "$timing" "$cli" status >/dev/null 2>"$err" || {
    echo "vexmoril-cli status failed against the fake $backend:" >&2
    cat "$err" >&2
    return 1
  }
  end=$(date +%s%N)
  local peak fixed=0
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$timing")
  if [ "$backend" = dxtrade ]; then
    fixed=7000
    grep -q 'USER_SETTINGS missing STOCK route' "$err" && fixed=$((fixed + 500))
    grep -q '^\[connect\] New WS handshake' "$err" && fixed=$((fixed + 3000))
  fi
  echo "$(((end - start) / 1000000)) $peak $fixed"
}

bench() {
  local backend="$1" appdata="$2"
  local results="$work/$backend.results"
  : >"$results"
  for _ in $(seq 1 "$runs"); do timed_status "$appdata" "$backend" >>"$results"; done
  local wall peak beyond
  wall=$(cut -d' ' -f1 "$results" | median)
  peak=$(cut -d' ' -f2 "$results" | median)
  beyond=$(awk '{ print $1 - $3 }' "$results" | median)
  printf '%-8s runs=%s median wall=%s ms  median peak RSS=%s KB (%.1f MB)' \
    "$backend" "$runs" "$wall" "$peak" "$(echo "$peak" | awk '{ print $1 / 1024 }')"
  if [ "$backend" = dxtrade ]; then printf '  beyond fixed waits=%s ms' "$beyond"; fi
  printf '\n'
}

# A busy stream: a frame every 20 ms, as a live platform sends quotes.
bash scripts/demo-platform-scenario.sh 20 >"$work/scenario.json"
start_fake fake_platform "$fake_platform" --port 0 --scenario "$work/scenario.json"
platform_port="$fake_port"
mkdir -p "$work/dxtrade/vexmoril"
cat >"$work/dxtrade/vexmoril/config.toml" <<TOML
[broker]
broker_type = "dxtrade"
base_url = "http://127.0.0.1:$platform_port"
TOML

start_fake fake_gateway "$fake_gateway" --port 0
gateway_port="$fake_port"
mkdir -p "$work/ibkr/vexmoril"
cat >"$work/ibkr/vexmoril/config.toml" <<TOML
[broker]
broker_type = "ibkr"
base_url = "http://127.0.0.1"
gateway_address = "127.0.0.1:$gateway_port"
TOML

# Runs that end at a refused login, four times as many (they are short).
bench_refused_login() {
  local results="$work/refused.results" err="$work/refused.err"
  local count=$((runs * 4)) start end
  : >"$results"
  printf %s not-the-password |
    secret-tool store --label="vexmoril password" service vexmoril username password
  for _ in $(seq 1 "$count"); do
    start=$(date +%s%N)
    if APPDATA="$work/dxtrade" "$cli" status >/dev/null 2>"$err"; then
      echo "vexmoril-cli status signed in with a wrong password" >&2
      return 1
    fi
    end=$(date +%s%N)
    grep -q 'Connection failed: login failed' "$err" || { cat "$err" >&2; return 1; }
    echo "$(((end - start) / 1000))" >>"$results"
  done
  printf %s demo-password |
    secret-tool store --label="vexmoril password" service vexmoril username password
  printf 'refused login runs=%s median wall=%s ms\n' "$count" \
    "$(median <"$results" | awk '{ printf "%.1f", $1 / 1000 }')"
}

echo "vexmoril-cli status, $runs runs per back end ($(basename "$build_dir") build)"
bench dxtrade "$work/dxtrade"
bench ibkr "$work/ibkr"
bench_refused_login
