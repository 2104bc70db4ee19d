#!/usr/bin/env bash
# The English moonshine model on ten seconds of speech next to onnxruntime
# running the same model's 8-bit export, interleaved on the same processors:
# for every round, ours then the yardstick, each the median of RUNS runs after
# a warm-up (greedy decoding to the end token on both sides). Prints each pair
# with the load average and, at the end, the medians over the rounds and
# their ratio (ours / yardstick; below 1 means we are faster).
#
#   bench/moonshine/versus_ort.sh [ROUNDS] [THREADS] [CPUS] [RUNS]
#       defaults: 3 rounds, 1 thread, processor 6, 10 runs
#
# Needs the yardstick's folder set up (its setup.sh, which installs
# onnxruntime-node into its own cache and takes out the two ONNX files):
# ORT_PEER=<copy of the yardstick folder> (default /tmp/peer/moonshine-ort),
# MOONSHINE_ORT_CACHE as its setup.sh used it. The model is the one
# scripts/setup converts (MODEL= to choose another).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bench="$here/build/bin/bench_moonshine"
peer="${ORT_PEER:-/tmp/peer/moonshine-ort}"
model="${MODEL:-${OSSLER_CACHE:-$HOME/.cache/ossler}/models/moonshine-tiny-en.gguf}"
rounds="${1:-3}"
threads="${2:-1}"
cpus="${3:-6}"
runs="${4:-10}"
[[ -x "$bench" ]] || { echo "build bench_moonshine first" >&2; exit 1; }
[[ -f "$peer/transcribe.mjs" ]] || { echo "no yardstick at $peer (set ORT_PEER)" >&2; exit 1; }
[[ -f "$model" ]] || { echo "no model at $model (run scripts/setup)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The same speech bench_moonshine makes: espeak-ng, sox without dither, ten seconds.
espeak-ng -w "$work/raw.wav" "Good morning everyone. Let us start with the quarterly numbers, which look better \
than we expected. Sales grew in every region, and the new office in Berlin opened on time. Next week we will review \
the budget for the coming year and agree on the hiring plan."
sox -D "$work/raw.wav" -r 16000 -c 1 -b 16 "$work/speech.wav" pad 0 10 trim 0 10

load() { cut -d' ' -f1 /proc/loadavg; }
ours() {  # prints "encoder_ms decoder_ms"
  taskset -c "$cpus" "$bench" "$model" "$runs" "$threads" | awk '$1 ~ /^[0-9]+$/ { print $5, $6; exit }'
}
theirs() {
  taskset -c "$cpus" node "$peer/transcribe.mjs" "$work/speech.wav" --threads "$threads" --runs "$runs" |
    python3 -c 'import json, sys; r = json.load(sys.stdin); print(r["encode_ms"], r["decode_ms"])'
}

# Which processor the rows are from: its name and the extensions the products choose by.
flags=$(grep -m1 '^flags' /proc/cpuinfo)
has() { [[ " $flags " == *" $1 "* ]] && echo yes || echo no; }
echo "processor: $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); AVX-512 $(has avx512f)," \
  "VNNI $(has avx512_vnni), bfloat16 $(has avx512_bf16), AMX $(has amx_tile)"

results="$work/results"
for r in $(seq "$rounds"); do
  read -r ae ad < <(ours); la=$(load)
  read -r be bd < <(theirs); lb=$(load)
  printf 'round %s  threads %s  ours: encoder %6.1f decoder %6.1f ms (load %s)  onnxruntime: encoder %6.1f decoder %6.1f ms (load %s)\n' \
    "$r" "$threads" "$ae" "$ad" "$la" "$be" "$bd" "$lb"
  echo "$ae $ad $be $bd" >> "$results"
done

echo
echo "medians over $rounds rounds, 10 s of speech, $threads thread(s) on processors $cpus"
python3 - "$results" <<'EOF'
import statistics, sys
rows = [[float(x) for x in l.split()] for l in open(sys.argv[1])]
med = [statistics.median(r[i] for r in rows) for i in range(4)]
print(f"{'':10} {'ours ms':>9} {'ort ms':>9} {'ratio':>6}")
for name, a, b in (("encoder", med[0], med[2]), ("decoder", med[1], med[3]), ("total", med[0] + med[1], med[2] + med[3])):
    print(f"{name:10} {a:>9.1f} {b:>9.1f} {a / b:>6.2f}")
print(f"real-time factor: ours {(med[0] + med[1]) / 10000:.4f}, onnxruntime {(med[2] + med[3]) / 10000:.4f}")
EOF
