#!/usr/bin/env bash
# Sets the machine up, builds the project three times (normal; without the
# optional Negotiate and window; with AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs every test of each build through CTest,
# installs the normal build and runs the examples against the installed
# package, then builds and briefly runs the fuzz targets. Exits non-zero when
# anything fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh
# The real FTP servers, FTP proxies and SOCKS servers the integration tests
# start on loopback (tests/peers/).
bash scripts/install-peers.sh

jobs=$(nproc 2>/dev/null || echo 2)
status=0

run_build() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "=== $name: configure"
  cmake -S "$root" -B "$dir" -G Ninja -DQV_BUILD_BENCH=OFF "$@"
  echo "=== $name: build"
  cmake --build "$dir" -j "$jobs"
  echo "=== $name: test"
  # Tests that talk over loopback run in parallel safely: every peer takes
  # its own free port. Files the tests name in gtest's TempDir() stay in
  # this build, so builds testing at once on one machine never share them.
  mkdir -p "$dir/test-tmp"
  if ! TEST_TMPDIR="$dir/test-tmp/" ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300; then
    status=1
  fi
}

run_build normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The library as another project sees it: installed into a temporary prefix,
# used through find_package and pkg-config, the examples run against real
# servers.
echo "=== install: normal build into a temporary prefix, examples against it"
if ! bash scripts/test-install.sh "$root/build/normal"; then
  status=1
fi
# Without the optional components: no GSSAPI (Negotiate absent, the other
# schemes remain) and no window.
run_build no-options -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WITH_NEGOTIATE=OFF -DQV_WITH_WINDOW=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build sanitize -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON

# The fuzz targets: built with clang and run briefly, one after the other, on
# their seed corpora and dictionaries (scripts/fuzz.sh), so that they keep
# building and a crash on the way fails the run.
echo "=== fuzz: configure and build"
fuzzdir="$root/build/fuzz"
CXX=clang++ cmake -S "$root" -B "$fuzzdir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF
cmake --build "$fuzzdir" -j "$jobs"
if ! bash scripts/fuzz.sh --no-build --build "$fuzzdir" --out "$fuzzdir/ci" --jobs 1 \
     --time "${QV_FUZZ_SECONDS:-15}"; then
  echo "=== fuzz: FAILED"
  status=1
fi

if [ $status -ne 0 ]; then
  echo "=== some tests FAILED"
else
  echo "=== all tests passed"
fi
exit $status
