#!/usr/bin/env bash
# Two processors, both kept busy by other programs (three spinning loops
# pinned on each): the engine's default thread count beside one and two
# threads, as the desktop runs the engine, on
# - the parakeet encoder and decoder over an 8 s window (bench_busy: every
#   round runs the default, then each fixed count, in one process);
# - the steps of a language model's decoder (qwen3_asr, 28 x 2048, random
#   Q8_0 weights; bench_audio_lm over 2 s of audio and 8 steps), one and two
#   threads interleaved, a process each.
# Prints every round and the medians.
#
#   bench/busy/busy_pair.sh [BIN_DIR]     (default: build/bin, from the repository root)
#
# $CORES (default 0,1) names the two processors, $ROUNDS (default 5) the
# rounds. The synthetic model files are written into the cache folder on
# first use (a few minutes once, about 3 GB).
#
# Measured on a 15-processor machine shared with other builds (load average
# 15 to 50), medians of the rounds:
#   while the default kept two threads on two busy processors:
#     encoder: default (2 threads) 4818 ms, one thread 2461 ms (9 rounds)
#     decoder steps: two threads 1063 ms, one 449 ms (5 rounds)
#   with one thread there:
#     encoder: default (1 thread) 2816 ms, one thread 3165 ms, two 4618 ms
#     decoder steps: two threads 979 ms, one 472 ms (5 rounds each)
set -euo pipefail
cd "$(dirname "$0")/../.."

bin=${1:-build/bin}
cores=${CORES:-0,1}
rounds=${ROUNDS:-5}
for b in bench_busy bench_audio_lm; do
    [[ -x $bin/$b ]] || { echo "missing $bin/$b (build it: cmake --build build --target $b)" >&2; exit 2; }
done
IFS=, read -r c0 c1 <<<"$cores"
[[ -n $c0 && -n $c1 ]] || { echo "CORES names two processors, e.g. 0,1" >&2; exit 2; }

echo "== parakeet window, processors $cores, six busy loops pinned there"
taskset -c "$cores" "$bin/bench_busy" --busy 6 --place pinned --threads 1,2 --rounds "$rounds" --reps 1 --window 8

echo "== qwen3_asr decoder steps, processors $cores, six busy loops pinned there"
loops=()
stop() { for p in "${loops[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap stop EXIT
for i in 0 1 2 3 4 5; do
    if (( i % 2 )); then c=$c1; else c=$c0; fi
    taskset -c "$c" sh -c 'while :; do :; done' &
    loops+=($!)
done
sleep 1
declare -A steps
for ((r = 1; r <= rounds; r++)); do
    for t in 1 2; do
        ms=$(taskset -c "$cores" "$bin/bench_audio_lm" --family qwen3_asr --threads "$t" --seconds 2 --steps 8 --reps 1 |
            sed -n 's/^ *step \([0-9.]*\) ms.*/\1/p')
        echo "round $r  threads $t  step ${ms:-?} ms"
        steps[$t]+="${ms:-} "
    done
done
for t in 1 2; do
    # shellcheck disable=SC2086
    median=$(printf '%s\n' ${steps[$t]} | sort -n | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]}')
    echo "threads $t  median step ${median:-?} ms"
done
