#!/usr/bin/env bash
# Installs the real third-party peers the integration tests start on loopback
# (tests/peers/): FTP servers, FTP proxies, SOCKS servers and HTTP CONNECT
# proxies (squid, tinyproxy). Debian 12, root
# (or sudo). Safe to run again: it skips whatever is present.
#
# vsftpd, proftpd-core and pure-ftpd conflict as packages (all three provide
# ftp-server), so only vsftpd comes from apt; proftpd (with mod_tls from
# proftpd-mod-crypto and mod_proxy), pure-ftpd and sshd are unpacked with
# `apt-get download` + `dpkg -x` into PEERS_ROOT, and the libraries they link
# come from apt. Unpacking openssh-server also keeps a system sshd off the
# machine. Kerberos: the KDC (krb5kdc, kdb5_util), kadmin.local and kinit;
# the tests make their own realm (tests/peers/krb5), the package's
# /etc/krb5.conf is never read by them (KRB5_CONFIG). gss-ntlmssp: the NTLM
# mechanism of GSSAPI, as machines with Samba or SSSD have it registered (the
# client must keep its Kerberos credentials away from it; the tests' NTLM
# proxy helper uses its acceptor). vde2, nftables and iproute2: the
# fault-injection tests' lossy link between network namespaces.
#
# Also creates the system user ftptest (password ftptest-pw1, shell /bin/sh):
# vsftpd logs it in through PAM, dante's `username` method checks it against
# /etc/shadow and sshd (ssh-socks) logs it in with a key.
set -euo pipefail

PEERS_ROOT=${PEERS_ROOT:-${HOME:-/root}/.cache/ftp-peers-root}
PEER_USER=ftptest
PEER_PASS=ftptest-pw1

apt_packages=(
  vsftpd
  python3 python3-pyftpdlib python3-openssl
  dante-server microsocks ftp-proxy
  squid tinyproxy
  krb5-kdc krb5-admin-server krb5-user
  gss-ntlmssp
  vde2 nftables iproute2
  openssh-client curl lftp openssl
  passwd util-linux
)
unpacked_packages=(
  proftpd-core proftpd-mod-crypto proftpd-mod-proxy
  pure-ftpd pure-ftpd-common
  openssh-server
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

updated=0
apt_update_once() {
  if [ $updated -eq 0 ]; then
    "${sudo_cmd[@]}" apt-get update -q
    updated=1
  fi
}

# Packages whose marker in PEERS_ROOT is missing (not unpacked yet).
to_unpack=()
for p in "${unpacked_packages[@]}"; do
  [ -f "$PEERS_ROOT/.unpacked/$p" ] || to_unpack+=("$p")
done

# The libraries the unpacked programs link come from apt: every lib* package
# in their Depends (virtual packages and the unpacked ones themselves left out).
lib_deps() {
  apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks \
      --no-replaces --no-enhances "${unpacked_packages[@]}" 2>/dev/null |
    awk '$1 ~ /Depends:$/ && $2 ~ /^lib/ { print $2 }' | sort -u
}

missing=()
for p in "${apt_packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#to_unpack[@]} -gt 0 ] || [ ! -f "$PEERS_ROOT/.unpacked/libs" ]; then
  # apt-cache needs package lists; a fresh machine may have none.
  if [ -z "$(ls /var/lib/apt/lists/ 2>/dev/null | grep -v -e '^lock$' -e '^partial$' -e '^auxfiles$')" ]; then
    apt_update_once
  fi
  deps=$(lib_deps)
  if [ -z "$deps" ]; then apt_update_once; deps=$(lib_deps); fi
  for p in $deps; do installed "$p" || missing+=("$p"); done
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-peers: apt-get install ${missing[*]}"
  apt_update_once
  # policy-rc.d (containers) keeps the packages' system daemons from starting;
  # on a machine with systemd vsftpd/dante/ftp-proxy start on 21/1080/2121,
  # which do not clash with the tests' high ports.
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
# The system squid and tinyproxy (3128, 8888) are not wanted: the tests start
# their own. Only where systemd runs; stop/disable are no-ops when they are off.
if [ -d /run/systemd/system ] && command -v systemctl >/dev/null 2>&1; then
  for unit in squid tinyproxy; do
    if systemctl is-enabled --quiet "$unit" 2>/dev/null || systemctl is-active --quiet "$unit" 2>/dev/null; then
      echo "install-peers: disabling the system $unit"
      "${sudo_cmd[@]}" systemctl disable --now "$unit" >/dev/null 2>&1 || true
    fi
  done
fi
"${sudo_cmd[@]}" mkdir -p "$PEERS_ROOT/.unpacked"
"${sudo_cmd[@]}" touch "$PEERS_ROOT/.unpacked/libs"

if [ ${#to_unpack[@]} -gt 0 ]; then
  echo "install-peers: unpacking ${to_unpack[*]} into $PEERS_ROOT"
  dl=$(mktemp -d)
  trap '"${sudo_cmd[@]}" rm -rf "$dl"' EXIT
  # apt drops privileges to _apt for downloads; let it write there.
  if id _apt >/dev/null 2>&1; then "${sudo_cmd[@]}" chown _apt "$dl"; fi
  if ! (cd "$dl" && "${sudo_cmd[@]}" apt-get download -q "${to_unpack[@]}"); then
    apt_update_once
    (cd "$dl" && "${sudo_cmd[@]}" apt-get download -q "${to_unpack[@]}")
  fi
  for p in "${to_unpack[@]}"; do
    deb=$(ls "$dl/${p}_"*.deb)
    "${sudo_cmd[@]}" dpkg -x "$deb" "$PEERS_ROOT"
    dpkg-deb -f "$deb" Version | "${sudo_cmd[@]}" tee "$PEERS_ROOT/.unpacked/$p" >/dev/null
  done
fi

# The test user: a real system user with a password and a shell from
# /etc/shells (vsftpd's PAM stack runs pam_shells).
if ! id "$PEER_USER" >/dev/null 2>&1; then
  echo "install-peers: creating user $PEER_USER"
  "${sudo_cmd[@]}" useradd -m -s /bin/sh "$PEER_USER"
  echo "$PEER_USER:$PEER_PASS" | "${sudo_cmd[@]}" chpasswd
fi
# sshd's privilege-separation user and directory (no system sshd installs them).
if ! id sshd >/dev/null 2>&1; then
  "${sudo_cmd[@]}" useradd -r -M -d /run/sshd -s /usr/sbin/nologin sshd
fi
"${sudo_cmd[@]}" mkdir -p /run/sshd
"${sudo_cmd[@]}" chmod 755 /run/sshd

# The fault-injection tests' lossy link (100 ms round trips, 1 % loss) moves
# 50 MiB in seconds with BBR, in minutes with a loss-based congestion control
# (cubic, reno). A network namespace may only pick an allowed one: load BBR
# and allow it. Nobody's default changes.
allowed=/proc/sys/net/ipv4/tcp_allowed_congestion_control
if ! grep -qw bbr /proc/sys/net/ipv4/tcp_available_congestion_control 2>/dev/null; then
  "${sudo_cmd[@]}" modprobe tcp_bbr 2>/dev/null || true
fi
if [ -r "$allowed" ] && grep -qw bbr /proc/sys/net/ipv4/tcp_available_congestion_control 2>/dev/null &&
  ! grep -qw bbr "$allowed"; then
  echo "$(cat "$allowed") bbr" | "${sudo_cmd[@]}" tee "$allowed" >/dev/null 2>&1 ||
    echo "install-peers: could not allow BBR in network namespaces (the lossy-link test will say so)"
fi

echo "install-peers: all peers present ($PEERS_ROOT)"
