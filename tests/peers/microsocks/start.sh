#!/usr/bin/env bash
# microsocks SOCKS 5 test peer: start.sh [PORT|0]
#   AUTH=none      no authentication (default)
#   AUTH=username  RFC 1929 user/password ftptest/ftptest-pw1 (-u/-P)
#   OUTGOING=127.0.0.1|::1  the address outgoing connections bind (-b;
#                  default 127.0.0.1): ::1 reaches IPv6 targets
# SOCKS 5 only: a SOCKS 4 request is just closed. Needs no root.
# No configuration file: only flags.
source "$(dirname "$0")/../common/lib.sh"
peer_init microsocks
need_bin /usr/bin/microsocks
AUTH=${AUTH:-none}
case $AUTH in
  none) auth=() ;;
  username) auth=(-u "$PEER_USER" -P "$PEER_PASS") ;;
  *) fail "AUTH must be none or username" ;;
esac
PORT=$(take_port "${1:-0}")
OUTGOING=${OUTGOING:-127.0.0.1}
case $OUTGOING in
  127.0.0.1 | ::1) ;;
  *) fail "OUTGOING must be 127.0.0.1 or ::1" ;;
esac
args=(-i 127.0.0.1 -p "$PORT" -b "$OUTGOING" "${auth[@]}")
start_server /usr/bin/microsocks "${args[@]}"
wait_port "$PORT" "$SERVER_PID"
publish "AUTH=$AUTH" "USER=$PEER_USER" "PASS=$PEER_PASS"
