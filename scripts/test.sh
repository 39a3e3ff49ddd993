#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test: the normal build (with
# the Qt program and its end-to-end tests under Xvfb), the
# AddressSanitizer/UndefinedBehaviorSanitizer build (clang), which also runs
# each fuzz target for a fixed number of inputs, and the ThreadSanitizer build
# for the concurrency suites (test suites whose name ends in Concurrency).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
jobs=$(nproc)
# The time since the start at the end of each stage, for the log.
stage_done() { echo "test.sh: $1 done after $SECONDS s"; }

# No include runs upwards between the top folders or the engine's folders.
python3 scripts/check-layers.py

scripts/build.sh build
ctest --test-dir build --output-on-failure --timeout 600 -j "$jobs"
stage_done "normal build and tests"

# AddressSanitizer and UndefinedBehaviorSanitizer on every test, and the fuzz
# targets run for a fixed number of inputs each, from one clang tree: clang
# compiles it in half the time GCC takes with these sanitizers, and the fuzz
# targets need it anyway.
scripts/build.sh build-asan -DPEMU_FUZZ=ON -DPEMU_BUILD_BENCH=OFF -DPEMU_BUILD_QT=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --timeout 900 -j "$jobs" -LE nosanitize
stage_done "AddressSanitizer build, tests and fuzzers"

# Only the test programs that hold a concurrency suite are built here, each
# from the sources of its concurrency suites and its helpers. The tree
# compiles at -O1: about a third less compile work than -O2, while its tests
# take no longer.
o1="-O1 -g1 -DNDEBUG"
tsan_programs=$(grep -rl --include='*.cpp' -E 'TEST(_F|_P)?\(\w+Concurrency,' tests |
  cut -d/ -f2 | sort -u | sed 's/$/_tests/' | tr '\n' ' ')
PEMU_BUILD_TARGETS=$tsan_programs \
  scripts/build.sh build-tsan -DPEMU_SANITIZE=thread -DPEMU_BUILD_BENCH=OFF -DPEMU_BUILD_QT=OFF \
  -DPEMU_TEST_SUITES=Concurrency -DCMAKE_C_FLAGS_RELWITHDEBINFO="$o1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$o1"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp \
  ctest --test-dir build-tsan --output-on-failure --timeout 900 -j "$jobs" -R 'Concurrency\.'
stage_done "ThreadSanitizer build and tests"
