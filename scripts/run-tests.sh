#!/usr/bin/env bash
# Builds everything and runs the whole test suite under Xvfb, in a plain build
# and in a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/check-format.sh"

export G_DEBUG=fatal-criticals
export QT_QPA_PLATFORM=xcb
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT

run_suite() {
    local build_dir=$1
    shift
    "$root/scripts/build.sh" "$build_dir" "$@"
    if ! (cd "$build_dir" && xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure); then
        # The failures' own lines, last, where a truncated log still shows them.
        echo "Failures in $build_dir:"
        local log="$build_dir/Testing/Temporary/LastTest.log"
        grep -h -A4 -E '^(FAIL!|XPASS|QFATAL)' "$log" || true
        # A crash, or a critical made fatal, names no test: the last line that did is the one running.
        awk '/^[A-Z!]+ +: tst_/ { last = $0 } /Received signal|-CRITICAL \*\*/ { print "during: " last; print; getline; print }' "$log"
        return 1
    fi
}

run_suite "$root/build"
# LeakSanitizer checks every test and replay-server process at exit; tests/lsan.supp lists the
# system libraries' one-time allocations, and only those.
# The sanitizer build's tests preload Mesa's driver ahead of the runtime, which is harmless here.
ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 \
    LSAN_OPTIONS="suppressions='$root/tests/lsan.supp':print_suppressions=0" \
    UBSAN_OPTIONS=print_stacktrace=1 run_suite "$root/build-sanitize" -DSANITIZE=ON
