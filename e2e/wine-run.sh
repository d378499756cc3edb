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
# and every server ends about two seconds after its last program: a start
# that meets a server shutting down, or another start, may fail silently
# with status 1 or with "wine client error: recvmsg: Connection reset by
# peer". A test suite therefore keeps one server for the whole run.
#
# TRAFFICSURGE_WINE, if set, is the Wine loader to use.
set -eu
[ $# -ge 2 ] || { echo "usage: wine-run.sh PREFIX PROGRAM [ARGS...] | --init | --start-server | --stop-server" >&2; exit 2; }
prefix=$1
shift
# Debian's wine64 puts its loader and server outside PATH.
wine=${TRAFFICSURGE_WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
ready="$prefix/.trafficsurge-ready"
log="$prefix.log"

# Makes the prefix once; a lock keeps starts at the same time from making it
# twice.
init() {
    [ -f "$ready" ] && return 0
    mkdir -p "$(dirname "$prefix")"
    (
        flock 9
        [ -f "$ready" ] && exit 0
        echo "wine-run: making the Wine prefix $prefix (once, some seconds)" >&2
        if ! "$wine" wineboot --init >"$log" 2>&1; then
            cat "$log" >&2
            echo "wine-run: wineboot failed; the prefix is not ready" >&2
            exit 1
        fi
        # wineboot returns while its server lingers: wait until it has gone,
        # so that the next start finds none shutting down.
        "$wineserver" -w
        touch "$ready"
    ) 9>"$prefix.lock"
}

case $1 in
    --init)
        init
        ;;
    --start-server)
        init
        # -p600: the server stays for ten minutes after its last program
        # ends, far longer than any pause of a test run, and goes by itself
        # should a run be stopped before --stop-server. It leaves the calling
        # process's output alone (a test runner waits for it to close), and
        # says what went wrong into the log.
        status=0
        "$wineserver" -p600 </dev/null >"$log" 2>&1 || status=$?
        if [ $status = 2 ]; then
            # A server runs already: one that lingers after a program, or
            # one left by a run that never stopped it. Let the first end on
            # its own, end the other, and start ours.
            timeout 10 "$wineserver" -w || { "$wineserver" -k || true; "$wineserver" -w; }
            status=0
            "$wineserver" -p600 </dev/null >"$log" 2>&1 || status=$?
        fi
        if [ $status != 0 ]; then
            cat "$log" >&2
            echo "wine-run: cannot start the Wine server (status $status)" >&2
            exit 1
        fi
        ;;
    --stop-server)
        "$wineserver" -k </dev/null >/dev/null 2>&1 || true
        "$wineserver" -w
        ;;
    *)
        init
        exec "$wine" "$@"
        ;;
esac
