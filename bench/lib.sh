# shellcheck shell=bash
# Shared start and clean-up of the benchmarks that drive the real window; sourced by bench/run-*.
# A run gets its own folder, a private Xvfb display and PulseAudio null sink, and its own
# temporary folder (the application's data home, Mesa's shader cache, mpv's files). Whatever
# the run started is stopped on every way out: its end, a failure part-way, Ctrl-C or a TERM.
# Every process the run starts carries KELVORO_BENCH_RUN in its environment; whatever still
# carries it once the benchmark program has ended (a driver or an application left behind by
# a killed program) is ended by its pid.
#
#   bench_init NAME [BUILD_DIR]       sets root, build, clips; checks the application is built
#   bench_start_services              the display and the sound server, exported to children, and
#                                     with KELVORO_BENCH_LOAD=N, N busy processes (at nice 0) that
#                                     load the machine for the rest of the run
#   bench_clip NAME                   prints the path of a generated clip, made on first use
#   bench_need_mpv                    installs Debian's mpv when it is missing
#   bench_wanted ROW                  true when KELVORO_BENCH_ROWS is empty or names ROW (or a
#                                     part of it; names separated by spaces or commas)
#   bench_run COMMAND [ARGUMENT...]   runs the benchmark program; its status is the script's

bench_init() {  # bench_init NAME [BUILD_DIR]
  bench_name=$1
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=${2:-$root/build}
  export KELVORO_APP=$build/src/app/kelvoro
  [ -x "$KELVORO_APP" ] || { echo "$bench_name: no application at $KELVORO_APP" >&2; exit 1; }
  clips=$build/fixtures
  mkdir -p "$clips"
  bench_dir=$(mktemp -d "${TMPDIR:-/tmp}/kelvoro-bench.XXXXXX")
  mkdir -p "$bench_dir/tmp"
  export KELVORO_BENCH_RUN=$bench_dir
  bench_child=
  bench_load_pids=()
  trap bench_stop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
}

bench_start_services() {
  export KELVORO_PULSE_DIR=$bench_dir/pulse
  "$root/scripts/services/xvfb" start "$bench_dir/env"
  "$root/scripts/services/pulse-null-sink" start >> "$bench_dir/env"
  # shellcheck disable=SC1091
  source "$bench_dir/env"
  bench_start_load
}

# N processes that each keep one core busy, so that a run measures playback on a loaded
# machine; the reference players run under the same load. They are at nice 0 whatever this
# script's niceness, carry the run's mark, and end with this script even if it is killed.
bench_start_load() {
  local count=${KELVORO_BENCH_LOAD:-0} i
  [[ $count =~ ^[0-9]+$ ]] || { echo "$bench_name: KELVORO_BENCH_LOAD is a number of processes, not '$count'" >&2; exit 2; }
  for ((i = 0; i < count; i++)); do
    setpriv --pdeathsig KILL -- nice -n "$((-$(nice)))" bash -c 'while :; do :; done' &
    bench_load_pids+=($!)
  done
  [ "$count" -eq 0 ] || echo "$bench_name: $count busy processes load the machine (pids ${bench_load_pids[*]})" >&2
}

bench_clip() {  # bench_clip NAME
  local target=$clips/$1
  if [ ! -f "$target" ]; then
    # Made under another name first: an interrupted run leaves no half-written clip behind.
    "$root/tests/support/make-fixture" "$1" "$bench_dir/tmp/$1" >&2
    mv "$bench_dir/tmp/$1" "$target"
  fi
  echo "$target"
}

bench_need_mpv() {
  command -v mpv >/dev/null 2>&1 && return 0
  echo "$bench_name: installing mpv (the reference player)" >&2
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends mpv \
    >/dev/null || { echo "$bench_name: mpv could not be installed (try apt-get update)" >&2; exit 1; }
}

bench_wanted() {  # bench_wanted ROW
  [ -n "${KELVORO_BENCH_ROWS:-}" ] || return 0
  local w
  for w in ${KELVORO_BENCH_ROWS//,/ }; do [[ $1 == *"$w"* ]] && return 0; done
  return 1
}

# The program runs in the background so that a signal to this script is taken at once and
# passed on; the program then stops what it started before it exits.
bench_run() {
  TMPDIR=$bench_dir/tmp "$@" &
  bench_child=$!
  local status=0
  wait "$bench_child" || status=$?
  bench_child=
  return "$status"
}

# Pids of the live processes that carry this run's mark, other than this script.
bench_marked_pids() {
  local environ pid
  while read -r environ; do
    pid=${environ#/proc/}; pid=${pid%/environ}
    [ "$pid" = $$ ] || echo "$pid"
  done < <(grep -lzxF "KELVORO_BENCH_RUN=$bench_dir" /proc/[0-9]*/environ 2>/dev/null)
  return 0
}

bench_stop() {
  local status=$? pid
  trap - EXIT INT TERM HUP
  if [ -n "${bench_child:-}" ]; then
    kill -TERM "$bench_child" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$bench_child" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$bench_child" 2>/dev/null || true
    wait "$bench_child" 2>/dev/null || true
  fi
  for pid in "${bench_load_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${bench_load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The sound server and the display are stopped below, by their own scripts.
  local keep
  keep=" $(cat "$bench_dir/pulse/run/pid" "$bench_dir/pulse/keepalive.pid" 2>/dev/null | tr '\n' ' ')"
  keep+=" $(sed -n 's/^XVFB_PID=//p' "$bench_dir/env" 2>/dev/null | tr '\n' ' ') "
  for pid in $(bench_marked_pids); do
    [[ $keep == *" $pid "* ]] && continue
    echo "$bench_name: ending left-over process $pid ($(cat "/proc/$pid/comm" 2>/dev/null))" >&2
    kill -KILL "$pid" 2>/dev/null || true
  done
  "$root/scripts/services/pulse-null-sink" stop || true
  "$root/scripts/services/xvfb" stop "$bench_dir/env" || true
  rm -rf "$bench_dir"
  exit "$status"
}
