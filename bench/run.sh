#!/usr/bin/env bash
# Builds the benchmarks in a Release configuration of their own and runs them
# all, then prints their summaries. Usage: bench/run.sh [build-dir]
# Environment: TRANSFER_RUNS (default 5), IDLE_RUNS (3), RATE_RUNS (3), FTP_RUNS (5), INFLATE_RUNS (7), QUEUE_RUNS (7),
# SOAK_TRANSFERS (10000 per mode; the soak takes about ten minutes), SOAK_MODES (session,fresh),
# ONLY (a space-separated list of the benchmarks to run, e.g. ONLY=bench_soak).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
logs=$build/bench-logs
mkdir -p "$logs"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON >/dev/null
all="bench_transfer bench_idle_wait bench_rate_limit bench_ftp bench_inflate bench_soak bench_app_queue"
names=${ONLY:-$all}
for name in $names; do
  [[ " $all " == *" $name "* ]] || { echo "run.sh: no benchmark $name (one of: $all)" >&2; exit 2; }
done
# shellcheck disable=SC2086
cmake --build "$build" --target $names

status=0
run() {
  local name=$1
  shift
  [[ " $names " == *" $name "* ]] || return 0
  echo
  echo "=== $name $*"
  # A failed transfer must not hide the other results.
  if ! "$build/bench/$name" "$@" | tee "$logs/$name.log"; then
    echo "$name: FAILED (exit status ${PIPESTATUS[0]})" | tee -a "$logs/$name.log"
    status=1
  fi
}

start=$SECONDS
run bench_transfer --runs="${TRANSFER_RUNS:-5}"
run bench_idle_wait --runs="${IDLE_RUNS:-3}"
run bench_rate_limit --runs="${RATE_RUNS:-3}"
# Starts the vsftpd peer itself (root); prints SKIPPED when it cannot.
run bench_ftp --runs="${FTP_RUNS:-5}"
run bench_inflate --runs="${INFLATE_RUNS:-7}"
# Starts the vsftpd peer itself too.
run bench_soak --transfers="${SOAK_TRANSFERS:-10000}" --modes="${SOAK_MODES:-session,fresh}"
# The window's queue (offscreen), vsftpd started by itself as well.
run bench_app_queue --runs="${QUEUE_RUNS:-7}"

echo
echo "=== summary ($((SECONDS - start)) s; logs in $logs)"
for name in $names; do
  sed -n '/^SUMMARY$/,$p' "$logs/$name.log" | sed '1d'
  grep -h 'FAILED' "$logs/$name.log" || true
done
exit $status
