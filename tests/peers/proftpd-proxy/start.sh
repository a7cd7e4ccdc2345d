#!/usr/bin/env bash
# proftpd mod_proxy forward-proxy test peer: start.sh [PORT|0]
#   METHOD="user@host"              USER user@host:port / PASS pass (default; works)
#   METHOD="proxyuser,user@host"    proxy login first (proxyuser/proxy-pw1), then
#   METHOD="proxyuser@host,user"    the backend's; in mod_proxy 0.9.2 the login
#                                   succeeds and then the session dies (upstream
#                                   issue #280, fixed after bookworm)
# Backends: 127.0.0.1:<port> only. Before login it answers FEAT itself; after
# login everything goes to the backend. proftpd-core and proftpd-mod-proxy are
# unpacked in PEERS_ROOT. Runs as root.
source "$(dirname "$0")/../common/lib.sh"
peer_init proftpd-proxy
need_root
PROFTPD="$PEERS_ROOT/usr/sbin/proftpd"
MODULE_PATH="$PEERS_ROOT/usr/lib/proftpd"
need_bin "$PROFTPD"
need_file "$MODULE_PATH/mod_proxy.so" "$MODULE_PATH/mod_tls.so"
METHOD=${METHOD:-user@host}
case $METHOD in
  user@host | proxyuser,user@host | proxyuser@host,user) ;;
  *) fail "METHOD must be user@host, proxyuser,user@host or proxyuser@host,user" ;;
esac
PROXY_USER=proxyuser
PROXY_PASS=proxy-pw1

PORT=$(take_port "${1:-0}")
read -r PASV_MIN PASV_MAX < <(free_port_range 32)
mkdir -p "$STATE/proxy-tables" "$STATE/proxy-home"
NOBODY_UID=$(id -u nobody)
NOGROUP_GID=$(getent group nogroup | cut -d: -f3)
printf '%s:%s:%s:%s::%s:/bin/sh\n' "$PROXY_USER" "$(crypt_sha512 "$PROXY_PASS")" \
  "$NOBODY_UID" "$NOGROUP_GID" "$STATE/proxy-home" >"$STATE/passwd"
printf 'proxygrp:x:%s:\n' "$NOGROUP_GID" >"$STATE/group"
chmod 600 "$STATE/passwd" "$STATE/group"   # proftpd refuses a world-readable AuthUserFile
fill "$PEER_DIR/proftpd-proxy.conf.tmpl" "$STATE/proftpd.conf"

"$PROFTPD" -t -c "$STATE/proftpd.conf" >"$STATE/configtest.log" 2>&1 ||
  fail "proftpd -t rejected the configuration: $(tail -n 5 "$STATE/configtest.log")"
start_server "$PROFTPD" -n -c "$STATE/proftpd.conf"
wait_port "$PORT" "$SERVER_PID"
publish "METHOD=$METHOD" "PASV_MIN=$PASV_MIN" "PASV_MAX=$PASV_MAX" \
  "PROXY_USER=$PROXY_USER" "PROXY_PASS=$PROXY_PASS"
