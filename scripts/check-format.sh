#!/usr/bin/env bash
# Fails if any C++ source differs from what .clang-format asks for.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
find app player pipeline server timeline export tests bench -name '*.cpp' -o -name '*.h' | sort \
    | xargs clang-format --dry-run -Werror
