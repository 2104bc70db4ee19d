#!/usr/bin/env bash
# Every encoder-only family's benchmark at 1 and 2 threads, with the packed weight products off
# ("before": ggml's own products) and on ("after"), interleaved in one run and pinned to two
# processors, so that each pair of figures shares the machine's state.
#
#   bench/encoders.sh [--cpus 0,1] [--reps 3] [--seconds 10] [FAMILY...]
#
# FAMILY is one of parakeet gigaam granite_ctc granite_nar medasr sensevoice moonshine
# moonshine_streaming (all of them by default). Prints each run's summary lines; the first lines
# say the load average.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bin
cpus=0,1
reps=3
seconds=10
families=()
while [ $# -gt 0 ]; do
    case "$1" in
        --cpus) cpus=$2; shift 2 ;;
        --reps) reps=$2; shift 2 ;;
        --seconds) seconds=$2; shift 2 ;;
        -h|--help) sed -n 2,10p "$0"; exit 0 ;;
        *) families+=("$1"); shift ;;
    esac
done
[ ${#families[@]} -gt 0 ] || families=(parakeet gigaam granite_ctc granite_nar medasr sensevoice moonshine moonshine_streaming)

run() {  # family: the benchmark's command line at 1 and 2 threads
    case "$1" in
        parakeet) echo "$bin/bench_parakeet --only window --threads 1,2 --reps $reps" ;;
        gigaam|granite_ctc|granite_nar|medasr|sensevoice)
            echo "$bin/bench_$1 --threads 1,2 --reps $reps --seconds $seconds" ;;
        moonshine) echo "$bin/bench_moonshine ${OSSLER_MOONSHINE_MODEL:-$HOME/.cache/ossler/models/moonshine-tiny-en.gguf} $reps 1 2" ;;
        moonshine_streaming) echo "$bin/bench_moonshine_streaming '' $seconds 1 2" ;;
        *) echo "unknown family $1" >&2; return 1 ;;
    esac
}

echo "encoders, $(nproc) processors, pinned to $cpus; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for family in "${families[@]}"; do
    command=$(run "$family")
    for mode in before after; do
        echo "== $family, products $([ $mode = before ] && echo off || echo on) (load average $(cut -d' ' -f1 /proc/loadavg))"
        if [ $mode = before ]; then
            env TRANSCRIBE_NO_INT8=1 TRANSCRIBE_NO_BF16=1 taskset -c "$cpus" bash -c "$command" 2>&1
        else
            taskset -c "$cpus" bash -c "$command" 2>&1
        fi | grep -Ev '^writing |^\s*$|output truncated at' || true
    done
done
