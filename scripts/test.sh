#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test: the normal build, the
# AddressSanitizer/UndefinedBehaviorSanitizer build, and the ThreadSanitizer
# build for the concurrency suites (test suites whose name ends in Concurrency).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
jobs=$(nproc)

scripts/build.sh build
ctest --test-dir build --output-on-failure --timeout 600 -j "$jobs"

scripts/build.sh build-asan -DPEMU_SANITIZE=address,undefined -DPEMU_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --timeout 900 -j "$jobs" -LE nosanitize

scripts/build.sh build-tsan -DPEMU_SANITIZE=thread -DPEMU_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp \
  ctest --test-dir build-tsan --output-on-failure --timeout 900 -j "$jobs" -R 'Concurrency\.'
