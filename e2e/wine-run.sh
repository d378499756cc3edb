#!/bin/sh
# The one way this project runs Wine: in a prefix of the build tree's own,
# without Wine's debug output, without Mono and Gecko (neither is needed,
# nor to be had offline). The end-to-end tests, the same-under-Wine tests and
# ./surge all come through here.
#
#   wine-run.sh PREFIX PROGRAM [ARGS...]   run a Windows program (the prefix is made first if need be)
#   wine-run.sh PREFIX --init              make the prefix, once; later calls find it ready
#   wine-run.sh PREFIX --start-server      start a Wine server for the prefix that stays until --stop-server
#                                          (or ten minutes after its last program)
#   wine-run.sh PREFIX --stop-server       end it, and wait until it has gone
#
# Without a server that stays, every Wine start that finds none starts one,
# and every server ends soon after its last program: a start that meets a
# server shutting down, or another start, may fail silently with status 1 or
# with "wine client error: recvmsg: Connection reset by peer". A test suite
# therefore keeps one server for the whole run; test runs side by side in one
# tree share it, and the last one to stop ends it.
#
# The first program that a new server runs starts wineboot, in that
# program's own process group; until wineboot has finished, every other
# start waits for it (five minutes, then Wine goes on regardless). A
# wineboot killed halfway, with its program's process group (a test that
# kills a run, a bound that ends one, Ctrl-C), leaves the server's services
# running and that wait unanswered: every later start on the server hangs.
# So no program of ours is ever a server's first: a boot step, in a session
# of its own, runs a no-op program through every new server first.
#
# A program is bounded: one that has not reached its main within 30 s
# (TRAFFICSURGE_WINE_START_SECONDS) is ended with its process group and
# reported as "Wine did not start". The runner says it reached main by
# making the file named in TRAFFICSURGE_WINE_STARTED; any other program
# must have ended by then. A run that is stopped (a signal to this script,
# or this script killed) ends its program's process group too.
#
# TRAFFICSURGE_WINE, if set, is the Wine loader to use.
set -eu
[ $# -ge 2 ] || { echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...] | --init | --start-server | --stop-server" >&2; exit 2; }
prefix=$(realpath -m "$1")
shift
# Debian's wine64 puts its loader and server outside PATH.
wine=${TRAFFICSURGE_WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Debian's Wine keeps the server's socket under TMPDIR: callers with
# different ones would each start a server of their own for the same prefix.
unset TMPDIR
ready="$prefix/.trafficsurge-ready"
log="$prefix.log"
# Who uses the prefix's server: one file per test run, named by its pid, and
# one per run of a program, run-PID.
users="$prefix.users"
# The server that the boot step has seen through: its socket's identity on
# the first line, how long it stays after its last program on the second.
booted="$prefix.booted"
start_seconds=${TRAFFICSURGE_WINE_START_SECONDS:-30}

say() { echo "wine-run: $*" >&2; }

# Whether the user that file $1 stands for is still there; its file goes if
# not.
live() {
    pid=${1##*/}
    kill -0 "${pid#run-}" 2>/dev/null && return 0
    rm -f "$1"
    return 1
}

# Whether a program run through this script is still running in the prefix.
a_run_is_live() {
    for user in "$users"/run-*; do
        [ -e "$user" ] && live "$user" && return 0
    done
    return 1
}

# Makes the prefix once; a lock keeps starts at the same time from making it
# twice.
init() {
    [ -f "$ready" ] && return 0
    mkdir -p "$(dirname "$prefix")"
    (
        flock -w 300 9 || { say "the prefix $prefix stayed locked for 300 s"; exit 1; }
        [ -f "$ready" ] && exit 0
        say "making the Wine prefix $prefix (once, some seconds)"
        if ! "$wine" wineboot --init >"$log" 2>&1 9>&-; then
            cat "$log" >&2
            say "wineboot failed; the prefix is not ready"
            exit 1
        fi
        # wineboot returns while its server lingers: wait until it has gone,
        # so that the next start finds none shutting down.
        "$wineserver" -w
        touch "$ready"
    ) 9>"$prefix.lock"
}

# The socket of the prefix's server, where this Wine keeps it: Debian's
# under /run/user/UID/wine, or under TMPDIR (unset here: /tmp) in the
# directory named by the prefix's wineserver file; Wine's own under
# /tmp/.wine-UID. The name ends in
# the prefix's device and inode, in hex.
server_socket() {
    uid=$(id -u)
    if [ -d "/run/user/$uid" ]; then
        root=/run/user/$uid/wine
    elif [ -r "$prefix/wineserver" ]; then
        root=/tmp/$(cat "$prefix/wineserver")
    else
        root=/tmp/.wine-$uid
    fi
    printf '%s/server-%x-%x/socket' "$root" $(stat -c '%d %i' "$prefix")
}

# The running server's identity (its socket's inode and time), or nothing.
server_identity() {
    socket=$(server_socket)
    [ -S "$socket" ] && stat -c '%i %z' "$socket" || true
}

# Waits for process $1 for up to $2 seconds; its status, or 124 (ended with
# its process group) when it took longer.
wait_bounded() {
    left=$(($2 * 10))
    while [ $left -gt 0 ] && [ "$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null)" ] &&
        [ "$(sed -n 's/.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null)" != Z ]; do
        sleep 0.1
        left=$((left - 1))
    done
    if [ $left -le 0 ]; then
        kill -KILL "-$1" 2>/dev/null || true
        wait "$1" 2>/dev/null || true
        return 124
    fi
    status=0
    wait "$1" 2>/dev/null || status=$?
    return $status
}

# Whether the running server is the one that the boot step saw through.
is_booted() {
    identity=$(server_identity)
    [ -n "$identity" ] && [ "$identity" = "$(head -n 1 "$booted" 2>/dev/null)" ]
}

# Runs a command with Wine's environment alone, for the server and what
# runs in it for every run.
alone() {
    env -i PATH="$PATH" HOME="${HOME:-/}" WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" "$@"
}

# Sees to it that the prefix's server runs and has booted, with a no-op
# program as its first (see above), in a session of its own and with an
# environment of Wine's alone, so that the services it leaves running belong
# to no run (nor hold the lock, or any other file of the caller's). $1: how long a server that this call starts stays after its
# last program. Under the prefix's lock: one boot for starts at the same
# time.
boot() {
    is_booted && return 0
    (
        flock -w 120 9 || { say "Wine did not start: the prefix $prefix stayed locked for 120 s"; exit 1; }
        is_booted && exit 0
        for try in 1 2; do
            status=0
            alone "$wineserver" "-p$1" </dev/null >>"$log" 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- || status=$?
            [ $status = 0 ] || [ $status = 2 ] ||
                { tail -n 20 "$log" >&2; say "cannot start the Wine server (status $status)"; exit 1; }
            alone setsid "$wine" cmd.exe /c exit 0 </dev/null >>"$log" 2>&1 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&- &
            status=0
            wait_bounded $! "$start_seconds" || status=$?
            if [ $status = 0 ]; then
                printf '%s\n%s\n' "$(server_identity)" "$1" >"$booted"
                exit 0
            fi
            # A server on which nothing starts: end it and try a fresh one.
            say "the Wine server did not run a program within ${start_seconds} s (status $status); restarting it"
            "$wineserver" -k </dev/null >/dev/null 2>&1 || true
            timeout 30 "$wineserver" -w || true
        done
        say "Wine did not start: no program ran in the prefix $prefix within ${start_seconds} s, twice"
        exit 1
    ) 9>"$prefix.lock"
}

# A run stopped by a signal: its program's process group goes first.
stopped() {
    [ -z "$program" ] || kill -KILL "-$program" 2>/dev/null || true
    rm -f "$sign" "$timed_out" "$users/run-$$"
    exit "$1"
}

# The plugin that the runner loads (its first argument, a Windows path)
# named native in Wine's load order: Wine then asks the server neither for
# the registry's load order of it (three round trips a load) nor for a
# builtin DLL of its name (two more), which a hunt's seeds each pay.
# Wine matches the whole path as its loader writes it; a path that the
# variable's syntax cannot hold (a space, a comma, a semicolon, an equals
# sign) is left to the default order, which loads it all the same.
native_plugin() { # argument
    case $1 in
        *[\ ,\;=]*) return 0 ;;
        [A-Za-z]:*.[aA][sS][iI]) ;;
        *) return 0 ;;
    esac
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES;$(printf '%s' "$1" | tr / '\\')=n"
}

# Runs the program in a process group of its own; see above for the bounds.
# A program that asks for the sign (its file names TRAFFICSURGE_WINE_STARTED)
# and ends without giving it never reached its main: Wine failed to start
# it (a start that meets a server shutting down ends so, with status 1 and
# nothing said), and it is started once more.
run() {
    native_plugin "${2:-}"
    mkdir -p "$prefix.starts" "$users"
    touch "$users/run-$$"
    asks=
    grep -q TRAFFICSURGE_WINE_STARTED "$1" 2>/dev/null && asks=1
    # The program keeps this script's standard input (an asynchronous one
    # would get /dev/null).
    exec 3<&0
    # Set before the program starts: a signal between the two would leave it
    # running.
    program= sign= timed_out=
    trap 'stopped 130' INT
    trap 'stopped 143' TERM HUP
    parent=$$
    for try in 1 2; do
        sign=$(mktemp -u "$prefix.starts/XXXXXXXX")
        timed_out=$sign.timed-out
        start_once "$@"
        if [ -e "$timed_out" ]; then
            rm -f "$sign" "$timed_out" "$users/run-$$"
            say "Wine did not start: $1 had not reached its main after ${start_seconds} s; ended it"
            exit 125
        fi
        [ -n "$asks" ] && [ ! -e "$sign" ] || break
        echo "wine-run: $1 ended with status $status before its main (try $try)" >>"$log"
        [ $try = 2 ] || boot 10 || break
    done
    rm -f "$users/run-$$"
    if [ -n "$asks" ] && [ ! -e "$sign" ]; then
        say "Wine did not start: $1 ended with status $status before its main, twice"
        exit 125
    fi
    rm -f "$sign"
    exit $status
}

# One start of the program and its watchdog; sets status.
start_once() {
    TRAFFICSURGE_WINE_STARTED="Z:$sign" setsid "$wine" "$@" 0<&3 3<&- &
    program=$!
    # The watchdog: the start's bound, and the program's end should this
    # script be killed, even with its whole process group (so it keeps a
    # session of its own).
    setsid sh -c '
        program=$1 parent=$2 sign=$3 timed_out=$4 left=$(($5 * 10))
        while kill -0 "$program" 2>/dev/null; do
            if ! kill -0 "$parent" 2>/dev/null; then
                kill -KILL "-$program" 2>/dev/null
                rm -f "$sign"
                exit 0
            fi
            if [ $left -gt 0 ] && [ ! -e "$sign" ]; then
                left=$((left - 1))
                if [ $left = 0 ]; then
                    touch "$timed_out"
                    kill -KILL "-$program" 2>/dev/null
                    exit 0
                fi
            fi
            sleep 0.1
        done' watchdog "$program" "$parent" "$sign" "$timed_out" "$start_seconds" </dev/null >/dev/null 2>&1 3<&- &
    watchdog=$!
    status=0
    wait "$program" 2>/dev/null || status=$?
    # Whatever the program left in its group goes with it.
    kill -KILL "-$program" 2>/dev/null || true
    kill "$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
}

case $1 in
    --init)
        init
        ;;
    --start-server)
        init
        mkdir -p "$users"
        # A test run that was killed leaves its file and perhaps its server:
        # the server is taken on if it has booted, its file goes.
        for user in "$users"/*; do
            [ -e "$user" ] && live "$user" || true
        done
        touch "$users/$PPID"
        # Sign files of runs killed with this script's own process group.
        find "$prefix.starts" -type f -mmin +60 -delete 2>/dev/null || true
        # -p600: the server stays for ten minutes after its last program
        # ends, far longer than any pause of a test run, and goes by itself
        # should a run be stopped before --stop-server. A server that runs
        # already is taken on if it is such a one and has booted; another
        # (one that lingers after a program, or that nothing starts on) is
        # let go, or ended.
        # One that no run of ours uses any more only lingers (a run's own
        # server stays 10 s after it): it is ended at once, not waited for.
        if [ -n "$(server_identity)" ] && { ! is_booted || [ "$(sed -n 2p "$booted")" != 600 ]; }; then
            if a_run_is_live; then
                timeout 10 "$wineserver" -w || { "$wineserver" -k || true; timeout 30 "$wineserver" -w || true; }
            else
                "$wineserver" -k </dev/null >/dev/null 2>&1 || true
                timeout 30 "$wineserver" -w || true
            fi
        fi
        boot 600
        ;;
    --stop-server)
        rm -f "$users/$PPID"
        for user in "$users"/*; do
            # Another test run in this tree still uses the server.
            [ -e "$user" ] && live "$user" || continue
            case ${user##*/} in run-*) ;; *) exit 0 ;; esac
        done
        # Runs outside the test runs (./surge sim beside them) may end
        # first, for a minute.
        n=0
        while [ $n -lt 600 ] && a_run_is_live; do
            sleep 0.1
            n=$((n + 1))
        done
        "$wineserver" -k </dev/null >/dev/null 2>&1 || true
        timeout 30 "$wineserver" -w || { say "the Wine server of $prefix did not end within 30 s"; exit 1; }
        rm -f "$booted"
        ;;
    *)
        init
        # A server that this start brings up stays ten seconds after its
        # last program, so that the program itself meets it running.
        boot 10 || exit 125
        run "$@"
        ;;
esac
