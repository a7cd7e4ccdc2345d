#!/usr/bin/env bash
# proftpd test peer: start.sh [PORT|0] [SERVED_DIR]
#   LISTEN=ipv4|ipv6       listen on 127.0.0.1 (default) or on ::1 only
#   TLS=none|explicit|implicit   (default none)
#   TLS_REQUIRED=on|off    with TLS: refuse plain logins and data (default on)
#   SSL_REUSE=YES|NO       require TLS session reuse on data connections (default YES)
#   CLIENT_CA=FILE         with TLS: demand a client certificate issued by a CA
#                          of FILE (PEM) (TLSVerifyClient on)
#   STORE_RESTART=on|off   AllowStoreRestart: REST before STOR, and APPE (default off)
# Login: ftptest/ftptest-pw1 (virtual user in AuthUserFile) or anonymous.
# proftpd-core and proftpd-mod-crypto are unpacked in PEERS_ROOT. Runs as root.
source "$(dirname "$0")/../common/lib.sh"
peer_init proftpd
need_root
PROFTPD="$PEERS_ROOT/usr/sbin/proftpd"
MODULE_PATH="$PEERS_ROOT/usr/lib/proftpd"
need_bin "$PROFTPD"
ensure_user   # the uid that owns upload/

PORT=$(take_port "${1:-0}")
served_dir "${2:-}"
read -r PASV_MIN PASV_MAX < <(free_port_range 32)
TLS=${TLS:-none}
listen_variant
USE_IPV6=off
[ "$LISTEN_HOST" = ::1 ] && USE_IPV6=on
STORE_RESTART=${STORE_RESTART:-off}
case $STORE_RESTART in on|off) ;; *) fail "STORE_RESTART must be on or off" ;; esac

# AuthUserFile: user:hash:uid:gid:gecos:home:shell (SHA-512 crypt).
ANON_UID=$(id -u ftp 2>/dev/null || id -u nobody)
ANON_GID=$(id -g ftp 2>/dev/null || id -g nobody)
printf '%s:%s:%s:%s::%s:/bin/sh\n' "$PEER_USER" "$(crypt_sha512 "$PEER_PASS")" \
  "$PEER_UID" "$PEER_GID" "$SERVED" >"$STATE/passwd"
printf 'ftp:*:%s:%s::%s:/usr/sbin/nologin\n' "$ANON_UID" "$ANON_GID" "$SERVED" >>"$STATE/passwd"
printf 'ftptestgrp:x:%s:\nftp:x:%s:\n' "$PEER_GID" "$ANON_GID" >"$STATE/group"
chmod 600 "$STATE/passwd" "$STATE/group"   # proftpd refuses a world-readable AuthUserFile

LOAD_MODULES=
TLS_CONF=
CERT=
case $TLS in
  none) ;;
  explicit | implicit)
    need_file "$MODULE_PATH/mod_tls.so"
    gen_cert
    LOAD_MODULES="  LoadModule mod_tls.c"
    TLS_REQUIRED=${TLS_REQUIRED:-on}
    opts=
    [ "$TLS" = implicit ] && opts="UseImplicitSSL"
    [ "${SSL_REUSE:-YES}" = NO ] && opts="$opts NoSessionReuseRequired"
    TLS_OPTIONS=
    [ -z "$opts" ] || TLS_OPTIONS="  TLSOptions $opts"
    TLS_VERIFY_CLIENT=off
    TLS_CLIENT_CA=
    if [ -n "${CLIENT_CA:-}" ]; then
      [ -r "$CLIENT_CA" ] || fail "CLIENT_CA: cannot read $CLIENT_CA"
      cp "$CLIENT_CA" "$STATE/client-ca.pem"
      TLS_VERIFY_CLIENT=on
      TLS_CLIENT_CA="  TLSCACertificateFile $STATE/client-ca.pem"
    fi
    fill "$PEER_DIR/tls.conf.tmpl" "$STATE/tls.conf"
    TLS_CONF="Include $STATE/tls.conf"
    ;;
  *) fail "TLS must be none, explicit or implicit" ;;
esac
fill "$PEER_DIR/proftpd.conf.tmpl" "$STATE/proftpd.conf"

"$PROFTPD" -t -c "$STATE/proftpd.conf" >"$STATE/configtest.log" 2>&1 ||
  fail "proftpd -t rejected the configuration: $(tail -n 5 "$STATE/configtest.log")"
start_server "$PROFTPD" -n -c "$STATE/proftpd.conf"
wait_port "$PORT" "$SERVER_PID"
publish "SERVED=$SERVED" "PASV_MIN=$PASV_MIN" "PASV_MAX=$PASV_MAX" \
  "USER=$PEER_USER" "PASS=$PEER_PASS" "TLS=$TLS" "CERT=$CERT" "HOST=$LISTEN_HOST"
