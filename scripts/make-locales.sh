#!/usr/bin/env bash
# Generates the locales under which the tests check that replies and files do
# not depend on the user's locale (a decimal comma, a Turkish dotted capital I).
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
for name in de_DE tr_TR; do
  # locale -a spells the codeset as "utf8".
  if ! locale -a 2>/dev/null | grep -qx "$name.utf8"; then
    $SUDO localedef -i "$name" -c -f UTF-8 "$name.UTF-8"
  fi
done
