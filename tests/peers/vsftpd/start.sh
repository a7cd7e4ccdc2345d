#!/usr/bin/env bash
# vsftpd test peer: start.sh [PORT|0] [SERVED_DIR]
#   ASYNC_ABOR=YES         honour ABOR sent with Telnet IP + Synch (async_abor_enable)
#   LISTEN=ipv4|ipv6       listen on 127.0.0.1 (default) or on ::1 only
#   TLS=none|explicit|implicit   (default none)
#   SSL_REUSE=YES|NO       require TLS session reuse on data connections (default YES)
#   FORCE_SSL=YES|NO       with TLS: refuse plain logins and data (default YES)
#   CLIENT_CA=FILE         with TLS: demand a client certificate issued by a CA
#                          of FILE (PEM) on control and data connections
#   MAX_PER_IP=N           sessions one address may hold (default 200); one
#                          more is greeted with 421 and closed
#   IDLE_TIMEOUT=S         seconds an idle session lasts before vsftpd says
#                          "421 Timeout." and closes it (default 300, vsftpd's)
# Login: ftptest/ftptest-pw1 (system user, PAM) or anonymous. Runs as root.
source "$(dirname "$0")/../common/lib.sh"
peer_init vsftpd
need_root
need_bin /usr/sbin/vsftpd
ensure_user

PORT=$(take_port "${1:-0}")
served_dir "${2:-}"
read -r PASV_MIN PASV_MAX < <(free_port_range 32)
ASYNC_ABOR=${ASYNC_ABOR:-NO}
MAX_PER_IP=${MAX_PER_IP:-200}
case $MAX_PER_IP in *[!0-9]* | "") fail "MAX_PER_IP must be a number" ;; esac
IDLE_TIMEOUT=${IDLE_TIMEOUT:-300}
case $IDLE_TIMEOUT in *[!0-9]* | "") fail "IDLE_TIMEOUT must be a number" ;; esac
listen_variant
LISTEN_V4=YES
LISTEN_V6=NO
if [ "$LISTEN_HOST" = ::1 ]; then
  LISTEN_V4=NO
  LISTEN_V6=YES
fi
TLS=${TLS:-none}
ANON_USER=ftp
id ftp >/dev/null 2>&1 || ANON_USER=nobody
mkdir -p "$STATE/empty"
chmod 755 "$STATE/empty"

fill "$PEER_DIR/vsftpd.conf.tmpl" "$STATE/vsftpd.conf"
CERT=
case $TLS in
  none) ;;
  explicit | implicit)
    gen_cert
    IMPLICIT_SSL=NO
    [ "$TLS" = implicit ] && IMPLICIT_SSL=YES
    SSL_REUSE=${SSL_REUSE:-YES}
    FORCE_SSL=${FORCE_SSL:-YES}
    fill "$PEER_DIR/vsftpd-tls.conf.tmpl" "$STATE/tls.conf"
    if [ -n "${CLIENT_CA:-}" ]; then
      [ -r "$CLIENT_CA" ] || fail "CLIENT_CA: cannot read $CLIENT_CA"
      cp "$CLIENT_CA" "$STATE/client-ca.pem"
      printf '%s\n' ssl_request_cert=YES require_cert=YES validate_cert=YES \
        "ca_certs_file=$STATE/client-ca.pem" >>"$STATE/tls.conf"
    fi
    cat "$STATE/tls.conf" >>"$STATE/vsftpd.conf"
    ;;
  *) fail "TLS must be none, explicit or implicit" ;;
esac
# vsftpd refuses a config file not owned by root or writable by others.
chmod 600 "$STATE/vsftpd.conf"

start_server /usr/sbin/vsftpd "$STATE/vsftpd.conf"
wait_port "$PORT" "$SERVER_PID"
publish "SERVED=$SERVED" "PASV_MIN=$PASV_MIN" "PASV_MAX=$PASV_MAX" \
  "USER=$PEER_USER" "PASS=$PEER_PASS" "TLS=$TLS" "CERT=$CERT" "HOST=$LISTEN_HOST"
