#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh <dir> [cmake options...]
# PEMU_BUILD_TARGETS (blank-separated) limits the build to those targets.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
# Line tables only by default: reports and profiles still name files and
# lines, and the trees compile about a third faster than with full debugging
# information (pass -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=... to change it).
flags="-O2 -g1 -DNDEBUG"
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" "$@" >/dev/null
read -r -a targets <<<"${PEMU_BUILD_TARGETS:-}"
cmake --build "$dir" --parallel "$(nproc)" ${targets[@]:+--target "${targets[@]}"}
