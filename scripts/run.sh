#!/usr/bin/env bash
# Installs the dependencies, builds everything and starts the program Pemu10
# with the given arguments. Without a display (no DISPLAY or WAYLAND_DISPLAY)
# the program runs on a virtual X server (xvfb-run), and this says so.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
scripts/build.sh build
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display; Pemu10 runs on a virtual X server (xvfb-run), where nothing is seen." >&2
  exec xvfb-run -a -s "-screen 0 1280x1024x24" build/bin/Pemu10 "$@"
fi
exec build/bin/Pemu10 "$@"
