#!/usr/bin/env bash
# squid HTTP CONNECT test peer: start.sh [PORT|0]
#   AUTH=none          no proxy authentication (default)
#   AUTH=basic         Basic, realm squid-basic (basic_ncsa_auth, apr1 htpasswd)
#   AUTH=digest        Digest, realm squid-digest (digest_file_auth -c, HA1 file)
#   AUTH=basic+digest  both offered: two Proxy-Authenticate headers, Digest first
#   AUTH=ntlm          NTLM via ntlm_fake_auth: any user and password pass (the
#                      handshake only; keep-alive, 3 legs). With NTLM_HELPER
#                      (the path of the tests' helper around gss-ntlmssp's
#                      acceptor) the password is checked: NTLM_DOMAIN\USER
#                      (NTLM_DOMAIN default PORTULAN) or USER with PASS pass
#   AUTH=negotiate     Negotiate (SPNEGO/Kerberos) via negotiate_kerberos_auth
#                      with the keytab of a running krb5 peer, whose STATE
#                      must be in KRB5_STATE; tickets for any of its service
#                      principals pass (-s GSS_C_NO_NAME), or with
#                      NEGOTIATE_SERVICE=HTTP/host@REALM only that one's
#   AUTH=negotiate+ntlm, AUTH=negotiate+basic
#                      both offered, Negotiate first (two Proxy-Authenticate
#                      headers), as corporate proxies do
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
  negotiate+ntlm) schemes=(negotiate ntlm) ;;
  negotiate+basic) schemes=(negotiate basic) ;;
  *) fail "AUTH must be none, basic, digest, basic+digest, ntlm, negotiate, negotiate+ntlm or negotiate+basic" ;;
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
    ntlm)
      if [ -n "${NTLM_HELPER:-}" ]; then
        [ -x "$NTLM_HELPER" ] || fail "NTLM_HELPER $NTLM_HELPER is no program"
        [ -f /etc/gss/mech.d/mech.ntlmssp.conf ] || not_installed "gss-ntlmssp missing"
        NTLM_DOMAIN=${NTLM_DOMAIN:-PORTULAN}
        [[ $NTLM_DOMAIN =~ ^[A-Za-z0-9.-]+$ ]] || fail "NTLM_DOMAIN: bad domain: $NTLM_DOMAIN"
        # The helper runs as proxy, which may not reach the build tree.
        NTLM_PROGRAM="$STATE/ntlm-helper"
        cp "$NTLM_HELPER" "$NTLM_PROGRAM"
        chmod 755 "$NTLM_PROGRAM"
        # gss-ntlmssp's acceptor reads the users from this file (squid hands
        # its environment to its helpers).
        export NTLM_USER_FILE="$STATE/ntlm-users"
        echo "$NTLM_DOMAIN:$PEER_USER:$PEER_PASS" >"$NTLM_USER_FILE"
      else
        need_bin /usr/lib/squid/ntlm_fake_auth
        NTLM_PROGRAM=/usr/lib/squid/ntlm_fake_auth
      fi
      ;;
    negotiate)
      need_bin /usr/lib/squid/negotiate_kerberos_auth
      krb5_env=${KRB5_STATE:-}/env
      [ -n "${KRB5_STATE:-}" ] && [ -f "$krb5_env" ] || fail "AUTH=negotiate needs KRB5_STATE (the STATE of a running krb5 peer)"
      KRB5_REALM=$(sed -n 's/^REALM=//p' "$krb5_env")
      krb5_conf=$(sed -n 's/^KRB5_CONFIG=//p' "$krb5_env")
      krb5_keytab=$(sed -n 's/^KEYTAB=//p' "$krb5_env")
      [ -f "$krb5_conf" ] && [ -f "$krb5_keytab" ] || fail "KRB5_STATE $KRB5_STATE has no krb5.conf or keytab"
      NEGOTIATE_SERVICE=${NEGOTIATE_SERVICE:-GSS_C_NO_NAME}
      [[ $NEGOTIATE_SERVICE =~ ^[A-Za-z0-9_./@:-]+$ ]] || fail "NEGOTIATE_SERVICE: bad name: $NEGOTIATE_SERVICE"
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
for f in "$STATE/passwd" "$STATE/digest-ha1" "$STATE/http.keytab" "$STATE/ntlm-users"; do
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
# A service name of its own: squid names its shared memory segments after
# it, and two squids starting at once under the default name take each
# other's ("shm_open(/squid-cf__metadata.shm): File exists").
echo "qv$PORT" >"$STATE/shm"
start_server /usr/sbin/squid -N -n "qv$PORT" -f "$STATE/squid.conf"
wait_port "$PORT" "$SERVER_PID"
REALM=${BASIC_REALM:-$DIGEST_REALM}
case $AUTH in negotiate*) REALM=$KRB5_REALM ;; esac
[ "$AUTH" != basic+digest ] || REALM=
publish "AUTH=$AUTH" "USER=$PEER_USER" "PASS=$PEER_PASS" "REALM=$REALM" \
  "BASIC_REALM=$BASIC_REALM" "DIGEST_REALM=$DIGEST_REALM" "FORBID_PORTS=$(IFS=,; echo "${forbid[*]}")"
