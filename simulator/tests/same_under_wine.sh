#!/bin/sh
# Runs one scenario through the native simulator and through the shipped
# plugin under Wine, and compares what they leave: the same status, the same
# output, the same page, and the same trace apart from the one scriptRegister
# record that only the real DLL makes (after the tuning record both start with). A run that should fail must fail alike in both,
# with the same message and no trace.
# usage: same_under_wine.sh WINE_RUN RUNNER PLUGIN SIM WORK_DIR SOURCE_DIR NAME STATUS ARGS...
set -u
wine_run=$1 runner=$2 plugin=$3 sim=$4 work=$5 source=$6 name=$7 want=$8
shift 8
native="$work/$name.native" wine="$work/$name.wine"
rm -f "$native".* "$wine".*
fail() { echo "same_under_wine $name: $*" >&2; exit 1; }

# Paths relative to the source tree read the same in both runs' messages.
cd "$source" || exit 1
"$sim" "$@" --trace "$native.jsonl" --html "$native.html" >"$native.out" 2>"$native.err"
native_status=$?
"$wine_run" "$runner" "Z:$plugin" -- "$@" --trace "Z:$wine.jsonl" --html "Z:$wine.html" >"$wine.out" 2>"$wine.err"
wine_status=$?
# A start that Wine itself failed is reported as that, not as the runner's
# status: the runner says something on every way out, Wine's own complaints
# start with "wine".
if grep -q '^wine' "$wine.err" || { [ "$wine_status" != 0 ] && [ ! -s "$wine.out" ] && [ ! -s "$wine.err" ]; }; then
    cat "$wine.err" >&2
    fail "Wine failed to run the runner, or it died without a word (status $wine_status)"
fi

[ "$native_status" = "$want" ] || { cat "$native.err" >&2; fail "native status $native_status, expected $want"; }
[ "$wine_status" = "$want" ] || { cat "$wine.err" >&2; fail "Wine status $wine_status, expected $want"; }
cmp -s "$native.out" "$wine.out" || { diff "$native.out" "$wine.out" | head -20 >&2; fail "the outputs differ"; }

if [ "$want" != 0 ]; then
    [ ! -e "$native.jsonl" ] || fail "the native run wrote a trace"
    [ ! -e "$wine.jsonl" ] || fail "the Wine run wrote a trace"
    [ ! -e "$native.html" ] && [ ! -e "$wine.html" ] || fail "a page was written"
    [ ! -s "$native.out" ] || fail "the native run printed a summary"
    [ -s "$native.err" ] || fail "no message"
    cmp -s "$native.err" "$wine.err" || { diff "$native.err" "$wine.err" >&2; fail "the messages differ"; }
    exit 0
fi

[ -s "$native.jsonl" ] || fail "no native trace"
# Both start with the same tuning record: the shipped plugin's and the
# native build's are built from one table.
head -n 1 "$native.jsonl" | grep -q '^{"frame":0,"fn":"tuning","from":"plugin",' ||
    fail "the native trace does not start with its tuning record"
[ "$(head -n 1 "$wine.jsonl")" = "$(head -n 1 "$native.jsonl")" ] || fail "the tuning records differ"
sed -n 2p "$wine.jsonl" | grep -q '^{"frame":0,"fn":"scriptRegister","module":"0x' ||
    fail "the Wine trace does not go on with scriptRegister and its arguments"
[ "$(grep -c '"fn":"scriptRegister"' "$wine.jsonl")" = 1 ] || fail "not exactly one scriptRegister under Wine"
! grep -q '"fn":"scriptRegister"' "$native.jsonl" || fail "scriptRegister in the native trace"
tail -n +3 "$wine.jsonl" >"$wine.calls"
tail -n +2 "$native.jsonl" | cmp -s "$wine.calls" - || {
    tail -n +2 "$native.jsonl" | diff "$wine.calls" - | head -10 >&2
    fail "the traces differ"
}
tail -n 2 "$native.jsonl" | head -n 1 | grep -q '"fn":"scriptWait"' || fail "the calls do not end with scriptWait"
tail -n 1 "$native.jsonl" | grep -q '^{"frame":[0-9]*,"fn":"end","calls":[0-9]*,"reason":"complete"}$' ||
    fail "the trace does not end with a complete run's end record"
# The page is built from the world and the calls alike, so it is the same file.
[ -s "$native.html" ] || fail "no native page"
cmp -s "$native.html" "$wine.html" || fail "the pages differ"
echo "same_under_wine $name: $(wc -l <"$native.jsonl") records alike"
