#!/usr/bin/env bash
# Builds, then benchmarks the player, the bare GStreamer chain and other players under Xvfb
# against replay-server on loopback. Writes bench/results/{results.md,results.png,raw.json}.
# BENCH_RUNS (default 10) and BENCH_CPU_SECONDS (per run, default 6) shorten or lengthen it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" ffmpeg python3-matplotlib xdotool gstreamer1.0-tools \
    gstreamer1.0-plugins-base-apps

build_dir="$root/build-bench"
# The whole tree, tests included: bench/ links targets that tests/ defines.
"$root/scripts/build.sh" "$build_dir" -DBUILD_TESTING=ON

export QT_QPA_PLATFORM=xcb
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT

# A black root window, and a screen wide enough for full-size 1080p windows to lie wholly on it.
xvfb-run -a -s "-screen 0 2560x1600x24 -br" \
    /usr/bin/python3 "$root/bench/harness/bench.py" --build "$build_dir" --results "$root/bench/results" \
    --runs "${BENCH_RUNS:-10}" --cpu "${BENCH_CPU_SECONDS:-6}"
