#!/bin/sh
# A dozen "./surge sim" runs started together in one checkout: each builds
# what it needs first, under Wine, with the Windows tree to be configured
# again (its configure stamp removed), so that they all reach the build step
# at once. Every run must succeed, say nothing on standard error, and print
# what the native simulator prints for the same world.
# usage: surge_side_by_side.sh SOURCE_DIR BUILD_DIR SIM WORK_DIR
set -u
source=$1 build=$2 sim=$3 work=$4
runs=12
fail() { echo "surge_side_by_side: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work" || exit 1
rm -f "$build/windows/.surge-configured"
i=1
while [ $i -le $runs ]; do
    (
        SURGE_BUILD_DIR=$build "$source/surge" sim --random "$i" --frames 30 >"$work/$i.out" 2>"$work/$i.err"
        echo $? >"$work/$i.status"
    ) &
    i=$((i + 1))
done
wait

i=1
while [ $i -le $runs ]; do
    status=$(cat "$work/$i.status" 2>/dev/null || echo none)
    [ "$status" = 0 ] || { cat "$work/$i.err" >&2; fail "run $i of $runs ended with status $status"; }
    [ ! -s "$work/$i.err" ] || { cat "$work/$i.err" >&2; fail "run $i of $runs wrote to standard error"; }
    (cd "$source" && "$sim" --random "$i" --frames 30) >"$work/$i.native" 2>&1 || fail "the native simulator failed on seed $i"
    cmp -s "$work/$i.native" "$work/$i.out" || { diff "$work/$i.native" "$work/$i.out" | head -10 >&2; fail "run $i of $runs printed something else than the native simulator"; }
    i=$((i + 1))
done
[ -s "$build/windows/.surge-configured" ] || fail "the Windows tree was not configured again"
echo "surge_side_by_side: $runs runs at once, all alike with the native simulator"
