#!/usr/bin/env bash
# Usage: check-manpages.sh BUILD_DIR
# Checks the manual pages' POD sources against the programs built in BUILD_DIR: each page must
# document, as an item, every option its program's --help lists, and no option the program lacks.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
packaging=$(cd "$(dirname "$0")/../../packaging" && pwd)

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The long options of one section of a GOption or QCommandLineParser help text, from the column
# that names them; the descriptions mention other options, which must not count.
section_options() {
    awk -v heading="$1" '$0 == heading { inside = 1; next } inside && /^$/ { exit } inside' |
        sed -E 's/^ +//; s/  .*//' | grep -oE -- '--[[:alnum:]][[:alnum:]-]*' | sort -u || true
}

# Every option of the help, in whatever section.
all_options() {
    grep -E '^ +-' | sed -E 's/^ +//; s/  .*//' | grep -oE -- '--[[:alnum:]][[:alnum:]-]*' | sort -u || true
}

# The long options the page gives an =item of its own.
page_options() {
    grep -E '^=item ' "$1" | grep -oE -- 'B<--[[:alnum:]][[:alnum:]-]*' | sed 's/^B<//' | sort -u || true
}

# Arguments: the program, its POD, its --help, the heading of its own options there, its --help-all.
check_page() {
    local program=$1 pod=$2 help=$3 heading=$4 help_all=$5
    local listed documented known
    if ! podchecker -warnings "$pod" >"$scratch/podchecker.txt" 2>&1 || grep -q 'WARNING' "$scratch/podchecker.txt"; then
        cat "$scratch/podchecker.txt" >&2
        fail "$(basename "$pod") is not clean POD"
    fi
    listed=$(section_options "$heading" <<<"$help")
    if [ -z "$listed" ]; then
        fail "$program --help lists no options under '$heading':
$help"
        return
    fi
    documented=$(page_options "$pod")
    for option in $listed; do
        grep -qx -- "$option" <<<"$documented" || fail "$(basename "$pod") does not document $option, which $program --help lists"
    done
    known=$(all_options <<<"$help_all")
    for option in $documented; do
        grep -qx -- "$option" <<<"$known" || fail "$(basename "$pod") documents $option, which $program --help-all does not list"
    done
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvela-manpages.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

server="$build_dir/server/replay-server"
server_help=$("$server" --help) || {
    echo "FAIL: $server --help failed" >&2
    exit 1
}
server_help_all=$("$server" --help-all) || {
    echo "FAIL: $server --help-all failed" >&2
    exit 1
}
check_page replay-server "$packaging/replay-server.pod" "$server_help" 'Application Options:' "$server_help_all"

# The player's help needs no display, but Qt still wants a platform to start.
player="$build_dir/orvela-player"
player_help=$(QT_QPA_PLATFORM=offscreen "$player" --help 2>/dev/null) || {
    echo "FAIL: $player --help failed" >&2
    exit 1
}
player_help_all=$(QT_QPA_PLATFORM=offscreen "$player" --help-all 2>/dev/null) || {
    echo "FAIL: $player --help-all failed" >&2
    exit 1
}
check_page orvela-player "$packaging/orvela-player.pod" "$player_help" 'Options:' "$player_help_all"

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "manual pages document every option"
