#!/bin/sh
# Builds a git revision of this repository once, into a cache keyed by its
# full commit id, and prints the path of what was built; later calls reuse it.
# The sources come from "git archive", so no worktree is registered; a lock
# keeps two diffs from building the same revision at once.
#
#   revision.sh REPOSITORY CACHE REVISION windows|runner|native [JOBS]
#
# windows: the revision's TrafficSurge.asi; runner: its runner.exe, with its
# TrafficSurge.asi beside it in the same tree; native: its trafficsurge-sim.
# Exit status 2, with a message: a revision that is none, or one that does
# not build (the last lines of its build log, and where the whole log is).
set -eu
[ $# -ge 4 ] || { echo "usage: revision.sh REPOSITORY CACHE REVISION windows|runner|native [JOBS]" >&2; exit 2; }
repo=$1 cache=$2 rev=$3 kind=$4 jobs=${5:-4}
fail() { printf 'surge diff: %s\n' "$*" >&2; exit 2; }
id=$(git -C "$repo" rev-parse --verify --quiet "$rev^{commit}" 2>/dev/null) || fail "$rev: no such revision of this repository"
dir=$cache/$id
mkdir -p "$cache"
case $kind in
    windows) tree=windows built=$dir/windows/TrafficSurge.asi targets=TrafficSurge ;;
    runner) tree=windows built=$dir/windows/simhost/windows/runner.exe targets="runner TrafficSurge" ;;
    native) tree=native built=$dir/native/simulator/trafficsurge-sim targets=trafficsurge-sim ;;
    *) fail "revision.sh: windows, runner or native, not $kind" ;;
esac
(
    # A build of the same revision by another diff: wait for it, within bounds.
    flock -w 1800 9 || fail "$rev: another build of it held its lock for 30 minutes ($dir.lock)"
    [ -f "$dir/$kind.ok" ] && exit 0
    if [ ! -f "$dir/src.ok" ]; then
        rm -rf "$dir/src"
        mkdir -p "$dir/src"
        git -C "$repo" archive "$id" | tar -x -C "$dir/src" || fail "$rev: git archive $id failed"
        touch "$dir/src.ok"
    fi
    toolchain=
    [ "$tree" = native ] || toolchain=-DCMAKE_TOOLCHAIN_FILE=$dir/src/cmake/mingw-w64.cmake
    echo "surge: building $rev ($(echo "$id" | cut -c1-12)) for $kind, once, into $dir" >&2
    log=$dir/$kind.log
    # The build's steps (cmake's "[ 45%] Building ..." lines) shown as they
    # come, on standard error: on a terminal one line rewritten in place.
    tty=0
    [ ! -t 2 ] || tty=1
    rm -f "$dir/$kind.status"
    # shellcheck disable=SC2086 # the targets are words
    { { cmake -S "$dir/src" -B "$dir/$tree" $toolchain && cmake --build "$dir/$tree" -j "$jobs" --target $targets; } 2>&1
        echo $? >"$dir/$kind.status"; } | tee "$log" | awk -v tty=$tty '
        /^\[ *[0-9]+%\] / && !/\] Built target / {
            if (tty) printf "\r\033[K  %s", substr($0, 1, 100); else print "  " $0
            fflush(); steps++
        }
        END { if (tty && steps) printf "\r\033[K" }' >&2
    if [ "$(cat "$dir/$kind.status" 2>/dev/null)" != 0 ] || [ ! -f "$built" ]; then
        tail -n 15 "$log" | sed 's/^/  /' >&2
        fail "$rev ($id) does not build; the last lines of its build above, all of it in $log"
    fi
    touch "$dir/$kind.ok"
) 9>"$dir.lock"
echo "$built"
