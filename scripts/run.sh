#!/usr/bin/env bash
# Installs the dependencies, builds everything and starts the program. The
# main program is not built yet; until it is, this runs the sentence-file
# tool's help.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
scripts/build.sh build
if [ -x build/bin/Pemu10 ]; then
  exec build/bin/Pemu10 "$@"
fi
exec build/bin/zwvtool --help
