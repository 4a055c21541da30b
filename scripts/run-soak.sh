#!/usr/bin/env bash
# Builds the player and runs the play/stop soak under Xvfb, printing memory, fd and thread figures.
# Usage: run-soak.sh [CYCLES]   (default 200)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$root/build-soak"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$build_dir"

export G_DEBUG=fatal-criticals
export QT_QPA_PLATFORM=xcb
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT

xvfb-run -a -s "-screen 0 1920x1080x24" "$build_dir/bench/soak_playstop" "$@"
