#!/usr/bin/env bash
# Builds the player and the replay server, serves the stream on 127.0.0.1:554
# (root or CAP_NET_BIND_SERVICE) and opens the player on the default URL.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
# Only the two programs it runs: the tests and benchmarks take most of a full build.
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" -j"$(nproc)" --target orvela-player replay-server

"$root/build/server/replay-server" --port 554 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
"$root/build/orvela-player"
