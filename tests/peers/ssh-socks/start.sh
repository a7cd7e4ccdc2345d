#!/usr/bin/env bash
# ssh-socks test peer: OpenSSH's "ssh -D" as a SOCKS 4, 4a and 5 server (no
# auth; also 5 with a host name). start.sh [PORT|0]
# An sshd of its own (unpacked in PEERS_ROOT) runs on another free port with
# key-only login for ftptest; the ssh client logs in there and serves SOCKS on
# PORT. Targets: 127.0.0.1:* and localhost:* only. Runs as root.
# Prints PID (the ssh client, i.e. the SOCKS server) and SSHD_PID; stop.sh
# stops both.
source "$(dirname "$0")/../common/lib.sh"
peer_init ssh-socks
need_root
SSHD="$PEERS_ROOT/usr/sbin/sshd"
need_bin "$SSHD" /usr/bin/ssh /usr/bin/ssh-keygen
ensure_user
# sshd's privilege separation: user sshd and /run/sshd.
if ! id sshd >/dev/null 2>&1; then
  useradd -r -M -d /run/sshd -s /usr/sbin/nologin sshd || fail "useradd sshd failed"
fi
mkdir -p /run/sshd
chmod 755 /run/sshd

PORT=$(take_port "${1:-0}")
SSHD_PORT=$(free_port)
ssh-keygen -q -t ed25519 -N '' -C ssh-socks-host -f "$STATE/ssh_host_ed25519_key" || fail "ssh-keygen failed"
ssh-keygen -q -t ed25519 -N '' -C ssh-socks-client -f "$STATE/id_ed25519" || fail "ssh-keygen failed"
cp "$STATE/id_ed25519.pub" "$STATE/authorized_keys"
chmod 644 "$STATE/authorized_keys"
printf '[127.0.0.1]:%s %s\n' "$SSHD_PORT" "$(cut -d' ' -f1,2 "$STATE/ssh_host_ed25519_key.pub")" >"$STATE/known_hosts"
fill "$PEER_DIR/sshd_config.tmpl" "$STATE/sshd_config"

"$SSHD" -t -f "$STATE/sshd_config" >"$STATE/sshd-test.log" 2>&1 ||
  fail "sshd -t rejected the configuration: $(cat "$STATE/sshd-test.log")"
# sshd re-executes itself, so it needs its absolute path.
start_extra "$SSHD" -D -e -f "$STATE/sshd_config"
SSHD_PID=$EXTRA_PID
wait_port "$SSHD_PORT" "$SSHD_PID"

start_server /usr/bin/ssh -N -n -F /dev/null \
  -D "127.0.0.1:$PORT" \
  -o BatchMode=yes -o ExitOnForwardFailure=yes \
  -o IdentitiesOnly=yes -i "$STATE/id_ed25519" \
  -o UserKnownHostsFile="$STATE/known_hosts" -o StrictHostKeyChecking=yes \
  -o ServerAliveInterval=30 -o LogLevel=ERROR \
  -p "$SSHD_PORT" -l "$PEER_USER" 127.0.0.1
wait_port "$PORT" "$SERVER_PID"
publish "SSHD_PID=$SSHD_PID" "SSHD_PORT=$SSHD_PORT"
