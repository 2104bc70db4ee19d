#!/usr/bin/env bash
# Our real-size parakeet encoder next to onnxruntime running an encoder of the
# same shape (24 layers, d_model 1024, 18 s of audio), interleaved: for every
# round and thread count, ours then the yardstick, so both see the same
# machine. Q8_0 weights are set against onnxruntime's int8 model and F16
# weights against its fp32 one. Prints each pair with the load average and,
# at the end, the medians over the rounds and their ratio (ours / yardstick;
# below 1 means we are faster).
#
#   bench/parakeet/versus_ort.sh [ROUNDS] [THREADS]     defaults: 3 and "1 2 8"
#
# Needs the yardstick's folder set up (its setup.sh, which installs
# onnxruntime-node into its own cache and writes the two ONNX models):
# ORT_PEER=<copy of the yardstick folder> (default /tmp/peer/fastconformer-ort).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bench="$here/build/bin/bench_parakeet"
peer="${ORT_PEER:-/tmp/peer/fastconformer-ort}"
rounds="${1:-3}"
threads="${2:-1 2 8}"
[[ -x "$bench" ]] || { echo "build bench_parakeet first" >&2; exit 1; }
[[ -f "$peer/bench.mjs" ]] || { echo "no yardstick at $peer (set ORT_PEER)" >&2; exit 1; }
export FASTCONFORMER_ORT_CACHE="${FASTCONFORMER_ORT_CACHE:-/tmp/fastconformer-ort-cache}"

load() { cut -d' ' -f1 /proc/loadavg; }
# Encoder milliseconds of one of our runs (the best of 3 after a warm-up).
ours() {  # weights threads
  "$bench" --only window --window 18 --reps 3 --weights "$1" --threads "$2" |
    sed -n 's/.*encoder [0-9.]* GFLOP in \([0-9.]*\) ms.*/\1/p' | head -1
}
# The yardstick's best of 3 (after its warm-up) for 18 s.
theirs() {  # model threads
  node "$peer/bench.mjs" --models "$1" --threads "$2" --seconds 18 --runs 3 |
    sed -n 's/.*"min_ms":\([0-9.]*\).*/\1/p' | head -1
}

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for r in $(seq "$rounds"); do
  for t in $threads; do
    for pair in "q8_0 int8" "f16 fp32"; do
      set -- $pair
      a=$(ours "$1" "$t"); la=$(load)
      b=$(theirs "$2" "$t"); lb=$(load)
      printf 'round %s  %-4s vs %-4s  threads %s  ours %8.1f ms (load %s)  onnxruntime %8.1f ms (load %s)\n' \
        "$r" "$1" "$2" "$t" "$a" "$la" "$b" "$lb"
      echo "$1 $t $a $b" >> "$results"
    done
  done
done

echo
echo "medians over $rounds rounds, 18 s of audio, encoder only"
python3 - "$results" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
keys = sorted({(w, int(t)) for w, t, _, _ in rows}, key=lambda k: (k[0] != "q8_0", k[1]))
print(f"{'weights':8} {'threads':>7} {'ours ms':>9} {'ort ms':>9} {'ratio':>6}")
for w, t in keys:
    a = statistics.median(float(r[2]) for r in rows if r[0] == w and int(r[1]) == t)
    b = statistics.median(float(r[3]) for r in rows if r[0] == w and int(r[1]) == t)
    peer = "int8" if w == "q8_0" else "fp32"
    print(f"{w + '/' + peer:8} {t:>7} {a:>9.1f} {b:>9.1f} {a / b:>6.2f}")
EOF
