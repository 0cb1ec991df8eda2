# Sourced (not run) by the benchmark scripts, from the project's top folder:
# what they share to build their programs, to run inside a private D-Bus
# session whose throwaway keyring holds the demo login, and to start the fake
# servers they measure against and stop them again.

# Builds the targets named after "--" in $build_dir (configured first if there
# is none, with BUILD_JOBS parallel jobs, all cores by default), then runs the
# calling script again, with the arguments before "--", inside a private
# session bus. Returns only when already there.
#   enter_bench_session "$@" -- TARGET...
enter_bench_session() {
  [ -n "${VEXMORIL_BENCH_SESSION:-}" ] && return 0
  local args=()
  while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
  shift
  if [ ! -d "$build_dir" ]; then
    cmake -S . -B "$build_dir" >/dev/null
  fi
  cmake --build "$build_dir" -j"${BUILD_JOBS:-$(nproc)}" --target "$@" >/dev/null
  export VEXMORIL_BENCH_SESSION=1
  exec dbus-run-session -- bash "$0" "${args[@]}" 2> >(grep --line-buffered -v '^dbus-daemon\[' >&2)
}

# Makes the scratch folder $work, removed at exit together with every fake
# that start_fake started, and a keyring in it that holds the demo login.
fake_pids=()
start_bench_work() {
  work=$(mktemp -d)
  trap stop_bench_work EXIT
  source scripts/private-keyring.sh
  start_private_keyring "$work/keyring"
  store_demo_login
}

stop_bench_work() {
  for pid in "${fake_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${fake_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# Starts a fake server (the command after NAME) in the background and sets
# fake_port to the port it announced ("http://127.0.0.1:PORT" or "listening
# on 127.0.0.1:PORT"). Not run in a subshell, so that the cleanup knows its
# process id.
#   start_fake NAME COMMAND...
fake_port=""
start_fake() {
  local name="$1"; shift
  local out="$work/$name.out"
  "$@" >"$out" 2>"$work/$name.err" &
  fake_pids+=("$!")
  fake_port=""
  for _ in $(seq 1 200); do
    fake_port=$(sed -n 's/.*127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' "$out" 2>/dev/null | head -n1)
    [ -n "$fake_port" ] && return 0
    sleep 0.05
  done
  echo "$name did not start:" >&2
  cat "$work/$name.err" >&2
  return 1
}

# The median of the numbers on standard input, one per line.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
