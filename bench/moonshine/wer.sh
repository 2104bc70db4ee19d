#!/usr/bin/env bash
# Word error rates of the English moonshine model on the float path (packed
# products off: TRANSCRIBE_NO_INT8=1 TRANSCRIBE_NO_BF16=1), on the fast path
# (the default) and, when its folder is set up, on the onnxruntime yardstick
# (the same model's 8-bit export), over two sets:
#   - twelve sentences spoken by espeak-ng (sox to 16 kHz mono 16-bit, no dither);
#   - the recorded human speech of Debian's pocketsphinx-testdata package (its
#     WAV files with their transcripts; the package is unpacked with dpkg -x,
#     nothing of it is run).
# Prints every transcript that differs between the paths, then one row per
# set and path: the words wrong over the words said.
#
#   bench/moonshine/wer.sh [CPUS]      (default processor 6; pinned with taskset)
#
# PS_DATA=<the package's test/data folder> skips the download (apt-get download
# pocketsphinx-testdata otherwise); ORT_PEER and MOONSHINE_ORT_CACHE as for
# versus_ort.sh; MODEL= to choose another model.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
files="$here/build/bin/bench_moonshine_files"
peer="${ORT_PEER:-/tmp/peer/moonshine-ort}"
model="${MODEL:-${OSSLER_CACHE:-$HOME/.cache/ossler}/models/moonshine-tiny-en.gguf}"
cpus="${1:-6}"
[[ -x "$files" ]] || { echo "build bench_moonshine_files first" >&2; exit 1; }
[[ -f "$model" ]] || { echo "no model at $model (run scripts/setup)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
i=0
while IFS= read -r s; do
  i=$((i + 1))
  espeak-ng -w "$work/raw.wav" "$s"
  sox -D "$work/raw.wav" -r 16000 -c 1 -b 16 "$work/s$i.wav"
  printf 'espeak\t%s\t%s\n' "$work/s$i.wav" "$s" >> "$work/refs"
done <<'SENTENCES'
The weather is nice today.
Please send the report by Friday morning.
We will meet in the conference room at noon.
I would like a cup of coffee with milk.
The children are playing in the garden.
Can you hear me clearly now?
The train to London leaves at eight o'clock.
She opened the window and looked outside.
Thank you very much for your help.
The meeting has been moved to next week.
Donald will call the customer in September about the new contract.
Our budget for the second quarter is twelve thousand euros.
SENTENCES

ps="${PS_DATA:-}"
if [[ -z "$ps" ]]; then
  (cd "$work" && apt-get download pocketsphinx-testdata >/dev/null 2>&1)
  dpkg -x "$work"/pocketsphinx-testdata_*.deb "$work/ps"
  ps="$work/ps/usr/share/pocketsphinx/test/data"
fi
# "<s> words </s> (id)" lines; the id names the WAV beside the list.
for list in "$ps/librivox/transcription" "$ps/cards/cards.transcription"; do
  dir=$(dirname "$list")
  sed -E 's/^<s> *(.*[^ ]) *<\/s> *\((.*)\)$/\2\t\1/' "$list" | while IFS=$'\t' read -r id text; do
    printf 'pocketsphinx\t%s\t%s\n' "$dir/$id.wav" "$text" >> "$work/refs"
  done
done

wavs=$(cut -f2 "$work/refs")
flags=$(grep -m1 '^flags' /proc/cpuinfo)
has() { [[ " $flags " == *" $1 "* ]] && echo yes || echo no; }
echo "processor: $(grep -m1 '^model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); bfloat16 $(has avx512_bf16)" \
  "(the fast path's float product: bf16 with it, f32 without)"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg), processors $cpus"
# shellcheck disable=SC2086
TRANSCRIBE_NO_INT8=1 TRANSCRIBE_NO_BF16=1 taskset -c "$cpus" "$files" "$model" 1 1 $wavs | cut -f4 > "$work/float"
# shellcheck disable=SC2086
taskset -c "$cpus" "$files" "$model" 1 1 $wavs | cut -f4 > "$work/fast"
paths="float fast"
if [[ -f "$peer/transcribe.mjs" ]]; then
  for w in $wavs; do
    taskset -c "$cpus" node "$peer/transcribe.mjs" "$w" --threads 1 |
      python3 -c 'import json, sys; print(json.load(sys.stdin)["text"])'
  done > "$work/peer"
  paths="float fast peer"
else
  echo "(no yardstick at $peer: its column is left out)"
fi

python3 - "$work" $paths <<'PY'
import re, sys
work, paths = sys.argv[1], sys.argv[2:]
refs = [l.rstrip("\n").split("\t") for l in open(f"{work}/refs")]
hyps = {p: [l.rstrip("\n") for l in open(f"{work}/{p}")] for p in paths}

def words(text):
    # Lower case, hyphens as spaces, other punctuation dropped.
    text = re.sub(r"[-\u2010-\u2015]", " ", text.lower())
    return re.sub(r"[^a-z0-9\s]", "", text).split()

def errors(ref, hyp):
    r, h = words(ref), words(hyp)
    prev = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        cur = [i] + [0] * len(h)
        for j in range(1, len(h) + 1):
            cur[j] = min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (r[i - 1] != h[j - 1]))
        prev = cur
    return prev[len(h)], len(r)

for n, (_, _, ref) in enumerate(refs):
    said = [hyps[p][n] for p in paths]
    if len(set(said)) > 1:
        print(f"said: {ref}")
        for p, s in zip(paths, said):
            print(f"  {p:5}: {s}")
print()
print(f"{'set':14}" + "".join(f"{p:>16}" for p in paths))
for name in ("espeak", "pocketsphinx"):
    row = f"{name:14}"
    for p in paths:
        e = t = 0
        for n, (kind, _, ref) in enumerate(refs):
            if kind == name:
                a, b = errors(ref, hyps[p][n])
                e, t = e + a, t + b
        row += f"{f'{100 * e / t:.1f} % ({e}/{t})':>16}"
    print(row)
PY
