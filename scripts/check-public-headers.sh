#!/usr/bin/env bash
# Checks the library's public headers as a consumer sees them.
#
#   scripts/check-public-headers.sh INCLUDE_ROOT [HEADER...]
#
# HEADER is a path below INCLUDE_ROOT as a consumer writes it in #include <...>
# (portulan/ftp/qvFtp.h for an installed tree); without any, every *.h below
# INCLUDE_ROOT. Headers named *Private.h are internal and skipped. Each other
# header must
#   - compile alone: $CXX -std=c++20 -fsyntax-only with -I INCLUDE_ROOT only;
#   - include no *Private.h;
#   - include no OpenSSL, GSSAPI, Kerberos or Qt header, neither itself nor
#     through another header (OpenSSL's headers are on the system include
#     path, so compiling alone would not tell).
# The source tree: scripts/check-public-headers.sh --source [SOURCE_DIR]
# checks base ... transfer under the name portulan/, as they are installed.
# CXX (default g++) and CXXFLAGS come from the environment.
set -u

CXX=${CXX:-g++}
FORBIDDEN='(^|/)(openssl|gssapi|krb5|qt6|qt5)/|/(gssapi|krb5)\.h$|/Qt[A-Za-z]+/'

usage() {
  echo "usage: $0 INCLUDE_ROOT [HEADER...] | $0 --source [SOURCE_DIR]" >&2
  exit 2
}

[ $# -ge 1 ] || usage
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [ "$1" = "--source" ]; then
  src=$(cd "${2:-$(dirname "$0")/..}" && pwd) || usage
  root="$scratch/include"
  mkdir -p "$root"
  ln -s "$src" "$root/portulan"
  set -- "$root"
  for folder in base util compress net tls client http ftp transfer; do
    for header in "$src/$folder"/*.h; do
      [ -e "$header" ] && set -- "$@" "portulan/$folder/$(basename "$header")"
    done
  done
else
  root=$(cd "$1" && pwd) || usage
  shift
  set -- "$root" "$@"
  if [ $# -eq 1 ]; then
    while IFS= read -r header; do set -- "$@" "$header"; done < <(cd "$root" && find . -name '*.h' | sed 's|^\./||' | sort)
  fi
fi
shift

failed=0
checked=0
for header in "$@"; do
  case "$header" in *Private.h) continue ;; esac
  checked=$((checked + 1))
  file="$root/$header"
  if [ ! -f "$file" ]; then
    echo "FAIL $header: no such file below $root"
    failed=$((failed + 1))
    continue
  fi
  problems=()
  if grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]*Private\.h[>"]' "$file" >"$scratch/grep"; then
    problems+=("includes an internal header: $(tr '\n' ' ' <"$scratch/grep")")
  fi
  if grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(openssl/|gssapi|krb5|Q)' "$file" >"$scratch/grep"; then
    problems+=("includes a third-party header: $(tr '\n' ' ' <"$scratch/grep")")
  fi
  # shellcheck disable=SC2086
  if ! printf '#include <%s>\n' "$header" |
      "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra ${CXXFLAGS:-} -I "$root" -MD -MF "$scratch/deps" \
        -x c++ - >"$scratch/log" 2>&1; then
    problems+=("does not compile alone: $(head -5 "$scratch/log")")
  elif [ -s "$scratch/log" ]; then
    problems+=("warns when compiled alone: $(head -5 "$scratch/log")")
  else
    # Every file it pulls in, one per line.
    tr -s ' \\' '\n\n' <"$scratch/deps" | grep -v ':$' | grep -E "$FORBIDDEN" >"$scratch/third" || true
    if [ -s "$scratch/third" ]; then
      problems+=("pulls in third-party headers: $(head -3 "$scratch/third" | tr '\n' ' ')")
    fi
  fi
  if [ ${#problems[@]} -gt 0 ]; then
    failed=$((failed + 1))
    for problem in "${problems[@]}"; do echo "FAIL $header: $problem"; done
  fi
done

if [ "$checked" -eq 0 ]; then
  echo "no public header to check below $root"
  exit 1
fi
if [ "$failed" -gt 0 ]; then
  echo "$failed of $checked public headers failed"
  exit 1
fi
echo "$checked public headers compile alone and name no third-party or internal header"
