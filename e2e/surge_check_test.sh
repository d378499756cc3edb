#!/bin/sh
# ./surge check hands the checker its options wherever they stand: with
# --json its output ends with the checker's record, whose verdict goes with
# the exit status: a trace that passes, one cut short (judged as far as it
# goes with --partial, refused without) and one that breaks a rule.
# usage: surge_check_test.sh SOURCE_DIR BUILD_DIR SIM WORK_DIR
set -u
source=$1 build=$2 sim=$3 work=$4
fail() { echo "surge_check_test: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work" || exit 1
"$sim" --case tap --trace "$work/tap.jsonl" >/dev/null || fail "the simulator did not write the trace"
head -n 5 "$work/tap.jsonl" >"$work/cut.jsonl"
# The first key poll asks for another key than the one watched.
sed '0,/"fn":"GetAsyncKeyState","vk":107/s//"fn":"GetAsyncKeyState","vk":106/' "$work/tap.jsonl" >"$work/wrong.jsonl"

# expect STATUS VERDICT ARGUMENTS...
expect() {
    status=$1 verdict=$2
    shift 2
    SURGE_BUILD_DIR=$build "$source/surge" check "$@" >"$work/out" 2>"$work/err"
    got=$?
    [ "$got" = "$status" ] || { cat "$work/err" >&2; fail "check $*: status $got, not $status"; }
    last=$(tail -n 1 "$work/out")
    case $last in
        '{"record":"check","verdict":"'"$verdict"'"'*) ;;
        *) fail "check $*: the last line is not a record of $verdict: $last" ;;
    esac
}
expect 0 pass --json "$work/tap.jsonl"
expect 0 pass "$work/tap.jsonl" --json
expect 0 pass --partial --json "$work/cut.jsonl"
expect 2 unjudgeable "$work/cut.jsonl" --json
expect 1 fail --json "$work/wrong.jsonl"
SURGE_BUILD_DIR=$build "$source/surge" check "$work/tap.jsonl" "$work/cut.jsonl" >/dev/null 2>"$work/err"
[ $? = 2 ] || fail "two traces were not refused with status 2"
grep -q '^usage: ./surge check' "$work/err" || fail "two traces were refused without the usage line"
echo "surge_check_test: every option reaches the checker"
