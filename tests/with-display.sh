#!/usr/bin/env bash
# Usage: with-display.sh PROGRAM [ARGS...]
# Runs PROGRAM on an Xvfb display of its own. Xvfb picks the display number itself, so that any
# number of these can start at once.
set -euo pipefail
displays=$(mktemp)
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$displays" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$displays"' EXIT
for _ in $(seq 100); do
    [ -s "$displays" ] && break
    kill -0 "$xvfb" 2>/dev/null || { echo "with-display.sh: Xvfb did not start" >&2; exit 1; }
    sleep 0.1
done
[ -s "$displays" ] || { echo "with-display.sh: Xvfb gave no display" >&2; exit 1; }
DISPLAY=:$(head -n1 "$displays") "$@"
