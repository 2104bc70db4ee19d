#!/usr/bin/env bash
# Builds the libFuzzer targets (cmake --preset fuzz, clang, through the
# compiler cache like the main build): the engine's model-file and tokenizer
# readers, the word-timing worker's model and WAV readers
# (workers/lexstamp/fuzz) and the desktop program's readers of outside input
# (desktop/fuzz: the browser view's HTTP server, the agent endpoint's
# JSON-RPC and its exchange with the meeting service, the vault's sidecar,
# note, JSON and WAV readers, the speech model's WAV reader, how speech is
# found and cut into pieces, the summaries' replies, the update manifest and
# its signature, the strict JSON reader of commands and workers' answers,
# web addresses).
# Runs each one for a short while over a seed
# corpus, so that they keep building and keep running. The runs are
# repeatable: a fixed random seed and a fixed number of inputs (cut short
# after 20 seconds on a slow machine). Undefined behaviour stops a run like
# a crash, and so does any single allocation above 512 MiB: every input is a
# small file, and a reader that sizes a buffer from a number in the file
# without bounding it by the file's size asks for far more.
#
#   engine/fuzz/run.sh [inputs per target, default 2000]
#
# The seeds come from the main build's model writer (build/bin: a file of
# every profile), so run it after the main build; inputs that once found a
# fault stay in engine/fuzz/regressions/<target>/ (desktop/fuzz/regressions/
# for the desktop targets) and seed every run; the desktop targets also seed
# from desktop/fuzz/seeds/<target>/ and read the format's tokens from
# desktop/fuzz/dict/. Prints
# one line "fuzz: N passed, N failed"; a target that does not build, crashes
# or finds a fault counts as failed.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$here"
runs="${1:-2000}"
jobs="${OSSLER_JOBS:-$(nproc)}"
out="$here/build-fuzz"
logs="$out/run-logs"
targets=(gguf_reader_fuzz whisper_bin_fuzz tokenizer_fuzz lexstamp_model_fuzz lexstamp_wav_fuzz)
# The desktop program's targets (desktop/fuzz), each with the dictionary of
# its format (desktop/fuzz/dict/<name>.dict).
declare -A desktop_dict=()
for entry in \
    engine_wav_fuzz:wav \
    vault_wav_fuzz:wav \
    vault_raw_json_fuzz:json \
    vault_sidecar_fuzz:json \
    twin_http_fuzz:http \
    mcp_rpc_fuzz:jsonrpc \
    mcp_exchange_fuzz:jsonrpc \
    summarize_reply_fuzz:json \
    updates_manifest_fuzz:json \
    strict_json_fuzz:json \
    url_fuzz:url \
    engine_speech_fuzz:runs; do
  targets+=("${entry%%:*}")
  desktop_dict[${entry%%:*}]=${entry#*:}
done

report() { echo "fuzz: $1 passed, $2 failed"; exit $(( $2 > 0 )); }

echo "fuzz: building" >&2
if ! { [[ -f "$out/build.ninja" ]] || cmake --preset fuzz >/dev/null; }; then
  echo "fuzz: the fuzz preset does not configure" >&2
  report 0 ${#targets[@]}
fi
mkdir -p "$logs"
if ! cmake --build "$out" -j "$jobs" --target fuzz_targets >"$logs/build.log" 2>&1; then
  tail -n 40 "$logs/build.log" >&2
  report 0 ${#targets[@]}
fi

# ---------------------------------------------------------------- seeds
seeds="$out/seeds"
rm -rf "$seeds"
for t in "${targets[@]}"; do mkdir -p "$seeds/$t"; done
writer="$here/build/bin/ossler-modelwriter"
if [[ -x "$writer" ]]; then
  # A small model file of every profile the writer knows: the word-timing
  # worker's seed its model reader, the others the engine's GGUF reader.
  while IFS=$'\t' read -r p _; do
    case "$p" in
      *-bin) continue ;;
      lexstamp*) dir=lexstamp_model_fuzz ;;
      *) dir=gguf_reader_fuzz ;;
    esac
    "$writer" --profile "$p" --out "$seeds/$dir/$p.gguf" >/dev/null 2>&1 || true
  done < <("$writer" --list 2>/dev/null)
  # The head of a legacy file: its header, settings, filter bank and the
  # first vocabulary entries (the whole file is megabytes).
  if "$writer" --profile whisper-en-bin --out "$seeds/whisper-en.bin" >/dev/null 2>&1; then
    head -c 98304 "$seeds/whisper-en.bin" >"$seeds/whisper_bin_fuzz/whisper-en-head.bin"
  fi
  rm -f "$seeds/whisper-en.bin"
fi
# The first byte picks the pre-tokenizer; the rest is the text.
printf '\000the quick brown fox, 12 times\n' >"$seeds/tokenizer_fuzz/plain"
printf '\002Gr\303\274\303\237e \346\227\245\346\234\254\350\252\236 <0x0A> 3.14\r\n' >"$seeds/tokenizer_fuzz/mixed"
printf '\005\342\226\201the  th he\t\360\237\230\200' >"$seeds/tokenizer_fuzz/pieces"
# Short WAV files: 16-bit PCM, and 32-bit float after a chunk the reader skips.
{
  printf 'RIFF\054\000\000\000WAVEfmt \020\000\000\000\001\000\001\000\200\076\000\000\000\175\000\000\002\000\020\000'
  printf 'data\010\000\000\000\000\000\377\177\000\200\001\000'
} >"$seeds/lexstamp_wav_fuzz/pcm16.wav"
{
  printf 'RIFF\070\000\000\000WAVEfmt \020\000\000\000\003\000\001\000\200\076\000\000\000\372\000\000\004\000\040\000'
  printf 'LIST\004\000\000\000INFOdata\010\000\000\000\000\000\000\077\000\000\200\277'
} >"$seeds/lexstamp_wav_fuzz/float32.wav"
# Inputs that once found a fault stay as seeds (regressions/<target>/), and
# the desktop targets' hand-written seeds.
for t in "${targets[@]}"; do
  for d in "$here/engine/fuzz/regressions/$t" "$here/desktop/fuzz/regressions/$t" "$here/desktop/fuzz/seeds/$t"; do
    if [[ -d "$d" ]]; then cp "$d"/* "$seeds/$t/"; fi
  done
done

# ---------------------------------------------------------------- runs
passed=0
failed=0
for t in "${targets[@]}"; do
  corpus="$logs/$t-corpus"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  dict=()
  if [[ -n "${desktop_dict[$t]:-}" ]]; then dict=(-dict="$here/desktop/fuzz/dict/${desktop_dict[$t]}.dict"); fi
  # The corpus grows in a scratch folder; the seeds stay as they are.
  if UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$out/bin/$t" -seed=1 -runs="$runs" -max_total_time=20 \
      -timeout=20 -rss_limit_mb=4096 -malloc_limit_mb=512 "${dict[@]}" "$corpus" "$seeds/$t" >"$logs/$t.log" 2>&1; then
    passed=$((passed + 1))
    echo "fuzz: $t ran $(sed -nE 's/^Done ([0-9]+) runs.*/\1/p' "$logs/$t.log" | tail -1) inputs" >&2
  else
    failed=$((failed + 1))
    echo "fuzz: $t failed:" >&2
    tail -n 40 "$logs/$t.log" >&2
  fi
done
report "$passed" "$failed"
