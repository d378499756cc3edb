#!/bin/sh
# wine-run.sh's promises, one row each: every run ends with the status it
# should, a start that never reaches the runner's main is ended after the
# bound and named, and no run, however it ends, leaves a process of its own
# behind. Then the wait that once hung every start: a first run killed with
# its process group while its prefix's new server boots must not keep the
# next run from starting.
# usage: wine_run_test.sh WINE_RUN_SH PREFIX RUNNER PLUGIN FAULTY_PLUGIN WORK_DIR
set -u
wine_run=$1 prefix=$2 runner=$3 plugin=Z:$4 faulty=Z:$5 work=$6
fail() { echo "wine_run_test: $*" >&2; exit 1; }
# A run under way goes with this script, however it ends (the rows start
# theirs in a session of their own).
pid=
trap '[ -z "$pid" ] || kill -KILL "-$pid" "$pid" 2>/dev/null' EXIT
trap 'exit 143' TERM HUP
trap 'exit 130' INT
rm -rf "$work"
mkdir -p "$work" || exit 1

# The processes of a run: those that carry its tag in their environment,
# and those whose command line holds its trace's path (Wine reuses the memory
# that the environment of its processes came in, but shows their command
# line).
tagged() {
    {
        grep -lzx "WINE_RUN_TEST_TAG=$1" /proc/[0-9]*/environ 2>/dev/null | sed 's|/environ$||'
        # "[.]": the pattern in grep's own command line does not match it.
        grep -lz "$work/$1[.]jsonl" /proc/[0-9]*/cmdline 2>/dev/null | sed 's|/cmdline$||'
    } | sort -u
}

# Whether the run's frames are under way: its trace is being written, beside
# its path.
frames_under_way() {
    set -- "$work/$1.jsonl".*.tmp
    [ -e "$1" ]
}

# Waits up to 5 s until no process of the run is left.
none_left() {
    n=0
    while [ $n -lt 50 ]; do
        [ -z "$(tagged "$1")" ] && return 0
        sleep 0.1
        n=$((n + 1))
    done
    return 1
}

default_signals='import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.execvp(sys.argv[1], sys.argv[1:])'

# A Wine that never gets to the program's main: the loader waits for ever,
# with a child in its process group; its no-op boot program ends at once.
fake=$work/fake-wine
mkdir -p "$fake" "$work/fake-prefix"
touch "$work/fake-prefix/.trafficsurge-ready"
cat >"$fake/wine64" <<'EOF'
#!/bin/sh
[ "$1" = cmd.exe ] && exit 0
sleep 300 &
sleep 300
EOF
printf '#!/bin/sh\nexit 0\n' >"$fake/wineserver"
chmod +x "$fake/wineserver"
# Two Wines whose start fails without a word: always, and only the first
# time (the second start gets as far as the runner's main, and no further).
mkdir -p "$work/fails-always" "$work/fails-once"
cp "$fake/wineserver" "$work/fails-always/wineserver"
cp "$fake/wineserver" "$work/fails-once/wineserver"
cat >"$work/fails-always/wine64" <<'EOF'
#!/bin/sh
[ "$1" = cmd.exe ] && exit 0
exit 1
EOF
cat >"$work/fails-once/wine64" <<'EOF'
#!/bin/sh
[ "$1" = cmd.exe ] && exit 0
tries=$(dirname "$0")/tries
echo >>"$tries"
[ "$(wc -l <"$tries")" -ge 2 ] || exit 1
touch "${TRAFFICSURGE_WINE_STARTED#Z:}"
echo "main reached"
EOF
chmod +x "$fake/wine64" "$fake/wineserver" "$work/fails-always/wine64" "$work/fails-once/wine64"

# name | how it ends (wait; KILL, TERM, INT: sent to wine-run.sh once the
# runner has started; KILL-group: to its whole process group) | wine (real,
# or one of the stand-ins above) | status | a line its standard error must hold | arguments
rows='completes|wait|real|0||RUNNER PLUGIN -- --random 1 --frames 5
refused|wait|real|2|surge sim: --frames: expected a number of frames|RUNNER PLUGIN -- --random 1 --frames 0
plugin-fails|wait|real|nonzero|the plugin registered no script|RUNNER FAULTY --case idle
killed|KILL|real|137||RUNNER PLUGIN -- --random 1 --frames 300000
killed-with-its-group|KILL-group|real|137||RUNNER PLUGIN -- --random 1 --frames 300000
stopped|TERM|real|143||RUNNER PLUGIN -- --random 1 --frames 300000
interrupted|INT|real|130||RUNNER PLUGIN -- --random 1 --frames 300000
never-starts|wait|fake|125|wine-run: Wine did not start: RUNNER had not reached its main after 2 s; ended it|RUNNER PLUGIN -- --random 1
start-fails-once|wait|fails-once|0||RUNNER PLUGIN -- --random 1
start-always-fails|wait|fails-always|125|wine-run: Wine did not start: RUNNER ended with status 1 before its main, twice|RUNNER PLUGIN -- --random 1'

while IFS='|' read -r name how wine want message args; do
    tag=$name.$$
    args="$(echo "$args" | sed "s|RUNNER|$runner|; s|FAULTY|$faulty|; s|PLUGIN|$plugin|") --trace Z:$work/$tag.jsonl"
    message=$(echo "$message" | sed "s|RUNNER|$runner|")
    # The fake Wine gets a bound of 2 s; the real one keeps its own, which a
    # loaded machine may need.
    run_prefix=$prefix loader= bound=
    case $wine in
        fake) run_prefix=$work/fake-prefix loader=$fake/wine64 bound=2 ;;
        fails-*) run_prefix=$work/fake-prefix loader=$work/$wine/wine64 ;;
    esac
    # Only the row that kills the whole process group starts the run in a
    # session of its own; the others go with this script's group.
    session=
    [ "$how" != KILL-group ] || session=setsid
    started=$(date +%s)
    # Started as from a terminal: an asynchronous command of a script would
    # ignore SIGINT, and so could not be interrupted.
    # shellcheck disable=SC2086
    env WINE_RUN_TEST_TAG="$tag" ${loader:+TRAFFICSURGE_WINE="$loader"} ${bound:+TRAFFICSURGE_WINE_START_SECONDS=$bound} \
        $session python3 -c "$default_signals" sh "$wine_run" "$run_prefix" $args >"$work/$name.out" 2>"$work/$name.err" &
    pid=$!
    if [ "$how" != wait ]; then
        # Until the runner's frames are under way (or the run has ended).
        n=0
        while [ $n -lt 600 ] && ! frames_under_way "$tag" && kill -0 "$pid" 2>/dev/null; do
            sleep 0.1
            n=$((n + 1))
        done
        sleep 0.5
        frames_under_way "$tag" ||
            { cat "$work/$name.err" >&2; fail "$name: the runner's frames were not under way after $((n / 10)) s"; }
        case $how in
            KILL-group) kill -KILL "-$pid" ;;
            *) kill -"$how" "$pid" ;;
        esac
    fi
    status=0
    wait "$pid" 2>/dev/null || status=$?
    pid=
    seconds=$(($(date +%s) - started))
    case $want in
        nonzero) [ "$status" != 0 ] && [ "$status" != 125 ] || { cat "$work/$name.err" >&2; fail "$name: status $status, expected the runner's failure"; } ;;
        *) [ "$status" = "$want" ] || { cat "$work/$name.err" >&2; fail "$name: status $status, expected $want"; } ;;
    esac
    [ -z "$message" ] || grep -qxF "$message" "$work/$name.err" || grep -qF "$message" "$work/$name.err" ||
        { cat "$work/$name.err" >&2; fail "$name: standard error does not say: $message"; }
    # A run that ignored its 2-s bound would wait out the default one (30 s)
    # or hang: anything well short of that kept it, however loaded the machine.
    [ "$wine" != fake ] || [ "$seconds" -lt 20 ] || fail "$name: took $seconds s: its 2-s bound was not kept (the default is 30 s)"
    [ "$wine" != fails-once ] || grep -qx 'main reached' "$work/$name.out" || fail "$name: not started again"
    none_left "$tag" || fail "$name: left behind: $(for p in $(tagged "$tag"); do tr '\0' ' ' 2>/dev/null <"$p/cmdline"; echo; done)"
    echo "wine_run_test $name: status $status, nothing left behind"
done <<ROWS
$rows
ROWS

# The wait that hung every start. A prefix of its own (the tree's, linked
# file by file) and no server: the first run starts the server, and is
# stopped as soon as the server's services are up, while wineboot, had that
# run's program started it, would still be working, in the process group
# that the stop ends. The next run must go through at once, not wait for an
# answer that never comes.
scratch=$work/scratch-prefix
cp -al "$prefix" "$scratch" || fail "cannot copy the prefix"
rm -f "$scratch/wineserver"
services_up() {
    for p in $(grep -lzx "WINEPREFIX=$scratch" /proc/[0-9]*/environ 2>/dev/null); do
        grep -qa 'system32.services\.exe' "${p%/environ}/cmdline" 2>/dev/null && return 0
    done
    return 1
}
sh "$wine_run" "$scratch" "$runner" "$plugin" -- --random 1 --frames 1000 >"$work/first.out" 2>&1 &
first=$!
n=0
while [ $n -lt 3000 ] && ! services_up; do sleep 0.01; n=$((n + 1)); done
services_up || fail "the scratch prefix's server never brought up its services"
kill -TERM "$first"
wait "$first" 2>/dev/null
started=$(date +%s)
timeout -s KILL 60 sh "$wine_run" "$scratch" "$runner" "$plugin" -- --random 1 --frames 5 >"$work/next.out" 2>"$work/next.err"
status=$?
seconds=$(($(date +%s) - started))
sh "$wine_run" "$scratch" --stop-server
[ $status = 0 ] || { cat "$work/next.err" >&2; fail "the run after a stopped first run: status $status after $seconds s"; }
# A wait for an answer that never comes runs into the 30-s start bound:
# anything well short of it went through, however loaded the machine.
[ "$seconds" -lt 20 ] || fail "the run after a stopped first run took $seconds s: it waited for the start bound (30 s)"
grep -q '^total: 5 frames' "$work/next.out" || fail "the run after a stopped first run printed no summary"
rm -rf "$scratch"
echo "wine_run_test: a first run stopped while its server booted; the next went through in $seconds s"
