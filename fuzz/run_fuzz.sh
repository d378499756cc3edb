#!/usr/bin/env bash
# Runs one fuzzer for a while over a working corpus that starts from its
# committed seeds (corpus/TARGET/). Usage:
#   run_fuzz.sh TARGET BINARY SECONDS CORPUS FINDINGS [fresh]
# TARGET is frames, scenario, trace, cli, ini or plugin_file. With "fresh" the working corpus
# is emptied first (the tests' short runs); without it, what earlier runs
# found is kept and grown.
set -euo pipefail
target=$1 binary=$2 seconds=$3 corpus=$4 findings=$5 mode=${6:-keep}
here=$(cd "$(dirname "$0")" && pwd)
seeds=$here/corpus/$target
[ -d "$seeds" ] || { echo "run_fuzz.sh: no seeds for $target in $seeds" >&2; exit 2; }
[ "$mode" = fresh ] && rm -rf "$corpus"
mkdir -p "$corpus" "$findings"
# Absolute: a target may run its inputs in a directory of its own (cli).
corpus=$(realpath "$corpus") findings=$(realpath "$findings")
cp -n "$seeds"/* "$corpus"/
# Leaks are checked: each input frees what it allocated (but for the poller
# that the shipped plugin keeps for good, which the scenario and cli targets
# name to LeakSanitizer themselves).
options=(-timeout=20 -rss_limit_mb=2048)
case $target in
    frames) options+=(-max_len=8192) ;;
    scenario | trace) options+=(-max_len=16384 -dict="$here/$target.dict") ;;
    cli) options+=(-max_len=512 -dict="$here/$target.dict") ;;
    ini) options+=(-max_len=4096 -dict="$here/$target.dict") ;;
    plugin_file) options+=(-max_len=32768) ;;
    *) echo "run_fuzz.sh: unknown target $target (frames, scenario, trace, cli, ini or plugin_file)" >&2; exit 2 ;;
esac
exec "$binary" "$corpus" \
    -max_total_time="$seconds" "${options[@]}" \
    -artifact_prefix="$findings"/ -print_final_stats=1
