#!/usr/bin/env bash
# Benchmark (not a test): the CPU time that one `vexmoril-cli status` run
# spends on a burst of stream traffic, set beside parsing the same envelopes
# alone. The fake DXtrade platform on 127.0.0.1 sends, on the first stream and
# before the account list, about 30 MB of realistic frames (53,000 of about
# 570 bytes: 70 % quote lists, 23 % trade lists, the rest orders, positions,
# metrics and instruments over 300 symbols, each "len|envelope").
#
# ingest CPU = CPU time (user + system) of a run with the burst minus that
#              of the same run without it
# It prints the ingest CPU, the peak RSS of the run with the burst, and the
# CPU time of parsing the same envelopes with simdjson's DOM parser alone
# and, where node is installed, with Node's JSON.parse alone (one call per
# envelope, nothing built), each the median of RUNS rounds, and the medians
# of the ratios between them taken round by round. A round runs every
# measurement once, so that a machine whose speed drifts during the run
# moves the figures of a round alike.
#
# Usage: scripts/bench-stream.sh [RUNS]      (3 rounds by default)
# BUILD_DIR names the build directory (build by default); the program, the
# fake platform and bench_blast are built there first if needed, with
# BUILD_JOBS parallel jobs (all cores by default). BEFORE_CLI may name another
# vexmoril-cli program (an older build) to measure in the same run, against
# the same fakes and envelopes, for a before/after comparison.
#
# CPU times are taken from the shell's own accounting of its children
# (`times`, in milliseconds); /usr/bin/time only gives the peak RSS.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-3}"
build_dir="${BUILD_DIR:-build}"

# The DXtrade login comes from the Secret Service: run in a private session
# bus with a throwaway keyring.
source scripts/bench-session.sh
enter_bench_session "$@" -- vexmoril-cli fake_platform bench_blast

cli="$build_dir/cli/vexmoril-cli"
before_cli="${BEFORE_CLI:-}"
if [ -n "$before_cli" ] && [ ! -x "$before_cli" ]; then
  echo "BEFORE_CLI is not a program: $before_cli" >&2
  exit 2
fi
fake_platform="$build_dir/core/fake_platform"
blast="$build_dir/core/bench_blast"

start_bench_work

"$blast" scenario "$work/blast.json"
"$blast" scenario "$work/base.json" --without-blast
"$blast" envelopes "$work/envelopes.txt" 2>"$work/envelopes.info"

# Starts a fake platform with scenario $2 and sets fake_url to its base URL.
start_platform() {
  start_fake "$1" "$fake_platform" --port 0 --scenario "$2"
  fake_url="http://127.0.0.1:$fake_port"
}

# Sets cpu_so_far to the user + system CPU seconds the shell's finished
# children have used (`times` runs in this shell, not in a subshell, whose
# children would be others).
children_cpu() {
  times >"$work/times"
  cpu_so_far=$(sed -n 2p "$work/times" | awk '{
    total = 0
    for (i = 1; i <= 2; i++) { split($i, t, /[ms]/); total += t[1] * 60 + t[2] }
    printf "%.3f", total }')
}

# Runs program $3 `status` once against the fake at $2; appends
# "cpu_seconds peak_kb" to $work/$1.results.
measure_once() {
  local name="$1" url="$2" program="$3"
  if [ ! -f "$work/$name/vexmoril/config.toml" ]; then
    mkdir -p "$work/$name/vexmoril"
    cat >"$work/$name/vexmoril/config.toml" <<TOML
[broker]
broker_type = "dxtrade"
base_url = "$url"
TOML
  fi
  local before after
  children_cpu
  before=$cpu_so_far
  APPDATA="$work/$name" /usr/bin/time -f '%M' -o "$work/run.time" \
    "$program" status >"$work/run.out" 2>"$work/run.err" || {
    echo "vexmoril-cli status failed against the fake platform ($name):" >&2
    cat "$work/run.err" >&2
    return 1
  }
  children_cpu
  after=$cpu_so_far
  awk -v a="$after" -v b="$before" -v k="$(cat "$work/run.time")" \
    'BEGIN { printf "%.3f %d\n", a - b, k }' >>"$work/$name.results"
}

start_platform blast "$work/blast.json"
blast_url="$fake_url"
start_platform base "$work/base.json"
base_url="$fake_url"

have_node=""
if command -v node >/dev/null 2>&1; then have_node=1; fi
node_parse() {
  node -e '
    const lines = require("fs").readFileSync(process.argv[1], "utf8").split("\n").filter((l) => l.length);
    const start = process.cpuUsage();
    for (const line of lines) JSON.parse(line);
    const used = process.cpuUsage(start);
    console.log(((used.user + used.system) / 1e6).toFixed(4));' "$work/envelopes.txt"
}

labels=(build)
programs=("$cli")
if [ -n "$before_cli" ]; then
  labels=(before after)
  programs=("$before_cli" "$cli")
fi

# Rounds: in each, the bare parses once and every program once with and once
# without the stream, so that a machine whose speed drifts during the run
# moves all figures of a round alike. The ratios are taken per round, and
# their medians reported.
: >"$work/simdjson.results"
: >"$work/node.results"
for label in "${labels[@]}"; do : >"$work/$label-blast.results"; : >"$work/$label-base.results"; done
for _ in $(seq 1 "$runs"); do
  "$blast" simdjson "$work/envelopes.txt" 1 >>"$work/simdjson.results"
  if [ -n "$have_node" ]; then node_parse >>"$work/node.results"; fi
  for i in "${!labels[@]}"; do
    measure_once "${labels[$i]}-blast" "$blast_url" "${programs[$i]}"
    measure_once "${labels[$i]}-base" "$base_url" "${programs[$i]}"
  done
done

simdjson_s=$(median <"$work/simdjson.results")
node_s=""
if [ -n "$have_node" ]; then node_s=$(median <"$work/node.results"); fi

# One program's figures against the parse-only ones; $1 names it in the report.
report() {
  local label="$1" program="$2"
  local with_s without_s peak_kb base_peak_kb ingest_s ratio node_ratio
  with_s=$(cut -d' ' -f1 "$work/$label-blast.results" | median)
  without_s=$(cut -d' ' -f1 "$work/$label-base.results" | median)
  peak_kb=$(cut -d' ' -f2 "$work/$label-blast.results" | median)
  base_peak_kb=$(cut -d' ' -f2 "$work/$label-base.results" | median)
  ingest_s=$(awk -v a="$with_s" -v b="$without_s" 'BEGIN { printf "%.3f", a - b }')
  # Per round: (with - without) / simdjson, and Node / (with - without).
  paste -d' ' <(cut -d' ' -f1 "$work/$label-blast.results") \
    <(cut -d' ' -f1 "$work/$label-base.results") "$work/simdjson.results" \
    | awk '{ printf "%.4f\n", ($1 - $2) / $3 }' >"$work/$label.ratio"
  ratio=$(median <"$work/$label.ratio")
  echo "$label: $program"
  printf '  vexmoril-cli ingest:      %.3f s  (status with the stream %.3f s, without %.3f s)\n' \
    "$ingest_s" "$with_s" "$without_s"
  printf '  peak RSS with the stream: %.1f MB  (without %.1f MB)\n' \
    "$(awk -v k="$peak_kb" 'BEGIN { print k / 1024 }')" "$(awk -v k="$base_peak_kb" 'BEGIN { print k / 1024 }')"
  printf '  ingest / simdjson parse only:   %.2fx\n' "$ratio"
  if [ -n "$node_s" ]; then
    paste -d' ' <(cut -d' ' -f1 "$work/$label-blast.results") \
      <(cut -d' ' -f1 "$work/$label-base.results") "$work/node.results" \
      | awk '{ printf "%.4f\n", $3 / ($1 - $2) }' >"$work/$label.node"
    node_ratio=$(median <"$work/$label.node")
    printf '  Node parse only / ingest:       %.2fx\n' "$node_ratio"
  fi
}

sed 's/^bench_blast: /stream: /' "$work/envelopes.info"
echo "medians of $runs rounds ($(basename "$build_dir") build); ratios per round"
printf 'simdjson DOM parse only:  %.3f s\n' "$simdjson_s"
if [ -n "$node_s" ]; then printf 'Node JSON.parse only:     %.3f s\n' "$node_s"; fi
for i in "${!labels[@]}"; do report "${labels[$i]}" "${programs[$i]}"; done
