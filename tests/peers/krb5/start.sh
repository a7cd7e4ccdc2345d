#!/usr/bin/env bash
# MIT Kerberos test realm: start.sh [PORT|0]
#   REALM=NAME          the realm (default PORTULAN.TEST)
#   SERVICE_HOSTS="H …" one service principal HTTP/H@REALM for each host
#                       (default "localhost 127.0.0.1"), all in one keytab
# A temporary KDC database in STATE with the user ftptest (password
# ftptest-pw1, preauthentication required) and the service principals;
# krb5kdc in the foreground on 127.0.0.1:PORT, TCP only (clients use TCP:
# udp_preference_limit = 1). Nothing outside STATE is read or written:
# clients get the realm through KRB5_CONFIG=STATE/krb5.conf; /etc/krb5.conf
# is never used. Needs no root.
# Prints REALM KRB5_CONFIG KEYTAB (the service keys) USER PASS PRINCIPAL
# (USER@REALM) SERVICES (the service principals, commas).
source "$(dirname "$0")/../common/lib.sh"
peer_init krb5
need_bin /usr/sbin/krb5kdc /usr/sbin/kdb5_util /usr/sbin/kadmin.local
REALM=${REALM:-PORTULAN.TEST}
[[ $REALM =~ ^[A-Z0-9][A-Z0-9.-]*$ ]] || fail "REALM must be upper-case letters, digits, dots and dashes"
hosts=${SERVICE_HOSTS:-localhost 127.0.0.1}
read -r -a hosts <<<"${hosts//,/ }"
[ ${#hosts[@]} -gt 0 ] || fail "SERVICE_HOSTS is empty"
for h in "${hosts[@]}"; do
  [[ $h =~ ^[A-Za-z0-9.:-]+$ ]] || fail "SERVICE_HOSTS: bad host: $h"
done
check_path "$STATE"

PORT=$(take_port "${1:-0}")
mkdir -p "$STATE/db" "$STATE/rcache"
: >"$STATE/kadm5.acl"
fill "$PEER_DIR/krb5.conf.tmpl" "$STATE/krb5.conf"
fill "$PEER_DIR/kdc.conf.tmpl" "$STATE/kdc.conf"
export KRB5_CONFIG="$STATE/krb5.conf" KRB5_KDC_PROFILE="$STATE/kdc.conf" KRB5RCACHEDIR="$STATE/rcache"
# No ticket of the caller's is touched.
export KRB5CCNAME="FILE:$STATE/admin.ccache"

admin() {
  /usr/sbin/kadmin.local -r "$REALM" -q "$1" >>"$STATE/kadmin.out" 2>&1 || fail "kadmin.local $1 failed: $(tail -n 5 "$STATE/kadmin.out")"
  # kadmin.local exits 0 also when the query failed; its message says so.
  ! tail -n 3 "$STATE/kadmin.out" | grep -qiE 'error|failed|unable|cannot' ||
    fail "kadmin.local: $(tail -n 3 "$STATE/kadmin.out")"
}

/usr/sbin/kdb5_util create -s -r "$REALM" -P "$(openssl rand -hex 24)" >"$STATE/kdb5_util.out" 2>&1 ||
  fail "kdb5_util create failed: $(cat "$STATE/kdb5_util.out")"
PRINCIPAL="$PEER_USER@$REALM"
admin "addprinc -pw $PEER_PASS $PRINCIPAL"
services=()
for h in "${hosts[@]}"; do
  services+=("HTTP/$h@$REALM")
  admin "addprinc -randkey HTTP/$h@$REALM"
done
KEYTAB="$STATE/http.keytab"
admin "ktadd -k $KEYTAB ${services[*]}"
chmod 600 "$KEYTAB"

start_server /usr/sbin/krb5kdc -n -r "$REALM"
wait_port "$PORT" "$SERVER_PID"
publish "REALM=$REALM" "KRB5_CONFIG=$KRB5_CONFIG" "KEYTAB=$KEYTAB" "USER=$PEER_USER" "PASS=$PEER_PASS" \
  "PRINCIPAL=$PRINCIPAL" "SERVICES=$(IFS=,; echo "${services[*]}")"
