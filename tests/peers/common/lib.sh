# shellcheck shell=bash
# Helpers for tests/peers/<peer>/start.sh (sourced, bash).
#
# A start.sh calls peer_init NAME, picks its ports (take_port, free_port,
# free_port_range), fills its templates into STATE (fill), starts the server
# in the foreground under setsid (start_server), waits for its port
# (wait_port) and prints its KEY=VALUE lines (publish). Any failure before
# publish stops what was started, prints the server's log and removes STATE.
#
# Exit codes of a start.sh: 0 started; 77 the peer is not installed here (the
# tests skip, or fail under CI=true); anything else a real failure.
#
# Environment: PEERS_ROOT (where install-peers.sh unpacked proftpd, pure-ftpd,
# sshd; default $HOME/.cache/ftp-peers-root), PEER_USER/PEER_PASS (default
# ftptest/ftptest-pw1), KEEP_STATE=1 (keep STATE on failure, and in stop.sh),
# START_TIMEOUT (seconds to wait for the port, default 20).

set -euo pipefail
umask 022

PEERS_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PEERS_ROOT=${PEERS_ROOT:-${HOME:-/root}/.cache/ftp-peers-root}
PEER_USER=${PEER_USER:-ftptest}
PEER_PASS=${PEER_PASS:-ftptest-pw1}
PY=/usr/bin/python3            # Debian's python3: it has pyftpdlib and OpenSSL
NOT_INSTALLED=77
START_TIMEOUT=${START_TIMEOUT:-20}

PEER_NAME=peer
STATE=
_published=0

say() { echo "$PEER_NAME: $*" >&2; }

# Stops whatever this start has started so far and removes STATE.
_on_exit() {
  local rc=$?
  if [ $_published -eq 0 ] && [ -n "$STATE" ] && [ -d "$STATE" ]; then
    stop_state "$STATE" >/dev/null 2>&1 || true
  fi
  exit $rc
}

peer_init() {
  PEER_NAME=$1
  PEER_DIR="$PEERS_DIR/$PEER_NAME"
  STATE=$(mktemp -d "${TMPDIR:-/tmp}/peer-$PEER_NAME.XXXXXX")
  chmod 755 "$STATE"   # servers drop to the test user and must reach STATE/served
  trap _on_exit EXIT
  trap 'exit 143' TERM INT HUP
  # ports.py (every peer) and serve.py need Debian's python3.
  [ -x "$PY" ] || not_installed "$PY missing"
}

# The peer cannot run on this machine: exit 77 (tests skip unless CI=true).
not_installed() {
  say "not installed: $* (run scripts/install-peers.sh as root)"
  exit $NOT_INSTALLED
}

need_root() {
  [ "$(id -u)" -eq 0 ] || not_installed "needs root"
}

# need_bin PATH...: every program must exist and be executable.
need_bin() {
  local b
  for b in "$@"; do
    [ -x "$b" ] || not_installed "$b missing"
  done
}

# fail MESSAGE: prints it and the server's log, then exits 1 (the EXIT trap
# stops the server and removes STATE).
fail() {
  say "$*"
  if [ -n "$STATE" ]; then
    local f
    for f in "$STATE"/*.log "$STATE"/logs/*.log "$STATE"/log; do
      [ -s "$f" ] || continue
      echo "--- $f" >&2
      tail -n 60 "$f" >&2
    done
  fi
  exit 1
}

# need_file PATH...: every file must exist (modules, data).
need_file() {
  local f
  for f in "$@"; do
    [ -f "$f" ] || not_installed "$f missing"
  done
}

# --- ports ------------------------------------------------------------------

# free_port: a free loopback port, reserved for this STATE.
free_port() {
  PEER_TOOL=ports "$PY" "$PEERS_DIR/common/ports.py" "$STATE" free || fail "no free port"
}

# free_port_range COUNT: prints "LO HI", COUNT free consecutive ports.
free_port_range() {
  PEER_TOOL=ports "$PY" "$PEERS_DIR/common/ports.py" "$STATE" range "${1:-32}" || fail "no free port range"
}

# take_port [PORT|0]: the port asked for (fails at once if it is taken) or,
# for 0 or nothing, a free one.
take_port() {
  local p=${1:-0}
  if [ "$p" = 0 ]; then
    free_port
  else
    [[ $p =~ ^[0-9]+$ ]] || fail "bad port: $p"
    PEER_TOOL=ports "$PY" "$PEERS_DIR/common/ports.py" "$STATE" check "$p" || fail "port $p is already taken"
    echo "$p"
  fi
}

# The address a peer listens on; a LISTEN=ipv6 variant sets ::1.
LISTEN_HOST=127.0.0.1

# listen_variant: LISTEN=ipv4 (default) or ipv6 sets LISTEN_HOST.
listen_variant() {
  case ${LISTEN:-ipv4} in
    ipv4) LISTEN_HOST=127.0.0.1 ;;
    ipv6) LISTEN_HOST=::1 ;;
    *) fail "LISTEN must be ipv4 or ipv6" ;;
  esac
}

# port_open PORT [HOST]: true if HOST:PORT accepts a TCP connection.
port_open() {
  (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null
}

# wait_port PORT [PID] [TIMEOUT]: waits until LISTEN_HOST:PORT accepts TCP;
# fails with the log if PID exits first or the time runs out.
wait_port() {
  local port=$1 pid=${2:-} timeout=${3:-$START_TIMEOUT}
  local deadline=$((SECONDS + timeout))
  while ! port_open "$port" "$LISTEN_HOST"; do
    if [ -n "$pid" ] && ! proc_alive "$pid"; then
      fail "server exited before port $port accepted connections"
    fi
    [ $SECONDS -lt $deadline ] || fail "port $port did not accept connections within ${timeout}s"
    sleep 0.05
  done
}

# --- processes ----------------------------------------------------------------

# proc_field PID N: field N (1-based, N >= 3) of /proc/PID/stat.
proc_field() {
  local s
  { read -r s <"/proc/$1/stat"; } 2>/dev/null || return 1
  s=${s##*) }
  local -a f
  read -r -a f <<<"$s"
  echo "${f[$(($2 - 3))]}"
}

# proc_alive PID [STARTTIME]: running (not a zombie) and, if given, the same
# process (same start time), so a reused PID is never taken for ours.
proc_alive() {
  local st
  st=$(proc_field "$1" 3) || return 1
  [ "$st" != Z ] && [ "$st" != X ] || return 1
  [ -z "${2:-}" ] || [ "$(proc_field "$1" 22)" = "$2" ]
}

# start_server CMD...: runs CMD in the foreground of its own session (setsid)
# in the background, output to STATE/log; its PID goes to STATE/pid. Its
# environment carries PEER_STATE=STATE, which every process it forks
# inherits: stop_state finds them by it even after the server itself died.
start_server() {
  setsid env PEER_STATE="$STATE" "$@" </dev/null >>"$STATE/log" 2>&1 &
  local pid=$!
  echo "$pid" >"$STATE/pid"
  echo "$(proc_field "$pid" 22 || true)" >"$STATE/pid.start"
  SERVER_PID=$pid
}

# start_extra CMD...: like start_server for a second process (ssh-socks' sshd);
# its PID goes to STATE/pids (stop.sh stops those too).
start_extra() {
  setsid env PEER_STATE="$STATE" "$@" </dev/null >>"$STATE/log" 2>&1 &
  local pid=$!
  echo "$pid $(proc_field "$pid" 22 || true)" >>"$STATE/pids"
  EXTRA_PID=$pid
}

# stop_state STATE: ends the whole process tree of the peer (procs.py: the
# recorded PIDs, their descendants and session members, every process marked
# with PEER_STATE=STATE; TERM, KILL after 5 s), then (unless KEEP_STATE=1)
# removes STATE. Nothing else is touched.
stop_state() {
  local state=$1
  [ -d "$state" ] || return 0
  local -a roots=()
  if [ -s "$state/pid" ]; then
    roots+=("$(cat "$state/pid"):$(cat "$state/pid.start" 2>/dev/null || true)")
  fi
  if [ -s "$state/pids" ]; then
    local p s
    while read -r p s; do roots+=("$p:${s:-}"); done <"$state/pids"
  fi
  # The owner watcher (unless it is the one stopping): its whole session.
  if [ -s "$state/watcher" ]; then
    local w ws
    read -r w ws <"$state/watcher"
    if [ "$w" != "$$" ] && proc_alive "$w" "$ws"; then kill -TERM -- "-$w" 2>/dev/null || true; fi
  fi
  local rc=0
  "$PY" "$PEERS_DIR/common/procs.py" stop 5 "$state" "${roots[@]}" || rc=$?
  # Shared memory it named after itself (squid's segments outlive it).
  if [ -s "$state/shm" ]; then
    local prefix
    prefix=$(cat "$state/shm")
    case $prefix in "" | *[!A-Za-z0-9]*) ;; *) rm -f /dev/shm/"$prefix"-* ;; esac
  fi
  # Its ports are free again, after a cool-down for anyone but a start that
  # asks for one of them by number (ports.py would also notice, lazily).
  PEER_TOOL=ports "$PY" "$PEERS_DIR/common/ports.py" "$state" release 2>/dev/null || true
  if [ "${KEEP_STATE:-0}" != 1 ]; then
    rm -rf "$state"
  fi
  return $rc
}

# --- configuration ------------------------------------------------------------

# fill TEMPLATE OUT: copies TEMPLATE to OUT with every @NAME@ replaced by the
# value of the shell variable NAME (which must be set).
fill() {
  local tmpl=$1 out=$2 name val expr=()
  for name in $(grep -o '@[A-Z_][A-Z0-9_]*@' "$tmpl" | sort -u | tr -d @); do
    [ -n "${!name+x}" ] || fail "fill $tmpl: $name is not set"
    val=${!name}
    val=${val//\\/\\\\}
    val=${val//&/\\&}
    val=${val//|/\\|}
    expr+=(-e "s|@$name@|$val|g")
  done
  # With no placeholder at all, sed would take the file name for its script.
  if [ ${#expr[@]} -eq 0 ]; then cp "$tmpl" "$out"; return; fi
  sed "${expr[@]}" "$tmpl" >"$out"
}

# check_path PATH: paths go into sed substitutions and configuration files.
check_path() {
  case $1 in
    *' '* | *'|'*) fail "path must not contain spaces or '|': $1" ;;
  esac
}

# --- users, files, certificates ---------------------------------------------

# ensure_user: the system test user (password, /bin/sh). Needs root to create.
ensure_user() {
  if ! id "$PEER_USER" >/dev/null 2>&1; then
    [ "$(id -u)" -eq 0 ] || not_installed "user $PEER_USER missing"
    useradd -m -s /bin/sh "$PEER_USER" || fail "useradd $PEER_USER failed"
    echo "$PEER_USER:$PEER_PASS" | chpasswd || fail "chpasswd failed"
  fi
  PEER_UID=$(id -u "$PEER_USER")
  PEER_GID=$(id -g "$PEER_USER")
}

# crypt_sha512 PASSWORD: a SHA-512 crypt hash ($6$...).
crypt_sha512() {
  openssl passwd -6 "$1"
}

# mkserved DIR: the default served tree.
mkserved() {
  local d=$1
  mkdir -p "$d/subdir/deeper" "$d/upload"
  head -c 10485760 /dev/urandom >"$d/big.bin"
  (cd "$d" && sha256sum big.bin >big.bin.sha256)
  printf 'hello from the test peer\n' >"$d/small.txt"
  : >"$d/empty.txt"
  printf 'a file with spaces\n' >"$d/file with space.txt"
  printf 'unicode ok\n' >"$d/Grüße-日本語.txt"
  printf 'old\n' >"$d/old-2001.txt"
  touch -d '2001-02-03 04:05:06 UTC' "$d/old-2001.txt"
  printf 'nested\n' >"$d/subdir/nested.txt"
  printf 'deep\n' >"$d/subdir/deeper/d.txt"
  ln -s small.txt "$d/link-to-small.txt"
  ln -s subdir "$d/link-to-subdir"
  if [ "$(id -u)" -eq 0 ] && id "$PEER_USER" >/dev/null 2>&1; then
    chown "$PEER_USER" "$d/upload"
  fi
}

# served_dir [DIR]: sets SERVED to DIR (given by the test) or to a new
# STATE/served with the default tree.
served_dir() {
  if [ -n "${1:-}" ]; then
    [ -d "$1" ] || fail "served dir $1 does not exist"
    SERVED=$(cd "$1" && pwd -P)
  else
    SERVED="$STATE/served"
    mkserved "$SERVED"
  fi
  check_path "$SERVED"
}

# gen_cert: a self-signed RSA-2048 certificate for localhost / 127.0.0.1 / ::1
# in STATE/cert.pem with its key in STATE/key.pem (sets CERT and KEY).
gen_cert() {
  CERT="$STATE/cert.pem"
  KEY="$STATE/key.pem"
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" \
    -keyout "$KEY" -out "$CERT" >"$STATE/openssl.out" 2>&1 || fail "openssl req failed"
  chmod 600 "$KEY"
}

# --- result -----------------------------------------------------------------

# publish KEY=VALUE...: prints the lines (also to STATE/env); the start is done.
publish() {
  local kv
  : >"$STATE/env"
  for kv in "PID=$SERVER_PID" "PORT=$PORT" "STATE=$STATE" "$@"; do
    echo "$kv" >>"$STATE/env"
  done
  _watch_owner
  cat "$STATE/env"
  _published=1
}

# A test that dies without stopping its peer (a crash, a kill on time-out)
# must not leave the server running: with PEER_OWNER_PID (the fixture sets
# it) a watcher in its own session waits for that process to end and then
# stops the peer. Stopping the peer normally ends the watcher.
_watch_owner() {
  [ -n "${PEER_OWNER_PID:-}" ] && proc_alive "$PEER_OWNER_PID" || return 0
  setsid bash -c 'tail --pid="$1" -f /dev/null; exec bash "$2" "$3"' watch \
    "$PEER_OWNER_PID" "$PEERS_DIR/stop.sh" "$STATE" </dev/null >/dev/null 2>&1 &
  echo "$! $(proc_field "$!" 22 || true)" >"$STATE/watcher"
}
