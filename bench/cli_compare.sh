#!/usr/bin/env bash
# portulan-ftp side by side with curl and lftp on the same work, in one run,
# against vsftpd on 127.0.0.1 (started here from tests/peers, stopped at the
# end). Runs are interleaved (ours, then each peer, N times); every run is
# printed, then min / median / max and the ratio of the medians (ours over
# the peer's time: above 1 means ours is faster).
#
#   bench/cli_compare.sh [BUILD_DIR]        (root; default build-bench)
#   RUNS=5 ONLY=download,upload,many,mirror,ftps MIB=1024 bench/cli_compare.sh
#   BENCH_DIR=/dev/shm ...   the served and local files on tmpfs (default /tmp)
#
# Work:
#   download  one file of MIB MiB to a local file (curl; default options)
#   upload    the same file up (curl -T; who goes first alternates, with a
#             sync before each, as a removed 1 GiB file still occupies the disk),
#             and bench/stor_ceiling.py: a bare STOR sender, what the server takes
#   many      200 files of 4 KiB in one run (one curl invocation of the 200
#             URLs, lftp mget)
#   mirror    a tree of 1,000 files of 4 KiB in 20 folders (lftp mirror -P N,
#             N = 1 and 4; ours get -r --parallel N)
#   ftps      explicit FTPS, 100 files of 4 KiB in one run (lftp mget)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-bench}
OURS=$BUILD/cli/portulan-ftp
RUNS=${RUNS:-5}
MIB=${MIB:-1024}
ONLY=${ONLY:-download,upload,many,mirror,ftps}
[ -x "$OURS" ] || { echo "cli_compare: $OURS missing (build the portulan-ftp target)" >&2; exit 2; }
for tool in curl lftp python3; do
  command -v $tool >/dev/null || { echo "cli_compare: $tool missing (scripts/install-peers.sh)" >&2; exit 2; }
done
[ "$(id -u)" -eq 0 ] || { echo "cli_compare: needs root (it starts vsftpd)" >&2; exit 2; }

WORK=$(mktemp -d "${BENCH_DIR:-/tmp}/cli-compare.XXXXXX")
chmod 755 "$WORK"   # vsftpd serves WORK/served as the test user
STATES=()
cleanup() {
  for s in "${STATES[@]}"; do "$ROOT/tests/peers/stop.sh" "$s" >/dev/null 2>&1 || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

SERVED=$WORK/served
mkdir -p "$SERVED"
chmod 777 "$SERVED"
wants() { [[ ",$ONLY," == *",$1,"* ]]; }

# vsftpd, plain or with explicit TLS (prints PORT, STATE, USER, PASS).
start_vsftpd() {
  local out
  out=$(TLS=$1 "$ROOT/tests/peers/vsftpd/start.sh" 0 "$SERVED")
  eval "$(echo "$out" | grep -E '^(PORT|STATE|USER|PASS)=')"
  STATES+=("$STATE")
}

now() { date +%s%N; }
# run NAME CMD...: one timed run, appended to WORK/times.NAME (seconds).
run() {
  local name=$1
  shift
  local start end
  start=$(now)
  if ! "$@" >"$WORK/out.log" 2>&1; then
    echo "cli_compare: $name failed: $*" >&2
    tail -5 "$WORK/out.log" >&2
    exit 1
  fi
  end=$(now)
  python3 -c "print(f'{($end-$start)/1e9:.4f}')" >>"$WORK/times.$name"
}

# summary LABEL UNIT AMOUNT OURS PEER...: per tool min/median/max of the
# rate (AMOUNT per second) and the ratio of the medians.
summary() {
  local label=$1 unit=$2 amount=$3 ours=$4
  shift 4
  python3 - "$WORK" "$label" "$unit" "$amount" "$ours" "$@" <<'EOF'
import statistics, sys
work, label, unit, amount, ours, peers = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5], sys.argv[6:]
def rates(name):
    return [amount / float(t) for t in open(f"{work}/times.{name}").read().split()]
def line(name):
    r = rates(name)
    return f"  {name:<22} min {min(r):9.1f}  median {statistics.median(r):9.1f}  max {max(r):9.1f} {unit}", statistics.median(r)
print(label)
text, mine = line(ours)
print(text)
for p in peers:
    text, theirs = line(p)
    print(text + f"   ours/this {mine / theirs:5.2f}x")
EOF
}

url() { echo "ftp://$USER:$PASS@127.0.0.1:$PORT/$1"; }

# The trusted server certificates of this run only (the FTPS figure looks them up).
export XDG_CONFIG_HOME=$WORK/config
start_vsftpd none
export PORTULAN_PASSWORD=$PASS
RESULTS=$WORK/results
: >"$RESULTS"

if wants download || wants upload; then
  head -c $((MIB * 1024 * 1024)) /dev/urandom >"$SERVED/big.bin"
  chmod 644 "$SERVED/big.bin"
  cp "$SERVED/big.bin" "$WORK/local.bin"
fi

if wants download; then
  for ((i = 1; i <= RUNS; i++)); do
    rm -f "$WORK/dl.bin"; run ours-get "$OURS" -q get "ftp://$USER@127.0.0.1:$PORT/big.bin" -o "$WORK/dl.bin"
    cmp -s "$WORK/dl.bin" "$SERVED/big.bin" || { echo "cli_compare: our download differs" >&2; exit 1; }
    rm -f "$WORK/dl.bin"; run curl-get curl -s -o "$WORK/dl.bin" "$(url big.bin)"
  done
  rm -f "$WORK/dl.bin"
  summary "download of $MIB MiB to a file" MiB/s "$MIB" ours-get curl-get >>"$RESULTS"
fi

if wants upload; then
  ours_put() {
    run ours-put "$OURS" -q put "$WORK/local.bin" "ftp://$USER@127.0.0.1:$PORT/up.bin"
    cmp -s "$SERVED/up.bin" "$WORK/local.bin" || { echo "cli_compare: our upload differs" >&2; exit 1; }
    rm -f "$SERVED/up.bin"
  }
  curl_put() {
    run curl-put curl -s -T "$WORK/local.bin" "$(url up.bin)"
    rm -f "$SERVED/up.bin"
  }
  # What the receiving server takes at most: a bare STOR sender.
  ceiling_put() {
    run stor-ceiling "$ROOT/bench/stor_ceiling.py" 127.0.0.1 "$PORT" "$USER" "$PASS" "$WORK/local.bin" up.bin
    cmp -s "$SERVED/up.bin" "$WORK/local.bin" || { echo "cli_compare: the ceiling's upload differs" >&2; exit 1; }
    rm -f "$SERVED/up.bin"
  }
  # Who goes first alternates: the writes a removed 1 GiB file leaves to the
  # disk slow whoever comes right after it.
  for ((i = 1; i <= RUNS; i++)); do
    sync
    if ((i % 2)); then ours_put; sync; curl_put; else curl_put; sync; ours_put; fi
    sync
    ceiling_put
  done
  summary "upload of $MIB MiB" MiB/s "$MIB" ours-put curl-put stor-ceiling >>"$RESULTS"
fi
rm -f "$SERVED/big.bin" "$WORK/local.bin"

make_small() {  # DIR COUNT
  mkdir -p "$1"
  python3 - "$1" "$2" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, f"f{i:04d}.dat"), "wb") as f:
        f.write(os.urandom(4096))
EOF
  chmod -R a+rX "$1"
}

if wants many; then
  make_small "$SERVED/many" 200
  ours_urls=() curl_args=()
  for f in "$SERVED"/many/*.dat; do
    n=$(basename "$f")
    ours_urls+=("ftp://$USER@127.0.0.1:$PORT/many/$n")
    curl_args+=(-O "$(url "many/$n")")
  done
  for ((i = 1; i <= RUNS; i++)); do
    rm -rf "$WORK/d"; mkdir -p "$WORK/d"; run ours-many "$OURS" -q get -o "$WORK/d/" "${ours_urls[@]}"
    diff -r -q "$WORK/d" "$SERVED/many" >/dev/null || { echo "cli_compare: our files differ" >&2; exit 1; }
    rm -rf "$WORK/d"; mkdir -p "$WORK/d"; run curl-many curl -s --output-dir "$WORK/d" "${curl_args[@]}"
    rm -rf "$WORK/d"; mkdir -p "$WORK/d"
    run lftp-mget lftp -c "open -u $USER,$PASS ftp://127.0.0.1:$PORT; mget -O $WORK/d many/*.dat"
  done
  rm -rf "$WORK/d"
  summary "200 files of 4 KiB in one run" files/s 200 ours-many curl-many lftp-mget >>"$RESULTS"
fi

if wants mirror; then
  for ((k = 0; k < 20; k++)); do make_small "$SERVED/tree/dir$k" 50; done
  for n in 1 4; do
    for ((i = 1; i <= RUNS; i++)); do
      rm -rf "$WORK/m"; run "ours-mirror-P$n" "$OURS" -q get -r --parallel "$n" "ftp://$USER@127.0.0.1:$PORT/tree/" "$WORK/m"
      diff -r -q "$WORK/m" "$SERVED/tree" >/dev/null || { echo "cli_compare: our mirror differs" >&2; exit 1; }
      rm -rf "$WORK/m"
      run "lftp-mirror-P$n" lftp -c "open -u $USER,$PASS ftp://127.0.0.1:$PORT; mirror -P $n tree $WORK/m"
    done
    rm -rf "$WORK/m"
    summary "mirror of 1,000 files of 4 KiB in 20 folders, $n at once" files/s 1000 "ours-mirror-P$n" \
      "lftp-mirror-P$n" >>"$RESULTS"
  done
fi

if wants ftps; then
  make_small "$SERVED/tls" 100
  start_vsftpd explicit
  tls_urls=()
  for f in "$SERVED"/tls/*.dat; do tls_urls+=("ftp://$USER@127.0.0.1:$PORT/tls/$(basename "$f")"); done
  for ((i = 1; i <= RUNS; i++)); do
    rm -rf "$WORK/t"; mkdir -p "$WORK/t"
    run ours-ftps "$OURS" -q --tls explicit --insecure-accept-certificate get -o "$WORK/t/" "${tls_urls[@]}"
    diff -r -q "$WORK/t" "$SERVED/tls" >/dev/null || { echo "cli_compare: our FTPS files differ" >&2; exit 1; }
    rm -rf "$WORK/t"; mkdir -p "$WORK/t"
    run lftp-ftps lftp -c "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no;
      open -u $USER,$PASS ftp://127.0.0.1:$PORT; mget -O $WORK/t tls/*.dat"
  done
  rm -rf "$WORK/t"
  summary "explicit FTPS, 100 files of 4 KiB in one run" files/s 100 ours-ftps lftp-ftps >>"$RESULTS"
fi

echo
echo "== portulan-ftp next to curl and lftp ($RUNS runs each, interleaved) =="
cat "$RESULTS"
