#!/bin/sh
# Makes the Wine prefix that the end-to-end tests run in, once: the first
# start takes a few seconds, later runs find it ready.
# usage: init_prefix.sh WINE_RUN PREFIX
set -eu
wine_run=$1
prefix=$2
ready="$prefix/.trafficsurge-ready"
[ -f "$ready" ] && exit 0
"$wine_run" wineboot --init
touch "$ready"
