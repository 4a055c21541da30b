#!/usr/bin/env bash
# Builds the player and the replay server, serves the stream on 127.0.0.1:554
# (root or CAP_NET_BIND_SERVICE) and opens the player on the default URL.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"

"$root/build/server/replay-server" --port 554 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
"$root/build/orvela-player"
