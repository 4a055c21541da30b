#!/usr/bin/env bash
# Builds everything and runs the whole test suite, each test on an Xvfb display of its own, in a
# plain build and in a build with AddressSanitizer and UndefinedBehaviorSanitizer. Prints the wall
# time of each part at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

parts=()
timed() {
    local name=$1
    shift
    local start=$SECONDS
    local status=0
    "$@" || status=$?
    parts+=("$(printf '%-24s %5d s' "$name" $((SECONDS - start)))")
    return $status
}
report() {
    local status=$?
    echo "Wall time of each part:"
    printf '  %s\n' "${parts[@]}"
    printf '  %-24s %5d s\n' "in all" "$SECONDS"
    rm -rf "${XDG_RUNTIME_DIR:-}"
    exit $status
}
trap report EXIT

timed install "$root/scripts/install-deps.sh"
timed "format check" "$root/scripts/check-format.sh"

export G_DEBUG=fatal-criticals
export QT_QPA_PLATFORM=xcb
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR

run_suite() {
    local build_dir=$1
    shift
    if ! (cd "$build_dir" && ctest --output-on-failure "$@"); then
        # The failures' own lines, last, where a truncated log still shows them.
        echo "Failures in $build_dir:"
        local log="$build_dir/Testing/Temporary/LastTest.log"
        grep -h -B2 -A4 -E '^(FAIL!|XPASS|QFATAL)' "$log" || true
        # A crash, or a critical made fatal, names no test: the last line that did is the one running.
        awk '/^[A-Z!]+ +: tst_/ { last = $0 } /Received signal|-CRITICAL \*\*/ { print "during: " last; print; getline; print }' "$log"
        return 1
    fi
}

# Line tables only: failures and sanitizer reports still name files and lines, and the builds
# take a quarter less time than with full debug information.
test_build_flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
timed "plain build" "$root/scripts/build.sh" "$root/build" "${test_build_flags[@]}"

# The plain tests that check no figure of time run two at a time beside the sanitized build: they
# mostly wait on streams played in real time, and leave the build the processors. Their output
# follows the build's.
untimed_log=$(mktemp)
untimed_start=$SECONDS
run_suite "$root/build" -LE timed -j2 >"$untimed_log" 2>&1 &
untimed=$!
build_status=0
timed "sanitized build" "$root/scripts/build.sh" "$root/build-sanitize" -DSANITIZE=ON "${test_build_flags[@]}" \
    || build_status=$?
untimed_status=0
wait $untimed || untimed_status=$?
parts+=("$(printf '%-24s %5d s' "plain tests, untimed" $((SECONDS - untimed_start)))")
cat "$untimed_log"
rm -f "$untimed_log"
if [ $build_status -ne 0 ] || [ $untimed_status -ne 0 ]; then
    exit 1
fi

# Each test that checks a figure of time runs alone (RUN_SERIAL), on a machine with nothing else
# to do. The recordings the untimed tests made are kept.
timed "plain tests, timed" run_suite "$root/build" -L timed -FS recordings

# LeakSanitizer checks every test and replay-server process at exit; tests/lsan.supp lists the
# system libraries' one-time allocations, and only those.
# The sanitizer build's tests preload Mesa's driver ahead of the runtime, which is harmless here.
export ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0
export LSAN_OPTIONS="suppressions='$root/tests/lsan.supp':print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1
timed "sanitized tests" run_suite "$root/build-sanitize" -j2
