#!/usr/bin/env bash
# Runs the libFuzzer targets (fuzz/) for a given time each, several at once,
# on their seed corpora (fuzz/corpus/<target>/) with their dictionaries
# (fuzz/dict/), and reports executions, coverage and findings per target.
#
#   scripts/fuzz.sh [options] [TARGET...]      (default: every target)
#     -t, --time SECONDS   fuzzing time per target (default 600: ten CPU
#                          minutes, one process each)
#     -j, --jobs N         targets at the same time (default: the CPUs / 2)
#     -w, --workers N      processes per target (libFuzzer -fork=N); the time
#                          is then shared by them, so a target still gets
#                          SECONDS of CPU
#     -b, --build DIR      the clang build (default build/fuzz); configured and
#                          built first unless --no-build
#     -o, --out DIR        corpora, findings and logs of the run (default
#                          DIR/fuzz-run); kept between runs, so a second run
#                          goes on from the first one's corpus
#         --no-build       use the targets already built in DIR
#         --list           print the targets and exit
#
# Each target writes what it finds to OUT/<target>/corpus (the seeds in
# fuzz/corpus stay as they are) and a crashing, hanging or leaking input to
# OUT/<target>/ (crash-*, timeout-*, oom-*, leak-*). The reply target spends
# the last quarter of its time on generated inputs past the size limits of a
# reply line (64 KiB) and a whole reply (1 MiB), with -max_len to match (new
# ones in OUT/fuzz_ftp_reply/large-corpus).
#
# Exit status: 0 when no target found anything, 1 otherwise.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=600
cpus=$(nproc 2>/dev/null || echo 2)
jobs=$(( cpus / 2 > 0 ? cpus / 2 : 1 ))
workers=1
build=$root/build/fuzz
out=
do_build=1
list_only=0
targets=()

usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit "${1:-0}"; }
while [ $# -gt 0 ]; do
  case $1 in
    -t | --time) seconds=$2; shift 2 ;;
    -j | --jobs) jobs=$2; shift 2 ;;
    -w | --workers) workers=$2; shift 2 ;;
    -b | --build) build=$2; shift 2 ;;
    -o | --out) out=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --list) list_only=1; shift ;;
    -h | --help) usage ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; usage 2 >&2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
for n in "$seconds" "$jobs" "$workers"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: not a positive number: $n" >&2; exit 2; }
done
build=$(mkdir -p "$build" && cd "$build" && pwd)
out=${out:-$build/fuzz-run}

# Every target of fuzz/CMakeLists.txt, in its order.
all=$(sed -n 's/^  \(fuzz_[a-z0-9_]*\):.*/\1/p' "$root/fuzz/CMakeLists.txt")
if [ $list_only = 1 ]; then
  echo "$all"
  exit 0
fi
[ ${#targets[@]} -gt 0 ] || read -r -d '' -a targets <<<"$all" || true
for t in "${targets[@]}"; do
  grep -qx "$t" <<<"$all" || { echo "fuzz.sh: no such target: $t (--list)" >&2; exit 2; }
done

# The dictionaries of a target (joined into one: libFuzzer takes one).
dicts_of() {
  case $1 in
    fuzz_ftp_reply | fuzz_pasv | fuzz_epsv) echo ftp ;;
    fuzz_listing) echo listing ;;
    fuzz_mlsd) echo mlsd listing ;;
    fuzz_http_header | fuzz_chunked) echo http ;;
    fuzz_url) echo url ;;
    *) ;;
  esac
}

# The largest input a target gets (the seeds need no more).
max_len_of() {
  case $1 in
    fuzz_socks_reply) echo 65536 ;;
    fuzz_tls_handshake | fuzz_inflate | fuzz_gzip | fuzz_http_header | fuzz_chunked) echo 16384 ;;
    *) echo 4096 ;;
  esac
}
# The reply target spends a quarter of its time on inputs past the size
# limits (a run of one takes up to half a second, against a millisecond for
# the others, so they get a phase of their own with -max_len to match).
readonly large_max_len=1310720
large_share_of() { [ "$1" = fuzz_ftp_reply ] && echo 4 || echo 0; }

# Replies past the size limits, for the reply target (byte 0: no proxy,
# byte 1 bit 0: a line at each wait or everything at once).
make_large_inputs() {
  local dir=$1
  mkdir -p "$dir"
  local login='331 Password required\r\n230 Logged in\r\n211 No features\r\n257 "/" is the current directory\r\n'
  # A reply line of 70 000 bytes: the 331 of the USER command.
  { printf '\x00\x00220 ready\r\n331 '; head -c 70000 /dev/zero | tr '\0' p; printf '\r\n230 ok\r\n221 bye\r\n'; } \
    >"$dir/line-over-64k"
  # A line of 1.1 MB without a line end, all at once, then the close.
  { printf '\x00\x01220 '; head -c 1150000 /dev/zero | tr '\0' x; } >"$dir/line-over-1m-no-crlf"
  # An endless greeting: 14 000 continuation lines (1.1 MB), one per read.
  { printf '\x00\x00'; seq -f '220-%076g' 1 14000 | sed 's/$/\r/'; printf "220 ready\r\n$login"; } \
    >"$dir/greeting-over-1m"
  # A FEAT reply of 1.1 MB after a normal login, everything at once.
  { printf '\x00\x01220 ready\r\n331 pw\r\n230 ok\r\n211-Features:\r\n'
    seq -f ' X-FEATURE-%070g' 1 15000 | sed 's/$/\r/'; printf '211 End\r\n257 "/"\r\n221 bye\r\n'; } \
    >"$dir/feat-over-1m"
}

if [ $do_build = 1 ]; then
  echo "=== fuzz: configure and build in $build"
  CXX=${CXX:-clang++} cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$cpus" --target "${targets[@]}"
fi

mkdir -p "$out"
# Ctrl-C reaches the fuzzers by itself (they stop and print their
# statistics); a TERM to this script is passed on to the ones it started.
stop_all() {
  for t in "${targets[@]}"; do
    [ -f "$out/$t/pid" ] && kill "$(cat "$out/$t/pid")" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  exit 143
}
trap stop_all TERM

# One libFuzzer process (or -fork group): phase NAME for SECONDS, new
# inputs into its first corpus folder; its exit status in ASTATUS.
run_phase() {
  local t=$1 dir=$2 log=$3 secs=$4 max_len=$5
  shift 5
  local args=(-max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len"
              -print_final_stats=1 -artifact_prefix="$dir/")
  [ -s "$dir/$t.dict" ] && args+=(-dict="$dir/$t.dict")
  if [ "$workers" -gt 1 ]; then
    args=("${args[@]/#-max_total_time=*/-max_total_time=$(( (secs + workers - 1) / workers ))}")
    args+=(-fork="$workers" -ignore_crashes=0)
  fi
  (cd "$dir" && exec "$build/fuzz/$t" "${args[@]}" "$@") >"$log" 2>&1 &
  echo $! >"$dir/pid"
  wait $! || astatus=$?
  rm -f "$dir/pid"
}

# One target: its own folder, logs and status file.
run_target() {
  local t=$1 dir=$out/$1
  mkdir -p "$dir/corpus"
  rm -f "$dir/status" "$dir/log-large"
  : >"$dir/$t.dict"
  for d in $(dicts_of "$t"); do cat "$root/fuzz/dict/$d.dict" >>"$dir/$t.dict"; done
  local start=$SECONDS astatus=0 share secs=$seconds
  share=$(large_share_of "$t")
  [ "$share" -gt 0 ] && secs=$(( seconds - seconds / share ))
  run_phase "$t" "$dir" "$dir/log" "$secs" "$(max_len_of "$t")" "$dir/corpus" "$root/fuzz/corpus/$t"
  if [ "$share" -gt 0 ] && [ "$astatus" = 0 ] && [ $(( seconds / share )) -gt 0 ]; then
    make_large_inputs "$dir/large"
    mkdir -p "$dir/large-corpus"
    run_phase "$t" "$dir" "$dir/log-large" $(( seconds / share )) "$large_max_len" \
      "$dir/large-corpus" "$dir/large" "$dir/corpus" "$root/fuzz/corpus/$t"
  fi
  echo "$astatus $((SECONDS - start))" >"$dir/status"
}

echo "=== fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time, $workers process(es) per target; in $out"
for t in "${targets[@]}"; do
  [ -x "$build/fuzz/$t" ] || { echo "fuzz.sh: $build/fuzz/$t is not built" >&2; exit 2; }
done
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  echo "--- $t: started"
  run_target "$t" &
done
wait || true

# What each run did: libFuzzer's final statistics and the findings.
found=0
printf '\n%-20s %7s %12s %9s %7s %7s %7s  %s\n' target seconds executions exec/s cov corpus rss_mb result
for t in "${targets[@]}"; do
  dir=$out/$t
  read -r status took <"$dir/status" 2>/dev/null || { status=?; took=?; }
  logs=("$dir/log")
  [ -f "$dir/log-large" ] && logs+=("$dir/log-large")
  execs=0 cov= rss=0
  for log in "${logs[@]}"; do
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    # fork mode prints no final statistics: its last status line has the count.
    [ -n "$n" ] || n=$(grep -o '^#[0-9]*' "$log" | tail -1 | tr -d '#')
    execs=$((execs + ${n:-0}))
    c=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    [ -n "$c" ] && [ "${cov:-0}" -lt "$c" ] && cov=$c
    r=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
    [ -n "$r" ] && [ "$rss" -lt "$r" ] && rss=$r
  done
  corpus=0
  for c in "$dir/corpus" "$dir/large-corpus"; do
    [ -d "$c" ] && corpus=$((corpus + $(find "$c" -type f | wc -l)))
  done
  findings=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) \
             -newer "$dir/$t.dict")
  result=ok
  if [ "$status" != 0 ] || [ -n "$findings" ]; then
    found=1
    result="FOUND (exit $status): ${findings:-see $dir/log}"
  fi
  per_s=$([ "$took" != "?" ] && [ "$took" -gt 0 ] && echo $((execs / took)) || echo -)
  printf '%-20s %7s %12s %9s %7s %7s %7s  %s\n' "$t" "$took" "$execs" "$per_s" "${cov:--}" "$corpus" "$rss" \
    "$(echo "$result" | tr '\n' ' ')"
done
if [ $found = 1 ]; then
  echo
  echo "To reproduce a finding: $build/fuzz/<target> <file>; to shrink a crash:"
  echo "  $build/fuzz/<target> -minimize_crash=1 -max_total_time=60 -exact_artifact_path=<file>.min <file>"
  for t in "${targets[@]}"; do
    if [ "$(cut -d' ' -f1 "$out/$t/status" 2>/dev/null)" != 0 ]; then
      for log in "$out/$t/log" "$out/$t/log-large"; do
        [ -f "$log" ] || continue
        echo "=== $t: end of $log"
        tail -40 "$log"
      done
    fi
  done
fi
exit $found
