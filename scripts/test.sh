#!/usr/bin/env bash
# Installs the dependencies, builds and runs every test: the normal build (with
# the Qt program and its end-to-end test under Xvfb), the
# AddressSanitizer/UndefinedBehaviorSanitizer build, the ThreadSanitizer
# build for the concurrency suites (test suites whose name ends in
# Concurrency), and the fuzz targets (clang), each for a fixed number of runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
jobs=$(nproc)

# No include runs upwards between the top folders or the engine's folders.
python3 scripts/check-layers.py

scripts/build.sh build
ctest --test-dir build --output-on-failure --timeout 600 -j "$jobs"

# The sanitizer trees compile at -O1 (GCC): about a third less compile work
# than -O2, while their tests take no longer. The fuzz tree (clang) stays at
# -O2: clang compiles it no faster at -O1.
o1="-O1 -g1 -DNDEBUG"
sanitizer_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="$o1" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$o1")

scripts/build.sh build-asan -DPEMU_SANITIZE=address,undefined -DPEMU_BUILD_BENCH=OFF -DPEMU_BUILD_QT=OFF \
  "${sanitizer_flags[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure --timeout 900 -j "$jobs" -LE nosanitize

# Only the test programs that hold a concurrency suite are built here, each
# from the sources of its concurrency suites and its helpers.
tsan_programs=$(grep -rl --include='*.cpp' -E 'TEST(_F|_P)?\(\w+Concurrency,' tests |
  cut -d/ -f2 | sort -u | sed 's/$/_tests/' | tr '\n' ' ')
PEMU_BUILD_TARGETS=$tsan_programs \
  scripts/build.sh build-tsan -DPEMU_SANITIZE=thread -DPEMU_BUILD_BENCH=OFF -DPEMU_BUILD_QT=OFF \
  -DPEMU_TEST_SUITES=Concurrency "${sanitizer_flags[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp \
  ctest --test-dir build-tsan --output-on-failure --timeout 900 -j "$jobs" -R 'Concurrency\.'

scripts/build.sh build-fuzz -DPEMU_FUZZ=ON -DPEMU_BUILD_QT=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
ctest --test-dir build-fuzz --output-on-failure --timeout 600 -j "$jobs" -L fuzz
