#!/usr/bin/env bash
# Runs the frame fuzzer for a while over a working corpus that starts from
# the committed seeds. Usage: run_fuzz.sh BINARY SECONDS CORPUS FINDINGS [fresh]
# With "fresh" the working corpus is emptied first (the test's short run);
# without it, what earlier runs found is kept and grown.
set -euo pipefail
binary=$1 seconds=$2 corpus=$3 findings=$4 mode=${5:-keep}
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
[ "$mode" = fresh ] && rm -rf "$corpus"
mkdir -p "$corpus" "$findings"
cp -n "$seeds"/* "$corpus"/
# Leaks are checked: each input frees what it allocated, the poller included.
exec "$binary" "$corpus" \
    -max_total_time="$seconds" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$findings"/ -print_final_stats=1
