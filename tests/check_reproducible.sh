#!/usr/bin/env bash
# Builds the plugin again in a fresh tree and compares it byte for byte with
# the given build: the same commit must give the same file.
# Usage: check_reproducible.sh SOURCE_DIR PLUGIN.asi
set -eu
source_dir=$1
plugin=$2
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
cmake -S "$source_dir" --preset windows -B "$tree" >/dev/null
cmake --build "$tree" --target TrafficSurge -j 4 >/dev/null
if cmp "$plugin" "$tree/TrafficSurge.asi"; then
    echo "ok: a second build gives the same bytes ($(sha256sum "$plugin" | cut -d' ' -f1))"
else
    echo "FAIL: a second build differs"
    exit 1
fi
