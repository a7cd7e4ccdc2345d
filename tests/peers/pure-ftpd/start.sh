#!/usr/bin/env bash
# pure-ftpd test peer: start.sh [PORT|0] [SERVED_DIR]
#   TLS=0|1|2|3            -Y level: 0 plain only (default), 1 TLS optional,
#                          2 TLS required for login, 3 control and data
#                          (explicit AUTH TLS only: implicit is not compiled in)
# Login: ftptest/ftptest-pw1 (virtual user in a puredb); no anonymous.
# pure-ftpd and pure-ftpd-common are unpacked in PEERS_ROOT. Runs as root.
# No configuration file: only flags. Runs in the foreground (no -B).
source "$(dirname "$0")/../common/lib.sh"
peer_init pure-ftpd
need_root
PUREFTPD="$PEERS_ROOT/usr/sbin/pure-ftpd"
PUREPW="$PEERS_ROOT/usr/bin/pure-pw"
need_bin "$PUREFTPD" "$PUREPW"
ensure_user

PORT=$(take_port "${1:-0}")
served_dir "${2:-}"
# pure-ftpd binds a random port of the range for each passive transfer and
# gives up on one in TIME_WAIT: many small parallel transfers need room.
read -r PASV_MIN PASV_MAX < <(free_port_range 256)
TLS=${TLS:-0}
case $TLS in 0 | 1 | 2 | 3) ;; none) TLS=0 ;; *) fail "TLS must be 0, 1, 2 or 3" ;; esac

# pure-pw would hash with argon2id (t=511): 2.2 s on every PASS. A SHA-512
# crypt hash, written straight into the passwd file, checks at once.
HASH=$(crypt_sha512 "$PEER_PASS")
fill "$PEER_DIR/pureftpd.passwd.tmpl" "$STATE/pureftpd.passwd"
chmod 600 "$STATE/pureftpd.passwd"
"$PUREPW" mkdb "$STATE/pureftpd.pdb" -f "$STATE/pureftpd.passwd" >"$STATE/mkdb.log" 2>&1 ||
  fail "pure-pw mkdb failed: $(cat "$STATE/mkdb.log")"

args=(-S "127.0.0.1,$PORT" -p "$PASV_MIN:$PASV_MAX" -P 127.0.0.1
  -l "puredb:$STATE/pureftpd.pdb" -E -A -H -c 100 -C 100 -u 1
  -g "$STATE/pure-ftpd.pid" -Y "$TLS")
CERT=
if [ "$TLS" != 0 ]; then
  gen_cert
  args+=(-2 "$CERT,$KEY")
fi

start_server "$PUREFTPD" "${args[@]}"
wait_port "$PORT" "$SERVER_PID"
publish "SERVED=$SERVED" "PASV_MIN=$PASV_MIN" "PASV_MAX=$PASV_MAX" \
  "USER=$PEER_USER" "PASS=$PEER_PASS" "TLS=$TLS" "CERT=$CERT"
