#!/usr/bin/env bash
# Decoder steps of whisper, canary and cohere beside their memory floor, at 1
# and 2 threads, the earlier path (a graph rebuilt for every step,
# TRANSCRIBE_REBUILT_STEPS=1) and the current one (one step graph per
# utterance) interleaved in one run, each configuration in its own process:
# a step's own time (graph to picked token, without the prompt pass), the
# floor (the step's weight bytes over the triad bandwidth measured in the same
# process at the same thread count), their ratio and the load average.
#
#   bench/encdec_steps.sh [BIN_DIR]     (default: build/bin, from the repository root)
#
# 1-thread runs are pinned to processor $CORES_1 (default 5), 2-thread runs
# to $CORES_2 (default 4,5). $ROUNDS (default 1) repeats the whole sweep.
# With $BEFORE_BIN set (another build's bin folder, e.g. of the main branch)
# "before" is that build's current path instead of the rebuilt steps.
# The benchmarks write their synthetic real-size model files into the cache
# folder on first use (a few minutes once).
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${1:-build/bin}
cores_1=${CORES_1:-5}
cores_2=${CORES_2:-4,5}
rounds=${ROUNDS:-1}
for b in bench_whisper bench_aed; do
    for d in "$bin" ${BEFORE_BIN:+"$BEFORE_BIN"}; do
        [[ -x $d/$b ]] || { echo "missing $d/$b (build it: cmake --build build --target $b)" >&2; exit 2; }
    done
done

# One configuration: prints "step floor multiple load".
measure() {
    local family=$1 threads=$2 variant=$3 cores out
    cores=$([[ $threads == 1 ]] && echo "$cores_1" || echo "$cores_2")
    local env=(TRANSCRIBE_REBUILT_STEPS=$([[ $variant == before && -z ${BEFORE_BIN:-} ]] && echo 1 || echo 0))
    local from=$bin
    [[ $variant == before && -n ${BEFORE_BIN:-} ]] && from=$BEFORE_BIN
    if [[ $family == whisper ]]; then
        out=$(env "${env[@]}" taskset -c "$cores" "$from/bench_whisper" --threads "$threads" --reps 3 2>&1)
    else
        out=$(env "${env[@]}" taskset -c "$cores" "$from/bench_aed" --family "$family" --threads "$threads" \
            --seconds 5 --rate 8 --reps 3 2>&1)
    fi
    local line load
    line=$(grep -m1 'decoder step' <<<"$out") || { echo "failed: $out" | tail -3; return 1; }
    load=$(cut -d' ' -f1 /proc/loadavg)
    sed -E 's/.*step ([0-9.]+) ms +memory floor ([0-9.]+) ms.* ([0-9.]+)x the floor.*/\1 \2 \3/' <<<"$line" |
        awk -v l="$load" '{ printf "%8s ms  %8s ms  %6sx  %5s\n", $1, $2, $3, l }'
}

printf '%-8s %7s  %-6s  %11s  %11s  %7s  %5s\n' family threads path step floor multiple load
for ((r = 0; r < rounds; ++r)); do
    for threads in 1 2; do
        for family in whisper canary cohere; do
            for variant in before after; do
                printf '%-8s %7s  %-6s  ' "$family" "$threads" "$variant"
                measure "$family" "$threads" "$variant"
            done
        done
    done
done
