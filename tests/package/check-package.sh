#!/usr/bin/env bash
# Usage: check-package.sh BUILD_DIR
# Builds the Debian package of BUILD_DIR with cpack into a scratch directory, then checks its
# control fields, its file list, the unpacked programs, desktop entry, icon, manual pages,
# copyright and changelog, and that lintian finds no error or warning in it.
set -euo pipefail
build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvela-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# -B keeps the staging tree and the .deb out of the build directory.
if ! cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    echo "FAIL: cpack" >&2
    exit 1
fi
mapfile -t debs < <(find "$scratch/out" -maxdepth 1 -name '*.deb')
if [ ${#debs[@]} -ne 1 ]; then
    cat "$scratch/cpack.log" >&2
    echo "FAIL: expected one .deb, found ${#debs[@]}" >&2
    exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orvela-player ] || fail "Package is '$(field Package)'"
[ "$(field Section)" = video ] || fail "Section is '$(field Section)'"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture is '$(field Architecture)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"

depends=$(field Depends)
echo "Depends: $depends"
# One clause per line, each "name (op version)" alternative on it separated by " | ".
mapfile -t clauses < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ *$//' | grep -v '^$')
names=" "
for clause in "${clauses[@]}"; do
    names+="$(sed 's/ *([^)]*)//g; s/:any//g; s/ *| */ /g' <<<"$clause") "
done
# The first three come from dpkg-shlibdeps, the rest provide the elements the two programs make.
for wanted in libqt5widgets5 libgstreamer1.0-0 libgstrtspserver-1.0-0 \
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad \
    gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-gl gstreamer1.0-x; do
    [[ "$names" == *" $wanted "* ]] || fail "Depends lacks $wanted"
done

# Every clause must be met by what is installed here, which catches misspelt names and
# versions no Debian 12 system has.
for clause in "${clauses[@]}"; do
    met=no
    IFS='|' read -ra alternatives <<<"$clause"
    for alternative in "${alternatives[@]}"; do
        name=$(sed 's/ *(.*//; s/:any//; s/^ *//; s/ *$//' <<<"$alternative")
        installed=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null | sed -n 's/^install ok installed //p') || true
        [ -n "$installed" ] || continue
        if [[ "$alternative" =~ \(([<>=]+)\ *([^\)]+)\) ]]; then
            op=${BASH_REMATCH[1]}
            case $op in '>=') op=ge ;; '<=') op=le ;; '>>') op=gt ;; '<<') op=lt ;; '=') op=eq ;; esac
            dpkg --compare-versions "$installed" "$op" "${BASH_REMATCH[2]// /}" || continue
        fi
        met=yes
        break
    done
    [ $met = yes ] || fail "Depends clause '$clause' is not met on this system"
done

# Exactly these files: no tests, benchmarks or build-tree leftovers. Sorted bytewise, as the
# locale's collation would order them differently from one machine to the next.
expected="./usr/bin/orvela-player
./usr/bin/replay-server
./usr/share/applications/orvela-player.desktop
./usr/share/doc/orvela-player/changelog.gz
./usr/share/doc/orvela-player/copyright
./usr/share/icons/hicolor/scalable/apps/orvela-player.svg
./usr/share/man/man1/orvela-player.1.gz
./usr/share/man/man1/replay-server.1.gz"
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -tvf - | awk '$1 !~ /^d/ { print $NF }' | LC_ALL=C sort)
if [ "$files" != "$expected" ]; then
    fail "the package holds other files than expected:"
    diff <(echo "$expected") <(echo "$files") >&2 || true
fi

root="$scratch/root"
dpkg -x "$deb" "$root"
for program in orvela-player replay-server; do
    binary="$root/usr/bin/$program"
    if [ ! -x "$binary" ]; then
        fail "usr/bin/$program is missing or not executable"
        continue
    fi
    file -b "$binary" | grep -q '^ELF' || fail "usr/bin/$program is not ELF: $(file -b "$binary")"
    # Install rules drop the build tree's RUNPATH; a leftover would hide a library missing from Depends.
    if readelf -d "$binary" | grep -q 'R\(UN\)\?PATH'; then
        fail "usr/bin/$program keeps an RPATH: $(readelf -d "$binary" | grep 'R\(UN\)\?PATH')"
    fi
    unresolved=$(ldd "$binary" | grep 'not found' || true)
    [ -z "$unresolved" ] || fail "usr/bin/$program has unresolved libraries:
$unresolved"
done

# The unpacked server runs on its own.
if ! "$root/usr/bin/replay-server" --help >"$scratch/help.txt" 2>&1 || ! grep -q -- '--port' "$scratch/help.txt"; then
    cat "$scratch/help.txt" >&2
    fail "the unpacked replay-server --help failed"
fi

desktop="$root/usr/share/applications/orvela-player.desktop"
if [ -f "$desktop" ]; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the desktop entry"
    grep -qx 'Exec=orvela-player' "$desktop" || fail "the desktop entry does not run orvela-player"
    grep -qx 'Icon=orvela-player' "$desktop" || fail "the desktop entry does not name the orvela-player icon"
else
    fail "usr/share/applications/orvela-player.desktop is missing"
fi

icon="$root/usr/share/icons/hicolor/scalable/apps/orvela-player.svg"
if [ -f "$icon" ]; then
    file -b "$icon" | grep -q 'SVG' || fail "the icon is not SVG: $(file -b "$icon")"
else
    fail "usr/share/icons/hicolor/scalable/apps/orvela-player.svg is missing"
fi

# man renders each page as lintian does, and says nothing on stderr.
for program in orvela-player replay-server; do
    page="$root/usr/share/man/man1/$program.1.gz"
    if [ ! -f "$page" ]; then
        fail "usr/share/man/man1/$program.1.gz is missing"
        continue
    fi
    if ! LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$page" >"$scratch/page.txt" 2>"$scratch/man.txt" ||
        [ -s "$scratch/man.txt" ]; then
        cat "$scratch/man.txt" >&2
        fail "man -l does not render usr/share/man/man1/$program.1.gz cleanly"
    elif ! grep -q "^ *$program - " "$scratch/page.txt"; then
        fail "usr/share/man/man1/$program.1.gz has no NAME line for $program"
    fi
done

# The changelog's latest entry is the package's version.
changelog="$root/usr/share/doc/orvela-player/changelog.gz"
if [ -f "$changelog" ]; then
    zcat "$changelog" >"$scratch/changelog"
    logged=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version 2>&1) || logged="(unreadable: $logged)"
    [ "$logged" = "$(field Version)" ] || fail "the changelog's latest version is $logged, the package's $(field Version)"
else
    fail "usr/share/doc/orvela-player/changelog.gz is missing"
fi

# The copyright file's Expat text is LICENSE's, less its title and copyright lines.
copyright="$root/usr/share/doc/orvela-player/copyright"
if [ -f "$copyright" ]; then
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" ||
        fail "the copyright file is not in the machine-readable format"
    # The paragraph's text is its indented lines; the Files paragraph's License line has none.
    awk '/^License: Expat$/ { text = 1; next } text && !/^ / { text = 0 } text' "$copyright" |
        sed 's/^ //; s/^\.$//' >"$scratch/expat.txt"
    if ! diff <(sed -n '/^Permission/,$p' "$source_dir/LICENSE") "$scratch/expat.txt" >&2; then
        fail "the copyright file's Expat licence differs from LICENSE"
    fi
else
    fail "usr/share/doc/orvela-player/copyright is missing"
fi

# Any error or warning fails; informational tags are left to be read by hand.
if ! lintian --fail-on error,warning "$deb" >"$scratch/lintian.txt" 2>&1 || grep -q '^[EW]: ' "$scratch/lintian.txt"; then
    cat "$scratch/lintian.txt" >&2
    fail "lintian finds errors or warnings"
else
    echo "lintian: no errors or warnings"
fi

if [ $failures -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package checks passed"
