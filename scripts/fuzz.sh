#!/usr/bin/env bash
# Builds the libFuzzer programs of core/fuzz/ and runs each for SECONDS,
# one after another, then reports per target the executions per second and
# whatever it left behind (crash, leak, timeout, out-of-memory inputs).
#
#   bash scripts/fuzz.sh SECONDS [TARGET...]     (targets: stream records config tws cookies websocket content_coding)
#
# g++ compiles the project with address and undefined-behaviour sanitizers and
# -fsanitize-coverage=trace-pc,trace-cmp, linked against LLVM's libFuzzer
# runtime (core/fuzz/coverage_shim.cpp bridges the two). A finding does not end
# a target's run: the fuzzer starts again until the time is used up.
#
# Nothing in the tree changes: each target's corpus (its seeds and regression
# inputs) is copied to a working folder, where the new inputs and the findings
# go. Environment:
#   FUZZ_BUILD_DIR  build folder (build-fuzz)
#   FUZZ_WORK_DIR   working corpora and findings (${TMPDIR:-/tmp}/vexmoril-fuzz); a
#                   target's folder there is emptied when it starts
#   FUZZ_JOBS       build jobs (nproc)
#   FUZZ_MAX_LEN    longest input the fuzzers make, in bytes (16384)
#   FUZZ_TIMEOUT    seconds after which one input counts as a hang (10)
# Never part of the test command or CI: a run takes as long as asked.
set -euo pipefail
cd "$(dirname "$0")/.."

all_targets=(stream records config tws cookies websocket content_coding)
usage() {
  echo "usage: $0 SECONDS [TARGET...]   (targets: ${all_targets[*]})" >&2
  exit 2
}
[ $# -ge 1 ] || usage
seconds=$1
shift
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || usage
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
  [[ " ${all_targets[*]} " == *" $t "* ]] || usage
done

build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
work_dir=${FUZZ_WORK_DIR:-${TMPDIR:-/tmp}/vexmoril-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
max_len=${FUZZ_MAX_LEN:-16384}
timeout=${FUZZ_TIMEOUT:-10}

bash scripts/install-deps.sh --fuzz
runtime=$(dpkg -L libclang-rt-14-dev | grep "/libclang_rt\.fuzzer-$(uname -m)\.a$" | head -n 1)
if [ -z "$runtime" ]; then
  echo "libclang-rt-14-dev has no libFuzzer runtime for $(uname -m)" >&2
  exit 1
fi

cmake -S . -B "$build_dir" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1" \
  -DVEXMORIL_SANITIZE=ON -DVEXMORIL_BENCHMARKS=OFF \
  -DVEXMORIL_FUZZ=ON -DVEXMORIL_FUZZER_RUNTIME="$runtime" >/dev/null
cmake --build "$build_dir" -j"$jobs" --target "${targets[@]/#/fuzz_}"

# The fuzzers never see the debug switch: its lines would flood the log.
unset VEXMORIL_DEBUG
# Sanitizer reports end the input that caused them; libFuzzer keeps that input.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

bin_dir=$(cd "$build_dir/core/fuzz" && pwd)
summary=()
for t in "${targets[@]}"; do
  fuzzer="$bin_dir/fuzz_$t"
  dir="$work_dir/$t"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings" "$dir/logs"
  find "core/fuzz/$t/seeds" -type f ! -name '.*' -exec cp {} "$dir/corpus/" \;
  # A regression input that still fails is reported, and kept out of the
  # corpus: libFuzzer would stop at it again on every start.
  failing=()
  if [ -d "core/fuzz/$t/regressions" ]; then
    while IFS= read -r input; do
      if "$fuzzer" -timeout="$timeout" "$input" >>"$dir/logs/regressions.log" 2>&1; then
        cp "$input" "$dir/corpus/"
      else
        failing+=("$(basename "$input")")
      fi
    done < <(find "core/fuzz/$t/regressions" -type f ! -name '.*' | sort)
  fi

  echo "== $t: ${seconds}s, logs in $dir/logs"
  # libFuzzer stops at its first finding; it starts again on the grown corpus
  # until the time is used up.
  start=$SECONDS
  units=0
  run=0
  problem=""
  while [ $((SECONDS - start)) -lt "$seconds" ]; do
    run=$((run + 1))
    log="$dir/logs/run-$run.log"
    before=$(find "$dir/findings" -type f | wc -l)
    status=0
    # Seeds stay in the corpus even when they add no coverage, and the operands
    # of comparisons count as coverage: the seeds with counts at the limits are
    # one digit away from what the count checks must catch, and only the
    # comparison in the check tells them apart.
    (cd "$dir" && "$fuzzer" -max_total_time=$((seconds - (SECONDS - start))) -max_len="$max_len" \
      -timeout="$timeout" -keep_seed=1 -use_value_profile=1 -print_final_stats=1 \
      -artifact_prefix="$dir/findings/" corpus) >"$log" 2>&1 || status=$?
    done_units=$(sed -nE 's/^stat::number_of_executed_units: ([0-9]+)$/\1/p' "$log" | tail -n 1)
    units=$((units + ${done_units:-0}))
    [ "$status" -eq 0 ] && break
    if [ "$(find "$dir/findings" -type f | wc -l)" -eq "$before" ]; then
      problem=" (the fuzzer failed without a finding, see $log)"
      break
    fi
  done
  elapsed=$((SECONDS - start))
  last=$(grep -hE '^#[0-9]+.*cov: ' "$dir/logs/run-$run.log" | tail -n 1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+) ft: ([0-9]+).*/\1 counters, \2 features/p' <<<"$last")
  line="$t: $units runs in ${elapsed}s, $((units / (elapsed > 0 ? elapsed : 1))) exec/s, coverage ${cov:-?}"
  # A fault that is easy to reach is found again after every start: findings
  # are counted by kind (crash, leak, timeout, oom, slow-unit), a few shown.
  kinds=$(find "$dir/findings" -type f -printf '%f\n' | sed 's/-.*//' | sort -u)
  if [ -z "$kinds" ]; then
    line+=", no findings"
  fi
  for kind in $kinds; do
    files=$(find "$dir/findings" -type f -name "$kind-*" | sort)
    line+=$'\n'"    $(wc -l <<<"$files") $kind input(s), for example:"$'\n'"$(head -n 3 <<<"$files" | sed 's/^/      /')"
  done
  if [ ${#failing[@]} -gt 0 ]; then
    line+=$'\n'"    regression inputs that still fail (not fuzzed; see $dir/logs/regressions.log): ${failing[*]}"
  fi
  summary+=("$line$problem")
done

echo
echo "== summary (${seconds}s per target; working corpora and findings in $work_dir)"
printf '%s\n' "${summary[@]}"
