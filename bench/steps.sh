#!/usr/bin/env bash
# The decoder-step table of the audio-language families: each family's step
# benchmark at each thread count, ggml's products (TRANSCRIBE_NO_Q8_ROWS=1,
# "before") and the products on the file's Q8_0 rows ("after") interleaved in
# one run, each run pinned to its own processors (1 thread: one processor,
# 2 threads: two). One line per family and thread count: the step time before
# and after (the best of the repetitions), the memory floor (the step's weight
# bytes over the triad bandwidth measured in the same runs; the smallest of
# them), the multiple of the floor, the prefill rates and the load average
# over the runs. Every benchmark's own output is kept in the log folder.
#
#   bench/steps.sh [--families funasr_nano,moss,...] [--threads 1,2] [--reps 1] [--steps 32]
#                  [--seconds S] [--cpus1 7] [--cpus2 6,7] [--build build] [--logs DIR]
#
# --seconds sets the audio of every family (default: 10 s, 5 s for moss,
# voxtral and voxtral_realtime, whose encoders or prompts are the longest).
# Each run of a benchmark measures once after a warm-up (voxtral: without).
# The real-size model files are taken from the cache folder and written
# there first when missing (minutes each). --build and --logs are taken from
# the repository's folder.
set -euo pipefail
cd "$(dirname "$0")/.."

all_families=funasr_nano,moss,qwen3_asr,canary_qwen,granite_speech,voxtral,voxtral_realtime
families=$all_families
threads=1,2
reps=1
steps=32
seconds=
last=$(( $(nproc) - 1 ))
cpus1=$last
cpus2=$(( last > 0 ? last - 1 : 0 )),$last
build=build
logs=

usage() {
    sed -n '/^#   bench/,/^#  *\[--seconds/p' "$0" | sed 's/^# \{0,3\}//' >&2
    exit 2
}

while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case "$1" in
        --families) families=$2 ;;
        --threads) threads=$2 ;;
        --reps) reps=$2 ;;
        --steps) steps=$2 ;;
        --seconds) seconds=$2 ;;
        --cpus1) cpus1=$2 ;;
        --cpus2) cpus2=$2 ;;
        --build) build=$2 ;;
        --logs) logs=$2 ;;
        *) usage ;;
    esac
    shift 2
done
for n in "$reps" "$steps"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "steps.sh: --reps and --steps take a whole number of at least 1" >&2; exit 2; }
done
[ -z "$seconds" ] || [[ $seconds =~ ^[1-9][0-9]*([.][0-9]+)?$ ]] || {
    echo "steps.sh: --seconds takes a number of at least 1" >&2
    exit 2
}
logs=${logs:-$(mktemp -d "${TMPDIR:-/tmp}/decoder-steps.XXXXXX")}
mkdir -p "$logs"

# The benchmark and its arguments for one family.
command_of() {
    local family=$1 s=$2
    case "$family" in
        funasr_nano | moss) echo "bench_funasr_moss --family $family --seconds ${s:-$3} --steps $steps --reps 1" ;;
        qwen3_asr | canary_qwen) echo "bench_audio_lm --family $family --seconds ${s:-$3} --steps $steps --reps 1" ;;
        granite_speech) echo "bench_granite_speech --seconds ${s:-$3} --steps $steps --reps 1" ;;
        # Its encoder always takes a 30 s window and its prompt 380 tokens: no
        # warm-up run (the prefill reads every weight before the steps).
        voxtral) echo "bench_voxtral --family voxtral --seconds ${s:-$3} --steps $steps --reps 1 --no-warm-up" ;;
        # Its steps are one per audio position after the prompt.
        voxtral_realtime) echo "bench_voxtral --family voxtral_realtime --seconds ${s:-$3} --reps 1" ;;
        *) return 1 ;;
    esac
}

default_seconds() {
    case "$1" in
        moss | voxtral | voxtral_realtime) echo 5 ;;
        *) echo 10 ;;
    esac
}

IFS=, read -r -a family_list <<<"$families"
IFS=, read -r -a thread_list <<<"$threads"
for family in "${family_list[@]}"; do
    command_of "$family" "" 1 >/dev/null || { echo "steps.sh: unknown family $family (known: $all_families)" >&2; exit 2; }
    bin=$build/bin/$(command_of "$family" "" 1 | cut -d' ' -f1)
    [ -x "$bin" ] || { echo "steps.sh: $bin is missing: build it first (cmake --build $build)" >&2; exit 2; }
done
for t in "${thread_list[@]}"; do
    case "$t" in
        1) ;;
        2) ;;
        *) echo "steps.sh: --threads takes 1 and 2 (the processors to pin are --cpus1 and --cpus2)" >&2; exit 2 ;;
    esac
done

# Reads the benchmarks' outputs named as arguments and prints
# "step floor prefill load" for each run, one run a line.
figures() {
    awk '
        /prefill [0-9]+ tokens [0-9.]+ ms = [0-9.]+ tokens\/s/ {
            for (i = 1; i <= NF; ++i) if ($i == "prefill" && $(i + 2) == "tokens") { rate = $(i + 6) }
        }
        /step [0-9.]+ ms  memory floor/ {
            for (i = 1; i <= NF; ++i) {
                if ($i == "step") step = $(i + 1)
                if ($i == "floor" && $(i - 1) == "memory") floor = $(i + 1)
            }
        }
        /load average [0-9.]+ before, [0-9.]+ after/ {
            for (i = 1; i <= NF; ++i) if ($i == "average") { l0 = $(i + 1); l1 = $(i + 3); sub(",", "", l1) }
            print step, floor, rate, l0, l1
            step = floor = rate = ""
        }
    ' "$@"
}

start=$(date +%s)
echo "decoder steps, before (ggml's products) and after (Q8_0 rows), $reps repetition(s); logs in $logs"
printf '%-17s %7s %10s %10s %9s %14s %18s %12s\n' family threads "before ms" "after ms" "floor ms" \
    "x floor b/a" "prefill tok/s b/a" "load avg"
for family in "${family_list[@]}"; do
    cmd=$(command_of "$family" "$seconds" "$(default_seconds "$family")")
    for t in "${thread_list[@]}"; do
        cpus=$cpus1
        [ "$t" = 2 ] && cpus=$cpus2
        rm -f "$logs/$family-$t-"*.log
        for rep in $(seq 1 "$reps"); do
            for side in before after; do
                log=$logs/$family-$t-$side-$rep.log
                no_rows=0
                [ $side = before ] && no_rows=1
                # shellcheck disable=SC2086
                if ! TRANSCRIBE_NO_Q8_ROWS=$no_rows taskset -c "$cpus" "$build/bin/"$cmd --threads "$t" >"$log" 2>&1; then
                    echo "steps.sh: $family at $t thread(s), $side, failed: see $log" >&2
                    exit 1
                fi
            done
        done
        before=$(figures "$logs/$family-$t-before-"*.log)
        after=$(figures "$logs/$family-$t-after-"*.log)
        if [ -z "$before" ] || [ -z "$after" ]; then
            echo "steps.sh: no step figures for $family at $t thread(s): see $logs" >&2
            exit 1
        fi
        printf '%s\n%s\n' "$before" "$after" | awk -v f="$family" -v t="$t" -v nb="$(echo "$before" | wc -l)" '
            function lo(a, b) { return a == "" || b < a ? b : a }
            function hi(a, b) { return a == "" || b > a ? b : a }
            {
                if (NR <= nb) { sb = lo(sb, $1); pb = hi(pb, $3) } else { sa = lo(sa, $1); pa = hi(pa, $3) }
                fl = lo(fl, $2); l0 = lo(l0, $4 < $5 ? $4 : $5); l1 = hi(l1, $4 > $5 ? $4 : $5)
            }
            END {
                printf "%-17s %7d %10.1f %10.1f %9.1f %6.2f / %5.2f %8.0f / %7.0f %5.1f-%-5.1f\n",
                       f, t, sb, sa, fl, sb / fl, sa / fl, pb, pa, l0, l1
            }'
    done
done
echo "$(( $(date +%s) - start )) s"
