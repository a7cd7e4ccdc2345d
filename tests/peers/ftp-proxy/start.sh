#!/usr/bin/env bash
# ftp-proxy test peer (FTP application proxy): start.sh [PORT|0] [DEST_PORT] [DEST_HOST]
# Login convention "USER user@host[:port]" / "PASS pass" (AllowMagicUser), no
# separate proxy login; DEST_HOST:DEST_PORT (default 127.0.0.1:21) is the
# destination for a plain "USER user". It relays PASV and PORT, not EPSV,
# EPRT, FEAT or OPTS. Runs as root (drops to nobody).
source "$(dirname "$0")/../common/lib.sh"
peer_init ftp-proxy
need_root
need_bin /usr/sbin/ftp-proxy
PORT=$(take_port "${1:-0}")
DEST_PORT=${2:-21}
DEST_HOST=${3:-127.0.0.1}
[[ $DEST_PORT =~ ^[0-9]+$ ]] || fail "bad DEST_PORT: $DEST_PORT"
check_path "$DEST_HOST"
read -r PASV_MIN PASV_MAX < <(free_port_range 32)
read -r ACTIVE_MIN ACTIVE_MAX < <(free_port_range 32)
fill "$PEER_DIR/ftp-proxy.conf.tmpl" "$STATE/ftp-proxy.conf"
# It reopens (removes and creates) its log file as nobody: the file must
# exist and belong to nobody, in a directory nobody may write.
mkdir -p "$STATE/logs"
: >"$STATE/logs/ftp-proxy.log"
chown -R nobody:nogroup "$STATE/logs"

start_server /usr/sbin/ftp-proxy -d -n -f "$STATE/ftp-proxy.conf"
wait_port "$PORT" "$SERVER_PID"
publish "DEST_HOST=$DEST_HOST" "DEST_PORT=$DEST_PORT" \
  "PASV_MIN=$PASV_MIN" "PASV_MAX=$PASV_MAX"
