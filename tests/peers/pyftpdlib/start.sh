#!/usr/bin/env bash
# pyftpdlib test peer: start.sh [PORT|0] [SERVED_DIR]
#   TLS=none|explicit|implicit   (default none)
#   TLS_REQUIRED=YES       with TLS: refuse plain logins and data (default NO)
# Login: ftptest/ftptest-pw1 or anonymous (read only). Needs no root.
# Always Debian's /usr/bin/python3 (python3-pyftpdlib, python3-openssl).
source "$(dirname "$0")/../common/lib.sh"
peer_init pyftpdlib
need_bin "$PY"
"$PY" -c 'import pyftpdlib' 2>/dev/null || not_installed "python3-pyftpdlib"

PORT=$(take_port "${1:-0}")
served_dir "${2:-}"
read -r PASV_MIN PASV_MAX < <(free_port_range 32)
TLS=${TLS:-none}

args=(--port "$PORT" --dir "$SERVED" --user "$PEER_USER" --password "$PEER_PASS"
  --pasv "$PASV_MIN-$PASV_MAX")
CERT=
case $TLS in
  none) ;;
  explicit | implicit)
    "$PY" -c 'import OpenSSL' 2>/dev/null || not_installed "python3-openssl"
    gen_cert
    args+=(--tls "$TLS" --cert "$CERT" --key "$KEY")
    [ "${TLS_REQUIRED:-NO}" = YES ] && args+=(--tls-required)
    ;;
  *) fail "TLS must be none, explicit or implicit" ;;
esac

start_server "$PY" "$PEER_DIR/serve.py" "${args[@]}"
wait_port "$PORT" "$SERVER_PID"
publish "SERVED=$SERVED" "PASV_MIN=$PASV_MIN" "PASV_MAX=$PASV_MAX" \
  "USER=$PEER_USER" "PASS=$PEER_PASS" "TLS=$TLS" "CERT=$CERT"
