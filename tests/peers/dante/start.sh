#!/usr/bin/env bash
# dante SOCKS 4/5 test peer: start.sh [PORT|0]
#   AUTH=none      SOCKS 4 and 5 without authentication (default)
#   AUTH=username  SOCKS 5 RFC 1929 user/password only (ftptest/ftptest-pw1,
#                  the system user); SOCKS 4 is rejected (91)
#   AUTH=both      SOCKS 5 uses username if the client offers it, else none;
#                  SOCKS 4 works
# No SOCKS 4a (a 4a request comes out as a connect to 0.0.0.1, blocked).
# Targets: 127.0.0.0/8 only. Runs as root.
source "$(dirname "$0")/../common/lib.sh"
peer_init dante
need_root
need_bin /usr/sbin/danted
AUTH=${AUTH:-none}
case $AUTH in
  none) SOCKS_METHODS=none ;;
  username) SOCKS_METHODS=username; ensure_user ;;
  both) SOCKS_METHODS="username none"; ensure_user ;;
  *) fail "AUTH must be none, username or both" ;;
esac

PORT=$(take_port "${1:-0}")
fill "$PEER_DIR/danted.conf.tmpl" "$STATE/danted.conf"

# danted keeps temporary files in TMPDIR.
TMPDIR="$STATE" start_server /usr/sbin/danted -f "$STATE/danted.conf" -N 1 -p "$STATE/danted.pid"
wait_port "$PORT" "$SERVER_PID"
publish "AUTH=$AUTH" "USER=$PEER_USER" "PASS=$PEER_PASS"
