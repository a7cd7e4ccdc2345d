#!/usr/bin/env bash
# Installs a build into a temporary prefix and uses it the way another
# project would: the installed headers need no OpenSSL, GSSAPI, Kerberos or
# Qt header, pkg-config gives flags that build a program, examples/ builds
# with nothing but find_package, and the examples work against real servers
# (tests/peers). Exits non-zero, with the reason, on the first failure.
#
#   bash scripts/test-install.sh BUILD_DIR
#
# QV_EXAMPLE_TIMEOUT: seconds one run of an example may take (default 120).
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: test-install.sh BUILD_DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
[ -d "$1" ] || { echo "test-install.sh: no build directory $1" >&2; exit 2; }
build=$(cd "$1" && pwd)
peers=$root/tests/peers
limit=${QV_EXAMPLE_TIMEOUT:-120}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/portulan-install.XXXXXX")
prefix=$tmp/prefix
states=()
cleanup() {
  local state
  for state in "${states[@]}"; do "$peers/stop.sh" "$state" >/dev/null 2>&1 || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

step() { echo "=== install: $*"; }
fail() {
  echo "=== install: FAILED: $*" >&2
  exit 1
}
# show FILE...: what a failed step left, for the log.
show() { local f; for f in "$@"; do [ -s "$f" ] && tail -n 40 "$f" >&2; done; return 0; }

# --- the install -------------------------------------------------------------

step "cmake --install $build into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || { show "$tmp/install.log"; fail "cmake --install $build"; }
[ -f "$prefix/include/portulan/ftp/qvFtp.h" ] || fail "the install put no include/portulan/ftp/qvFtp.h"
[ -d "$prefix/lib/cmake/Portulan" ] || fail "the install put no CMake package (lib/cmake/Portulan)"
[ -f "$prefix/lib/pkgconfig/portulan.pc" ] || fail "the install put no lib/pkgconfig/portulan.pc"

# portulan-ftp with its manual and its completion, both made from the table
# that --help prints: they name the same options.
step "portulan-ftp, its man page and its bash completion"
[ -x "$prefix/bin/portulan-ftp" ] || fail "the install put no bin/portulan-ftp"
man_page=$prefix/share/man/man1/portulan-ftp.1
completion=$prefix/share/bash-completion/completions/portulan-ftp
[ -f "$man_page" ] || fail "the install put no share/man/man1/portulan-ftp.1"
[ -f "$completion" ] || fail "the install put no share/bash-completion/completions/portulan-ftp"
"$prefix/bin/portulan-ftp" --help >"$tmp/ftp-help.out" 2>&1 || { show "$tmp/ftp-help.out"; fail "portulan-ftp --help"; }
grep -q '^\.TH PORTULAN-FTP 1' "$man_page" || fail "portulan-ftp.1 has no .TH line"
if command -v man >/dev/null; then
  MANWIDTH=100 man -l "$man_page" >"$tmp/man.out" 2>"$tmp/man.err" || { show "$tmp/man.err"; fail "man cannot format portulan-ftp.1"; }
  [ ! -s "$tmp/man.err" ] || { show "$tmp/man.err"; fail "man warns about portulan-ftp.1"; }
fi
bash -n "$completion" || fail "the bash completion has a syntax error"
# Every option of --help is in the man page and is offered after a '-'.
offered=$(bash -c 'source "$1"; COMP_WORDS=(portulan-ftp -); COMP_CWORD=1; _portulan_ftp; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion")
# The option column: "  -u, --user USER", "      --netrc", up to its text.
options=$(grep -E '^  (-[a-z], |    --)' "$tmp/ftp-help.out" | sed -E 's/^ +//; s/ {2,}.*$//' |
  grep -oE '(^| )--?[a-z][a-z0-9-]*' | tr -d ' ' | sort -u)
[ "$(printf '%s\n' "$options" | wc -l)" -gt 50 ] || fail "portulan-ftp --help lists too few options: $options"
for option in $options; do
  grep -qF -- "$(printf '%s' "$option" | sed 's/-/\\-/g')" "$man_page" || fail "the man page does not name $option"
  printf '%s\n' "$offered" | grep -qxF -- "$option" || fail "the completion does not offer $option"
done
commands=$(bash -c 'source "$1"; COMP_WORDS=(portulan-ftp ""); COMP_CWORD=1; _portulan_ftp; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion")
for command in list get put pwd mkdir rmdir rm mv size mtime; do
  printf '%s\n' "$commands" | grep -qxF "$command" || fail "the completion does not offer the command $command"
done

# The window, where it was built, with what a desktop needs to offer it.
if [ -x "$prefix/bin/portulan" ]; then
  step "the window's shipped settings and desktop files"
  for f in share/portulan/portulan.conf share/applications/portulan.desktop \
    share/icons/hicolor/scalable/apps/portulan.svg share/metainfo/org.example.portulan.metainfo.xml; do
    [ -f "$prefix/$f" ] || fail "the install put no $f"
  done
  [ ! -e "$prefix/bin/portulan.conf" ] || fail "portulan.conf is still installed next to the binary"
  if command -v appstreamcli >/dev/null; then
    appstreamcli validate --no-net "$prefix/share/metainfo/org.example.portulan.metainfo.xml" >"$tmp/appstream.log" 2>&1 ||
      { show "$tmp/appstream.log"; fail "the installed AppStream metadata is not valid"; }
  fi
  env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$prefix/bin/portulan" --help >"$tmp/help.out" 2>&1 ||
    { show "$tmp/help.out"; fail "the installed portulan --help (without a display)"; }
  grep -q -- '--sample' "$tmp/help.out" || fail "portulan --help does not list --sample"
fi

# A consumer compiles our headers without the development headers of what
# the library uses inside: each one compiles alone with only the prefix on
# the include path and names no OpenSSL, GSSAPI, Kerberos or Qt header,
# neither itself nor through another.
step "every installed header compiles alone and includes nothing third-party"
bash "$root/scripts/check-public-headers.sh" "$prefix/include" >"$tmp/headers.log" 2>&1 ||
  { show "$tmp/headers.log"; fail "an installed header does not stand alone (above)"; }

# The installed package must stand on its own: nothing may point back into
# the source or the build tree.
step "the package refers to neither the source nor the build tree"
if bad=$(grep -rlF -e "$root/" -e "$build" "$prefix/lib/cmake" "$prefix/lib/pkgconfig"); then
  echo "$bad" >&2
  fail "installed package files name $root or $build (above)"
fi

# --- pkg-config --------------------------------------------------------------

step "pkg-config --cflags --libs portulan"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cflags=$(pkg-config --cflags portulan) || fail "pkg-config --cflags portulan"
libs=$(pkg-config --libs portulan) || fail "pkg-config --libs portulan"
pkg-config --atleast-version=0.2 portulan || fail "portulan.pc says version $(pkg-config --modversion portulan), not 0.2 or later"
printf '#include <portulan/ftp/qvFtp.h>\nint main() { qv::TqvFtp ftp; return ftp.Active() ? 1 : 0; }\n' >"$tmp/pc.cpp"
# shellcheck disable=SC2086 # the flags are words
"${CXX:-c++}" -std=c++20 $cflags "$tmp/pc.cpp" -o "$tmp/pc" $libs >"$tmp/pc.log" 2>&1 ||
  { show "$tmp/pc.log"; fail "a program built with pkg-config's flags ($cflags $libs)"; }
"$tmp/pc" || fail "the program built with pkg-config's flags did not run"
unset PKG_CONFIG_PATH

# --- the examples, with only find_package ------------------------------------

# A copy outside the source tree: no include path can reach the sources.
step "examples/ against the prefix (find_package only)"
cp -r "$root/examples" "$tmp/examples"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
timeout 300 cmake -S "$tmp/examples" -B "$tmp/examples-build" "${generator[@]}" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  >"$tmp/examples-configure.log" 2>&1 || { show "$tmp/examples-configure.log"; fail "configuring examples/ against the prefix"; }
found=$(sed -n 's/^Portulan_DIR:[A-Z]*=//p' "$tmp/examples-build/CMakeCache.txt")
case $found in
  "$prefix"/*) ;;
  *) fail "find_package(Portulan) found $found, not the package in the prefix" ;;
esac
timeout 600 cmake --build "$tmp/examples-build" >"$tmp/examples-build.log" 2>&1 ||
  { show "$tmp/examples-build.log"; fail "building examples/ against the prefix"; }
if grep -qF -e "$root/" -e "$build" "$tmp/examples-build/compile_commands.json"; then
  fail "the examples were compiled with a path into $root or $build"
fi
bin=$tmp/examples-build

# --- the examples against real servers ---------------------------------------

# peer LABEL NAME [VAR=VALUE...]: starts tests/peers/NAME with those
# variables; its KEY=VALUE lines go to $tmp/LABEL.env (stopped on exit).
peer() {
  local label=$1 name=$2; shift 2
  local out=$tmp/$label.env
  local rc=0
  env "$@" "$peers/$name/start.sh" >"$out" 2>"$out.err" || rc=$?
  if [ $rc -eq 77 ]; then
    fail "the $name peer is not available here (not installed, or not root): bash scripts/install-peers.sh"
  elif [ $rc -ne 0 ]; then
    show "$out.err"
    fail "starting the $name peer"
  fi
  states+=("$(value "$label" STATE)")
}
# value LABEL KEY: the peer's KEY.
value() { sed -n "s/^$2=//p" "$tmp/$1.env" | head -n 1; }

# run NAME PROGRAM ARG...: runs an example, bounded in time; stdout to
# $tmp/NAME.out, stderr to $tmp/NAME.err.
run() {
  local name=$1; shift
  local rc=0
  timeout "$limit" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" || rc=$?
  [ $rc -eq 124 ] && fail "$name took longer than $limit s"
  return $rc
}

step "list_folder against vsftpd"
peer ftp vsftpd
ftp_port=$(value ftp PORT)
ftp_user=$(value ftp USER)
served=$(value ftp SERVED)
# The examples take the password from here when given "-".
export PORTULAN_PASSWORD
PORTULAN_PASSWORD=$(value ftp PASS)
run list "$bin/list_folder" 127.0.0.1 "$ftp_port" "$ftp_user" - ||
  { show "$tmp/list.err"; fail "list_folder"; }
grep -Eq '^- +10485760 .* big\.bin$' "$tmp/list.out" || { show "$tmp/list.out"; fail "list_folder did not list big.bin with its size"; }
grep -Eq '^d .* subdir$' "$tmp/list.out" || { show "$tmp/list.out"; fail "list_folder did not list subdir as a folder"; }
run list-subdir "$bin/list_folder" 127.0.0.1 "$ftp_port" "$ftp_user" - subdir ||
  { show "$tmp/list-subdir.err"; fail "list_folder subdir"; }
grep -Eq ' nested\.txt$' "$tmp/list-subdir.out" || { show "$tmp/list-subdir.out"; fail "list_folder subdir did not list nested.txt"; }

expected=$(cut -d' ' -f1 "$served/big.bin.sha256")
# download NAME PROXY [VAR=VALUE...]: big.bin through PROXY, compared by SHA-256.
download() {
  local name=$1 proxy=$2; shift 2
  run "$name" env "$@" "$bin/download_via_proxy" "$proxy" 127.0.0.1 "$ftp_port" "$ftp_user" - big.bin "$tmp/$name.bin" ||
    { show "$tmp/$name.err"; fail "download_via_proxy through $proxy"; }
  [ "$(sha256sum <"$tmp/$name.bin" | cut -d' ' -f1)" = "$expected" ] || fail "download_via_proxy through $proxy: big.bin differs"
  grep -q '100%' "$tmp/$name.err" || fail "download_via_proxy through $proxy showed no progress up to 100%"
  rm -f "$tmp/$name.bin"
}

step "download_via_proxy through SOCKS 5 (microsocks)"
peer socks microsocks
download socks "socks5://127.0.0.1:$(value socks PORT)"

step "download_via_proxy through HTTP CONNECT with Basic (tinyproxy)"
peer http tinyproxy AUTH=basic
download http "http://127.0.0.1:$(value http PORT)" \
  PORTULAN_PROXY_USER="$(value http USER)" PORTULAN_PROXY_PASSWORD="$(value http PASS)"

step "upload_ftps to vsftpd with explicit TLS"
peer ftps vsftpd TLS=explicit
tls_port=$(value ftps PORT)
tls_served=$(value ftps SERVED)
cert=$(value ftps CERT)
PORTULAN_PASSWORD=$(value ftps PASS)
head -c 1048576 /dev/urandom >"$tmp/upload.bin"
run upload "$bin/upload_ftps" 127.0.0.1 "$tls_port" "$ftp_user" - "$tmp/upload.bin" upload/example.bin "$cert" ||
  { show "$tmp/upload.err"; fail "upload_ftps with the server's certificate as CA file"; }
cmp -s "$tmp/upload.bin" "$tls_served/upload/example.bin" || fail "upload_ftps: the server holds other bytes"
# Without the CA file the self-signed certificate is not trusted: the upload
# must stop with the reason, before the login.
if run untrusted "$bin/upload_ftps" 127.0.0.1 "$tls_port" "$ftp_user" - "$tmp/upload.bin" upload/untrusted.bin; then
  fail "upload_ftps trusted a certificate no CA vouches for"
fi
grep -q 'failed verification' "$tmp/untrusted.err" || { show "$tmp/untrusted.err"; fail "upload_ftps did not give the verification's reason"; }
[ ! -e "$tls_served/upload/untrusted.bin" ] || fail "upload_ftps stored a file despite the failed verification"

step "the installed package works"
