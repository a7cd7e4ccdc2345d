#!/usr/bin/env bash
# Sets the machine up, builds the project twice (normal, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test of both
# builds through CTest. Exits non-zero when anything fails.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/setup.sh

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
  # its own free port.
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300; then
    status=1
  fi
}

run_build normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build sanitize -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON

if [ $status -ne 0 ]; then
  echo "=== some tests FAILED"
else
  echo "=== all tests passed"
fi
exit $status
