#!/usr/bin/env bash
# tinyproxy HTTP CONNECT test peer: start.sh [PORT|0]
#   AUTH=basic   Basic ftptest/ftptest-pw1 (BasicAuth), realm "Tinyproxy"
#                (fixed in 1.11.1), the default. No credentials get 407 +
#                Proxy-Authenticate; a wrong password gets 401 +
#                WWW-Authenticate (not 407)
#   AUTH=none    no authentication
#   CONNECT_PORTS="P LO-HI ..."  only these target ports (spaces or commas;
#                LO-HI ranges; ConnectPort lines), any other gets
#                "403 Access violation".
#                Default: every port. Printed with commas.
# Replies: Connection: close, no Content-Length; 200/407/401 are HTTP/1.0, the
# 403 and 500 pages HTTP/1.1. Any target host (tinyproxy has no destination
# rule); the tests use 127.0.0.1 only.
# Needs no root (as root it drops to the tinyproxy user or nobody).
# Prints AUTH USER PASS REALM CONNECT_PORTS.
source "$(dirname "$0")/../common/lib.sh"
peer_init tinyproxy
need_bin /usr/bin/tinyproxy
AUTH=${AUTH:-basic}
REALM=
case $AUTH in
  basic) REALM=Tinyproxy ;;
  none) ;;
  *) fail "AUTH must be basic or none" ;;
esac
ports=${CONNECT_PORTS:-}
read -r -a ports <<<"${ports//,/ }"
# ConnectPort takes one port: a range becomes one line per port.
connect_lines=()
for p in "${ports[@]}"; do
  [[ $p =~ ^([0-9]+)(-([0-9]+))?$ ]] || fail "CONNECT_PORTS: bad port or range: $p"
  lo=${BASH_REMATCH[1]} hi=${BASH_REMATCH[3]:-${BASH_REMATCH[1]}}
  if [ "$lo" -lt 1 ] || [ "$hi" -gt 65535 ] || [ "$lo" -gt "$hi" ] || [ $((hi - lo)) -ge 1024 ]; then
    fail "CONNECT_PORTS: bad range (at most 1024 ports): $p"
  fi
  for ((i = lo; i <= hi; i++)); do connect_lines+=("ConnectPort $i"); done
done

PORT=$(take_port "${1:-0}")
fill "$PEER_DIR/tinyproxy.conf.tmpl" "$STATE/tinyproxy.conf"
{
  if [ "$(id -u)" -eq 0 ]; then
    # It refuses to keep running as root without User/Group.
    if id tinyproxy >/dev/null 2>&1; then
      echo "User tinyproxy"
      echo "Group $(id -gn tinyproxy)"
    else
      echo "User nobody"
      echo "Group $(id -gn nobody)"
    fi
  fi
  [ "$AUTH" != basic ] || echo "BasicAuth $PEER_USER $PEER_PASS"
  [ ${#connect_lines[@]} -eq 0 ] || printf '%s\n' "${connect_lines[@]}"
} >>"$STATE/tinyproxy.conf"

start_server /usr/bin/tinyproxy -d -c "$STATE/tinyproxy.conf"
wait_port "$PORT" "$SERVER_PID"
publish "AUTH=$AUTH" "USER=$PEER_USER" "PASS=$PEER_PASS" "REALM=$REALM" \
  "CONNECT_PORTS=$(IFS=,; echo "${ports[*]}")"
