#!/usr/bin/env bash
# Installs the dependencies, builds the program (Pemu10, its renderer wrapper,
# the certificate tool and the data files; scripts/test.sh builds the rest)
# and starts it with the given arguments.
#
# The program prints the settings file it read and its HTTP and HTTPS ports;
# Ctrl-C (or SIGTERM to this script) ends it in order, and the virtual X
# server with it; further presses change nothing. Ctrl-C during the install
# or the build stops them. Without a display (no DISPLAY or WAYLAND_DISPLAY) the
# program runs on a virtual X server (Xvfb) and its message boxes, which no
# one could click there, are written to the error stream (PEMU_MESSAGE_LOG=-).
# Where ALSA cannot open its default sound device it uses the virtual audio
# device (PEMU_AUDIO_BACKEND=virtual). Each choice is said on the output.
#
# Exit status: the program's; non-zero with a one-line reason ("run.sh: ...")
# when it cannot be built or started; 130 (SIGINT) when Ctrl-C stopped it
# before the program ran.
#
# PEMU_RUN_BUILT=<build folder>: run the program already built there, with
# no install and no build (the tests use it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

say() { echo "run.sh: $*"; }
fail() {
  echo "run.sh: $*" >&2
  exit 1
}

# Until the program runs, Ctrl-C stops run.sh as it stops any command: the
# build's tools see it too, and once the command in hand has ended run.sh
# ends by the same signal (status 130), after the EXIT trap.
stop_here() {
  trap - INT
  kill -INT $$
}
trap stop_here INT

if [ -n "${PEMU_RUN_BUILT:-}" ]; then
  build=$(cd "$PEMU_RUN_BUILT" && pwd) || fail "no build folder $PEMU_RUN_BUILT"
else
  scripts/install-deps.sh || fail "installing the dependencies failed (scripts/install-deps.sh)"
  PEMU_BUILD_TARGETS="Pemu10 Pemu10Renderer Pemu_Update english_dictionary" scripts/build.sh build ||
    fail "the build failed (scripts/build.sh build)"
  build=$top/build
fi
program=$build/bin/Pemu10
[ -x "$program" ] || fail "no program at $program"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/pemu10-run.XXXXXX")
xvfb=""
cleanup() {
  trap '' INT TERM # another Ctrl-C must not cut the tidying short
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# True when ALSA can open its default playback device (as configured,
# ALSA_CONFIG_PATH included); it plays nothing.
alsa_has_sound_device() {
  command -v aplay >/dev/null || return 1
  timeout 10 aplay -q -t raw -f S16_LE -r 22050 -c 1 /dev/null >/dev/null 2>&1
}
if [ -z "${PEMU_AUDIO_BACKEND:-}" ] && ! alsa_has_sound_device; then
  export PEMU_AUDIO_BACKEND=virtual
  say "ALSA finds no sound card; Pemu10 uses the virtual audio device (PEMU_AUDIO_BACKEND=virtual)."
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  command -v Xvfb >/dev/null || fail "no display and no Xvfb to run a virtual one (scripts/install-deps.sh installs it)"
  # Xvfb picks a free display and writes its number once it accepts clients.
  # It runs in a session of its own, so that a terminal's Ctrl-C (which Xvfb
  # obeys) cannot end it before the program has shut down.
  setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
  xvfb=$!
  for _ in $(seq 100); do
    [ -s "$scratch/display" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$scratch/display" ] || fail "the virtual X server (Xvfb) did not start: $(tail -n 1 "$scratch/xvfb.log")"
  export DISPLAY=":$(head -n 1 "$scratch/display")"
  if [ -z "${PEMU_MESSAGE_LOG:-}" ]; then
    export PEMU_MESSAGE_LOG=-
    say "no display; Pemu10 runs on a virtual X server ($DISPLAY), where nothing is seen; its message boxes go to the error stream."
  else
    say "no display; Pemu10 runs on a virtual X server ($DISPLAY), where nothing is seen."
  fi
fi

say "starting $program; Ctrl-C ends it${xvfb:+ and the virtual X server}."
# The program's output is kept too, for the reason of a failed start. The
# copier ignores Ctrl-C: it copies until the program's output ends.
exec {output}> >(
  trap '' INT
  exec tee "$scratch/output"
)
tee_pid=$!
# The program too has a session of its own: a terminal's Ctrl-C reaches only
# this script, which asks the program to end in order (SIGTERM); its browser
# processes see no Ctrl-C of their own. A Ctrl-C that comes before the
# program's pid is known is passed on once it is.
pid=""
ending=""
ask_to_end() {
  ending=1
  [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null || true
}
trap ask_to_end INT TERM
setsid "$program" "$@" >&"$output" &
pid=$!
exec {output}>&-
[ -z "$ending" ] || ask_to_end
# bash reaps the program as it ends and keeps its status for `wait`. The
# end is watched between short sleeps rather than by waiting for it: a trap
# that cuts a `wait` short just as the program ends can leave bash believing
# it still runs, and a later `wait` would then block for good. A Ctrl-C ends
# the sleep (which shares this script's process group) and runs the trap at
# once; a SIGTERM to this script alone is taken within the sleep.
while kill -0 "$pid" 2>/dev/null; do
  sleep 0.1 || true
done
# The program has ended, and its status is run.sh's: from here on Ctrl-C and
# SIGTERM change nothing.
trap '' INT TERM
wait "$pid" && status=0 || status=$?
for _ in $(seq 50); do
  kill -0 "$tee_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$status" -ne 0 ]; then
  reason=$(sed -n 's/^Pemu10: cannot start: //p' "$scratch/output" 2>/dev/null | tail -n 1)
  if [ -n "$reason" ]; then
    echo "run.sh: Pemu10 could not start: $reason" >&2
  else
    echo "run.sh: Pemu10 ended with exit status $status" >&2
  fi
fi
exit "$status"
