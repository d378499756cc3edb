#!/usr/bin/env bash
# ./surge bench's measurements (docs/performance.md), once ./surge has built
# what they run:
#
#   bench.sh BUILD JOBS frames [BENCHMARK-ARGS...]   the frame benchmarks; without arguments then the runs below
#   bench.sh BUILD JOBS simulator                    whole simulator runs, instructions a frame, the cost of --check
#   bench.sh BUILD JOBS diff                         ./surge diff against one run
#   bench.sh BUILD JOBS hunt [REVISION]              a hunt's judged frames a second: beside a baseline's, then by
#                                                    seed length
#   bench.sh BUILD JOBS hunt-lengths                 the seed lengths' table alone
#
# BUILD is the build trees' folder (SURGE_BUILD_DIR, from the checkout), JOBS
# the hunts' jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
[ $# -ge 3 ] || { echo "usage: bench.sh BUILD JOBS frames|simulator|diff|hunt|hunt-lengths [ARGS...]" >&2; exit 2; }
# As given, where a program's own messages show it; else absolute.
BUILD_GIVEN=$1
BUILD=$(realpath -m "$1")
JOBS=$2
MODE=$3
shift 3

say() { printf 'surge: %s\n' "$*"; }
die() { printf 'surge: %s\n' "$*" >&2; exit 1; }

# A path as the Windows programs under Wine see it: drive Z: is the root.
windows_path() { printf 'Z:%s' "$(realpath -m "$1")"; }

# The simulator under Wine through dist/TrafficSurge.asi, the simulator's
# arguments next.
WINE_SIM=(sh "$ROOT/e2e/wine-run.sh" "$BUILD/wine-prefix" "$BUILD/windows/simhost/windows/runner.exe"
    "$(windows_path "$ROOT/dist/TrafficSurge.asi")" --)
SIM=$BUILD/native/simulator/trafficsurge-sim

# The frame benchmarks, three repetitions each; the last line sums them up.
# Then the simulator's runs, unless arguments narrow the benchmarks down.
bench_frames() {
    # Debian builds libbenchmark without NDEBUG, so it warns that it "was
    # built as DEBUG": that concerns only the library's own bookkeeping
    # around each timed loop; the code measured is built as Release.
    say "the frame benchmarks (Google Benchmark's note on a DEBUG build concerns Debian's library, not the code measured)"
    "$BUILD_GIVEN/native/benchmarks/frame_bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true "$@" \
        2> >(grep -v 'Library was built as DEBUG' >&2)
    [ $# -eq 0 ] || return 0
    bench_simulator
}

# Times whole simulator runs, natively and under Wine, for the demo and a
# seeded world, with and without a trace: wall time and peak resident
# memory (GNU time's maximum RSS). A seeded trace takes about 50 KB a frame,
# so from 10^5 frames on it goes to /dev/null, to keep gigabytes off the
# disk, and at 10^6 it is left out; every other trace is written to a file
# and its size shown.
bench_simulator() {
    local work=$BUILD/sim-bench path world trace frames
    mkdir -p "$work"
    sh "$ROOT/e2e/wine-run.sh" "$BUILD/wine-prefix" --init
    say "the simulator: whole runs, wall time and peak resident memory"
    printf '| path | world | trace | frames | seconds | frames/s | peak RSS (MB) |\n|---|---|---|---:|---:|---:|---:|\n'
    for path in native wine; do
        for world in demo seeded; do
            for trace in no yes; do
                for frames in 1000 10000 100000 1000000; do
                    # Making a seeded trace of 10^6 frames takes minutes; left out.
                    [ $world = demo ] || [ $trace = no ] || [ "$frames" -lt 1000000 ] || continue
                    simulator_row "$work" $path $world $trace "$frames"
                done
            done
        done
    done
    bench_instructions "$work"
    bench_check
}

# One row of bench_simulator's table: work folder, path, world, trace, frames.
simulator_row() {
    local work=$1 path=$2 world=$3 trace=$4 frames=$5 out=/dev/null started ended seconds kb shown
    local args=(--frames "$frames")
    if [ "$world" = demo ]; then args+=(examples/demo.json); else args+=(--random 1); fi
    if [ "$trace" = yes ]; then
        [ "$world" = seeded ] && [ "$frames" -gt 10000 ] || out=$work/$path-$world-$frames.jsonl
        args+=(--trace "$out")
    fi
    local cmd=("$SIM" "${args[@]}")
    [ "$path" = native ] || cmd=("${WINE_SIM[@]}" "${args[@]}")
    started=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$work/time" "${cmd[@]}" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; die "failed: ${cmd[*]}"; }
    ended=$(date +%s%N)
    seconds=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')
    read -r kb <"$work/time"
    shown=$trace
    [ "$trace" = no ] || shown=$([ "$out" = /dev/null ] && echo "/dev/null" || echo "$(($(stat -c %s "$out") / frames)) B/frame")
    awk -v p="$path" -v w="$world" -v t="$shown" -v n="$frames" -v s="$seconds" -v k="$kb" \
        'BEGIN { printf "| %s | %s | %s | %d | %.3f | %.0f | %.1f |\n", p, w, t, n, s, n / s, k / 1024 }'
    [ "$out" = /dev/null ] || rm -f "$out"
}

# The least of three wall times of a command, in nanoseconds; its output
# goes to the work folder.
best_of_three() { # work, command...
    local work=$1 min="" i started ended
    shift
    for i in 1 2 3; do
        started=$(date +%s%N)
        "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; die "failed: $*"; }
        ended=$(date +%s%N)
        [ -n "$min" ] && [ $((ended - started)) -ge "$min" ] || min=$((ended - started))
    done
    echo "$min"
}

# The cost of --check: the same runs without and with it, natively and
# under Wine, no other output; the best of three each, since only the ratio
# is wanted.
bench_check() {
    local work=$BUILD/sim-bench path world frames
    say "judging as the run goes (--check): the best of three runs each"
    printf '| path | world | frames | seconds | with --check | ratio |\n|---|---|---:|---:|---:|---:|\n'
    for path in native wine; do
        for world in demo seeded; do
            for frames in 10000 100000; do
                local args=(--frames "$frames") cmd plain judged
                if [ $world = demo ]; then args+=(examples/demo.json); else args+=(--random 1); fi
                cmd=("$SIM" "${args[@]}")
                [ $path = native ] || cmd=("${WINE_SIM[@]}" "${args[@]}")
                plain=$(best_of_three "$work" "${cmd[@]}")
                judged=$(best_of_three "$work" "${cmd[@]}" --check)
                awk -v p=$path -v w=$world -v n="$frames" -v a="$plain" -v b="$judged" \
                    'BEGIN { printf "| %s | %s | %d | %.3f | %.3f | %.2f |\n", p, w, n, a / 1e9, b / 1e9, b / a }'
            done
        done
    done
}

# ./surge diff against one run: the same plugin on both sides over 10^6
# frames of the demo, natively and under Wine, beside one run with its trace
# made (to /dev/null) and one without; the best of three of each, wall time.
bench_diff() {
    local frames=1000000 work=$BUILD/sim-bench differ=$BUILD/native/diff/trafficsurge-diff path kind
    mkdir -p "$work"
    sh "$ROOT/e2e/wine-run.sh" "$BUILD/wine-prefix" --init
    say "./surge diff of one plugin against itself, $frames frames of the demo; the best of 3 runs, seconds"
    printf '| path | one run | one run, trace made | diff | diff / one run with trace | diff / one run |\n|---|---:|---:|---:|---:|---:|\n'
    for path in native wine; do
        local side=("$SIM")
        [ $path = native ] || side=("${WINE_SIM[@]}")
        local best=()
        for kind in plain traced diff; do
            local cmd=("${side[@]}" examples/demo.json --frames $frames)
            [ $kind != traced ] || cmd+=(--trace /dev/null)
            [ $kind != diff ] || cmd=("$differ" A B examples/demo.json --frames $frames --a "${side[@]}" --b "${side[@]}")
            best+=("$(($(best_of_three "$work" "${cmd[@]}") / 1000000))")
        done
        awk -v p=$path -v a="${best[0]}" -v b="${best[1]}" -v d="${best[2]}" \
            'BEGIN { printf "| %s | %.3f | %.3f | %.3f | %.2f | %.2f |\n", p, a / 1000, b / 1000, d / 1000, d / b, d / a }'
    done
}

# Instructions a frame of the native simulator, counted by callgrind: runs of
# 1000 and 3000 frames, the difference over 2000, so that start-up and the
# outputs written at the end cancel out. The plugin's own share is the self
# cost of the product library's functions (their calls into the host left
# out); the rest is the host, the world's source and the outputs. Natively
# only: callgrind does not follow Wine well, and the same host code runs
# there (the table above gives Wine's frames a second).
bench_instructions() { # work directory
    local work=$1 world n totals
    if ! command -v valgrind >/dev/null 2>&1; then
        say "valgrind is not installed: no instruction counts"
        return 0
    fi
    nm -C --defined-only "$BUILD/native/libtrafficsurge.a" | awk '$2 ~ /^[Tt]$/ { sub(/^[0-9a-f]+ [Tt] /, ""); print }' |
        sort -u >"$work/product-symbols"
    say "the simulator natively: instructions a frame (callgrind), (3000 frames - 1000 frames) / 2000"
    printf '| world | instructions a frame | the plugin'"'"'s own | host, world and outputs |\n|---|---:|---:|---:|\n'
    for world in seeded demo; do
        local args=(--random 1)
        [ $world = seeded ] || args=(examples/demo.json)
        for n in 1000 3000; do
            valgrind --tool=callgrind --callgrind-out-file="$work/callgrind-$world-$n.out" \
                "$SIM" "${args[@]}" --frames $n >/dev/null 2>"$work/err" || { cat "$work/err" >&2; die "failed: valgrind $SIM ${args[*]} --frames $n"; }
        done
        totals=$(python3 "$ROOT/tools/frame_instructions.py" "$work/callgrind-$world-1000.out" \
            "$work/callgrind-$world-3000.out" 2000 "$work/product-symbols") || die "failed: tools/frame_instructions.py"
        read -r -a n <<<"$totals"
        printf '| %s | %s | %s | %s |\n' "$world" "${n[0]}" "${n[1]}" "${n[2]}"
    done
}

# The hunt's options that pick a path and its tools, into TOOLS: native,
# sanitized, wine, or a revision's: baseline-native SIMULATOR,
# baseline-wine RUNNER (the baseline's driver knows no --wine, and its
# plugin is built beside its runner).
hunt_tools() { # path [program]
    local wine=(--tool-wine-run "$ROOT/e2e/wine-run.sh" --tool-prefix "$BUILD/wine-prefix")
    case $1 in
        native) TOOLS=(--native --tool-native-sim "$SIM") ;;
        sanitized) TOOLS=(--sanitize --tool-sanitized-sim "$BUILD/asan/simulator/trafficsurge-sim") ;;
        wine) TOOLS=(--wine --tool-runner "$BUILD/windows/simhost/windows/runner.exe" "${wine[@]}"
            --tool-plugin "$ROOT/dist/TrafficSurge.asi") ;;
        baseline-native) TOOLS=(--native --tool-native-sim "$2") ;;
        baseline-wine) TOOLS=(--tool-runner "$2" "${wine[@]}"
            --tool-plugin "$(dirname "$(dirname "$(dirname "$2")")")/TrafficSurge.asi") ;;
    esac
}

# One hunt: its driver (hunt.py and the --tool-root it takes), seeds,
# frames a seed, jobs, then the tools' options; prints frames, seeds,
# seconds and judged frames/s. No finding is expected of the shipped plugin.
hunt_once() { # driver root seeds frames jobs tools...
    local work=$BUILD/hunt-bench driver=$1 root=$2 seeds=$3 frames=$4 jobs=$5
    shift 5
    python3 "$driver" --tool-root "$root" "$@" --seeds "1-$seeds" --frames "$frames" --jobs "$jobs" \
        --out "$work" >"$work.log" 2>&1 || { cat "$work.log" >&2; die "the hunt found something or failed"; }
    # A baseline's summary may lack the frames and the runs.
    python3 -c 'import json, sys
s = json.load(open(sys.argv[1]))
print("%d %d %.1f %.0f" % (s.get("frames", 0), s.get("runs", 0), s["huntSeconds"], s["judgedFrames"] / s["huntSeconds"]))' \
        "$work/summary.json"
}

# Judged frames a second of a hunt, today's beside the baseline's in one
# run, then by seed length (bench_hunt_lengths).
bench_hunt() {
    bench_hunt_baseline "${1:-$HUNT_BASELINE}"
    bench_hunt_lengths
}

# The baseline revision (HUNT_BASELINE, the last commit before the seeded
# worlds drew a mix and the edges of their own; or the revision given) is
# built once into BUILD/revisions/ and hunted with its own driver (today's
# starts its runs with options, --memory and --serve, that the baseline's
# programs lack), natively and under Wine, each the best of three hunts.
# Long seeded runs (10^5 frames), one job and then one a core, so that a
# run's start weighs little; then the default hunt (seeds 1-100, 1000
# frames, one job a core), where it does.
HUNT_BASELINE=00e752d07a03c709f40585835e8f6e795f3d2d23
bench_hunt_baseline() { # revision
    local base=$1 path row jobs seeds frames side base_sim base_runner base_src TOOLS
    base_sim=$(sh "$ROOT/diff/revision.sh" "$ROOT" "$BUILD/revisions" "$base" native "$JOBS") || exit 2
    base_runner=$(sh "$ROOT/diff/revision.sh" "$ROOT" "$BUILD/revisions" "$base" runner "$JOBS") || exit 2
    base_src=$(dirname "$(dirname "$(dirname "$base_sim")")")/src
    say "hunting: judged frames a second, the baseline $(git rev-parse --short "$base") beside this tree"
    printf '| path | jobs | seeds | frames a seed | baseline frames/s | now frames/s | now / baseline |\n'
    printf '|---|---:|---:|---:|---:|---:|---:|\n'
    for path in native wine; do
        for row in "1 2 100000" "$JOBS $((JOBS * 2)) 100000" "$JOBS 100 1000"; do
            read -r jobs seeds frames <<<"$row"
            local rates=()
            for side in baseline now; do
                local driver=("$ROOT/hunt/hunt.py" "$ROOT") best=0 try rate
                hunt_tools $path
                if [ $side = baseline ]; then
                    driver=("$base_src/hunt/hunt.py" "$base_src")
                    if [ $path = native ]; then hunt_tools baseline-native "$base_sim"; else hunt_tools baseline-wine "$base_runner"; fi
                fi
                # The best of three: the machine is shared.
                for try in 1 2 3; do
                    rate=$(hunt_once "${driver[@]}" "$seeds" "$frames" "$jobs" "${TOOLS[@]}") || exit
                    rate=${rate##* }
                    [ "$rate" -le "$best" ] || best=$rate
                done
                rates+=("$best")
            done
            awk -v p=$path -v j="$jobs" -v s="$seeds" -v f="$frames" -v a="${rates[0]}" -v b="${rates[1]}" \
                'BEGIN { printf "| %s | %s | %s | %s | %s | %s | %.2f |\n", p, j, s, f, a, b, b / a }'
        done
    done
}

# Seeds of 100, 1000 and 10000 frames side by side, one job a core, the
# same frames in all (JOBS x 10^5): what a seed's start costs on each path,
# as judged frames a second and their ratio to the 10000-frame seeds'. The
# sanitized native build beside the plain one: what ASan and UBSan cost a
# hunt's share of seeds.
bench_hunt_lengths() {
    local path frames row TOOLS
    say "hunting: seeds of 100, 1000 and 10000 frames, $JOBS jobs, load $(cut -d' ' -f1 /proc/loadavg) at the start"
    printf '| path | 100 frames: seeds | seconds | judged frames/s | of 10000 | 1000 frames: seeds | seconds | judged frames/s | of 10000 | 10000 frames: seeds | seconds | judged frames/s |\n'
    printf '|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n'
    for path in native sanitized wine; do
        local rows=()
        for frames in 10000 1000 100; do
            hunt_tools $path
            row=$(hunt_once "$ROOT/hunt/hunt.py" "$ROOT" $((JOBS * 100000 / frames)) $frames "$JOBS" "${TOOLS[@]}") || exit
            rows+=("$row")
        done
        python3 -c 'import sys
path, rows = sys.argv[1], [r.split() for r in sys.argv[2:]]
top = float(rows[0][3])
cells = []
for frames, seeds, seconds, rate in reversed(rows):
    cells += [seeds, seconds, "%.0f" % float(rate)] + ([] if frames == rows[0][0] else ["%.2f" % (float(rate) / top)])
print("| %s | %s |" % (path, " | ".join(cells)))' $path "${rows[@]}"
    done
}

case $MODE in
    frames) bench_frames "$@" ;;
    simulator) bench_simulator ;;
    diff) bench_diff ;;
    hunt) bench_hunt "$@" ;;
    hunt-lengths) bench_hunt_lengths ;;
    *) echo "bench.sh: no mode \"$MODE\" (frames, simulator, diff, hunt, hunt-lengths)" >&2; exit 2 ;;
esac
