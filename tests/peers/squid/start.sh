#!/usr/bin/env bash
# squid HTTP CONNECT test peer: start.sh [PORT|0]
#   AUTH=none          no proxy authentication (default)
#   AUTH=basic         Basic, realm squid-basic (basic_ncsa_auth, apr1 htpasswd)
#   AUTH=digest        Digest, realm squid-digest (digest_file_auth -c, HA1 file)
#   AUTH=basic+digest  both offered: two Proxy-Authenticate headers, Digest first
#   AUTH=ntlm          NTLM via ntlm_fake_auth: any user and password pass (the
#                      handshake only; keep-alive, 3 legs)
#   AUTH=negotiate     Negotiate (SPNEGO/Kerberos) via negotiate_kerberos_auth
#                      with the keytab of a running krb5 peer, whose STATE
#                      must be in KRB5_STATE; tickets for any of its service
#                      principals pass (-s GSS_C_NO_NAME)
#   FORBID_PORTS="P LO-HI ..."  CONNECT to these target ports (spaces or commas)
#                      gets 403, after authentication (default: none); printed
#                      with commas, so eval "$(start.sh)" works
# Login ftptest/ftptest-pw1. CONNECT to any port of 127.0.0.0/8 only (another
# target gets 403 before authentication); nothing cached. Runs as root (drops
# to proxy, which owns STATE/logs).
# Prints AUTH USER PASS REALM (the only scheme's realm; negotiate: the Kerberos
# realm) BASIC_REALM DIGEST_REALM FORBID_PORTS.
source "$(dirname "$0")/../common/lib.sh"
peer_init squid
need_root
need_bin /usr/sbin/squid
AUTH=${AUTH:-none}
forbid=${FORBID_PORTS:-}
read -r -a forbid <<<"${forbid//,/ }"
BASIC_REALM=
DIGEST_REALM=
case $AUTH in
  none) schemes=() ;;
  basic) schemes=(basic) ;;
  digest) schemes=(digest) ;;
  # squid sends the challenges in the order of its auth_param lines.
  basic+digest) schemes=(digest basic) ;;
  ntlm) schemes=(ntlm) ;;
  negotiate) schemes=(negotiate) ;;
  *) fail "AUTH must be none, basic, digest, basic+digest, ntlm or negotiate" ;;
esac
for p in "${forbid[@]}"; do
  [[ $p =~ ^[0-9]+(-[0-9]+)?$ ]] || fail "FORBID_PORTS: bad port or range: $p"
done
id proxy >/dev/null 2>&1 || not_installed "user proxy missing"

PORT=$(take_port "${1:-0}")
LOGS="$STATE/logs"
mkdir -p "$LOGS"
chown proxy: "$LOGS"
fill "$PEER_DIR/squid.conf.tmpl" "$STATE/squid.conf"
for s in "${schemes[@]}"; do
  case $s in
    basic)
      BASIC_REALM=squid-basic
      need_bin /usr/lib/squid/basic_ncsa_auth
      echo "$PEER_USER:$(openssl passwd -apr1 "$PEER_PASS")" >"$STATE/passwd"
      ;;
    digest)
      DIGEST_REALM=squid-digest
      need_bin /usr/lib/squid/digest_file_auth
      ha1=$(printf '%s' "$PEER_USER:$DIGEST_REALM:$PEER_PASS" | md5sum | cut -d' ' -f1)
      echo "$PEER_USER:$DIGEST_REALM:$ha1" >"$STATE/digest-ha1"
      ;;
    ntlm) need_bin /usr/lib/squid/ntlm_fake_auth ;;
    negotiate)
      need_bin /usr/lib/squid/negotiate_kerberos_auth
      krb5_env=${KRB5_STATE:-}/env
      [ -n "${KRB5_STATE:-}" ] && [ -f "$krb5_env" ] || fail "AUTH=negotiate needs KRB5_STATE (the STATE of a running krb5 peer)"
      KRB5_REALM=$(sed -n 's/^REALM=//p' "$krb5_env")
      krb5_conf=$(sed -n 's/^KRB5_CONFIG=//p' "$krb5_env")
      krb5_keytab=$(sed -n 's/^KEYTAB=//p' "$krb5_env")
      [ -f "$krb5_conf" ] && [ -f "$krb5_keytab" ] || fail "KRB5_STATE $KRB5_STATE has no krb5.conf or keytab"
      # The helpers run as proxy and read a keytab of their own.
      SQUID_KEYTAB="$STATE/http.keytab"
      RCACHE_DIR="$STATE/rcache"
      cp "$krb5_keytab" "$SQUID_KEYTAB"
      mkdir -p "$RCACHE_DIR"
      chown proxy: "$RCACHE_DIR"
      # squid hands its environment to its helpers.
      export KRB5_CONFIG="$krb5_conf"
      unset KRB5CCNAME KRB5_KTNAME KRB5_CLIENT_KTNAME
      ;;
  esac
  fill "$PEER_DIR/auth-$s.conf.tmpl" "$STATE/auth-$s.conf"
  cat "$STATE/auth-$s.conf" >>"$STATE/squid.conf"
done
# The helpers run as proxy.
for f in "$STATE/passwd" "$STATE/digest-ha1" "$STATE/http.keytab"; do
  [ ! -f "$f" ] || { chown proxy: "$f"; chmod 600 "$f"; }
done
{
  if [ ${#schemes[@]} -gt 0 ]; then
    # A deny whose last ACL is proxy_auth answers 407 with the challenges;
    # the forbidden ports come after it, so only an authenticated CONNECT
    # gets 403.
    echo "acl authed proxy_auth REQUIRED"
    echo "http_access deny !authed"
  fi
  if [ ${#forbid[@]} -gt 0 ]; then
    echo "acl forbidden_ports port ${forbid[*]}"
    echo "http_access deny CONNECT forbidden_ports"
  fi
  echo "http_access allow CONNECT loopback_dst"
  echo "http_access deny all"
} >>"$STATE/squid.conf"

/usr/sbin/squid -k parse -f "$STATE/squid.conf" >"$STATE/parse.out" 2>&1 ||
  { cat "$STATE/parse.out" >&2; fail "squid rejected its configuration"; }
start_server /usr/sbin/squid -N -f "$STATE/squid.conf"
wait_port "$PORT" "$SERVER_PID"
REALM=${BASIC_REALM:-$DIGEST_REALM}
[ "$AUTH" != negotiate ] || REALM=$KRB5_REALM
[ "$AUTH" != basic+digest ] || REALM=
publish "AUTH=$AUTH" "USER=$PEER_USER" "PASS=$PEER_PASS" "REALM=$REALM" \
  "BASIC_REALM=$BASIC_REALM" "DIGEST_REALM=$DIGEST_REALM" "FORBID_PORTS=$(IFS=,; echo "${forbid[*]}")"
