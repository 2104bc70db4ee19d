// The decoder graphs of the audio-language families: the prefill of one
// prompt, the one-token step, and their batched forms over one cache sequence
// per utterance. Graph builders only: they add nodes to the caller's
// metadata-only context, keep no state, and on refused arguments log the
// family's message and return a record without graph.
//
// Audio rows enter the decoder in place of placeholder tokens. The
// one-sequence prefill concatenates the embedded prefix rows, the audio rows
// and the embedded suffix rows; the batched prefill multiplies every embedded
// row by a keep factor (0 on audio rows) and adds a dense audio input (0 off
// audio rows), so that utterances of different layouts share one graph.
#pragma once

#include <cstdint>

#include "audio_lm/decoder.h"
#include "audio_lm/family.h"
#include "blocks/causal_lm.h"
#include "ggml.h"

namespace transcribe::audio_lm {

struct PrefillShape {
    int32_t T = 0;        // prompt rows
    int32_t n_audio = 0;  // audio rows, at prefix .. prefix + n_audio - 1
    int32_t prefix = 0;
    int32_t suffix = 0;   // T = prefix + n_audio + suffix
    bool flash = true;
    bool last_only = true;  // the last layer keeps only the last row
    int32_t seq = 0;        // cache sequence written
    int32_t n_seq = 1;
};

struct PrefillGraph {
    ggml_tensor * ids = nullptr;        // I32 [T] "dec.input_ids"
    ggml_tensor * audio = nullptr;      // F32 [H, n_audio] (null without audio rows), or [H, T] with a keep mask
    ggml_tensor * keep = nullptr;       // F32 [1, T] "dec.keep_mask" (keep-mask injection only)
    ggml_tensor * positions = nullptr;  // I32 [T] "dec.positions"
    ggml_tensor * mask = nullptr;       // F16 [T, T] "dec.attn_mask"
    ggml_tensor * logits = nullptr;     // F32 [V] of the last row (the output)
    // Marked for debug dumps; null where the family does not name them.
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * injected = nullptr;
    ggml_tensor * block0 = nullptr;
    ggml_tensor * block_mid = nullptr;
    ggml_tensor * block_last = nullptr;
    ggml_tensor * before_head = nullptr;
    ggml_cgraph * graph = nullptr;
    PrefillShape shape;
};

// Rows first .. first + n - 1 of a prompt whose earlier rows are in the cache:
// the text rows before the audio, the audio rows and the text rows after it
// that fall into the chunk. A chunk is also a step of n tokens at once. With
// keep-mask injection every row counts as text (text_before = n) and the
// audio rows come through the dense input.
struct ChunkShape {
    int32_t first = 0;  // cache positions already filled
    int32_t n = 0;
    int32_t text_before = 0;
    int32_t n_audio = 0;
    int32_t text_after = 0;  // n = text_before + n_audio + text_after
    bool flash = true;
    bool last = false;  // the final chunk: logits of its last row
};

struct ChunkGraph {
    ggml_tensor * ids = nullptr;        // I32 [n] "dec.chunk.input_ids" (null when the chunk holds only audio)
    ggml_tensor * audio = nullptr;      // F32 [H, n_audio] "dec.chunk.enc_out" (null without audio rows),
                                        // or [H, n] "dec.chunk.audio_dense" with a keep mask
    ggml_tensor * keep = nullptr;       // F32 [1, n] "dec.chunk.keep_mask" (keep-mask injection only)
    ggml_tensor * positions = nullptr;  // I32 [n] "dec.chunk.positions"
    ggml_tensor * kv_idx = nullptr;     // I64 [n] "dec.chunk.kv_idx"
    ggml_tensor * mask = nullptr;       // F16 [first + n, n] "dec.chunk.attn_mask"
    ggml_tensor * logits = nullptr;     // F32 [V] "dec.logits_raw" (last chunk only)
    ggml_tensor * out = nullptr;        // the last layer's output (what a middle chunk computes)
    ggml_cgraph * graph = nullptr;
    ChunkShape shape;
};

struct StepGraph {
    ggml_tensor * token = nullptr;     // I32 [1] "step.input_id"
    ggml_tensor * position = nullptr;  // I32 [1] "step.position"
    ggml_tensor * kv_idx = nullptr;    // I64 [1] "step.kv_idx": cache row written
    ggml_tensor * mask = nullptr;      // F16 [n_kv, 1] "step.mask"
    ggml_tensor * logits = nullptr;    // F32 [V] "step.logits"
    ggml_tensor * argmax = nullptr;    // I32 [1] "step.argmax" (the output)
    ggml_cgraph * graph = nullptr;
    int32_t n_kv = 0;
};

struct BatchedPrefillGraph {
    ggml_tensor * ids = nullptr;        // I32 [T_max, B] "prefill.input_ids"
    ggml_tensor * audio = nullptr;      // F32 [H, T_max * B] "prefill.audio_dense"
    ggml_tensor * keep = nullptr;       // F32 [1, T_max * B] "prefill.keep_mask"
    ggml_tensor * positions = nullptr;  // I32 [T_max] "prefill.positions" (shared)
    ggml_tensor * mask = nullptr;       // F16 [T_max, T_max] "prefill.mask" (shared, causal)
    ggml_tensor * kv_idx = nullptr;     // I64 [T_max, B] "prefill.kv_idx"
    ggml_tensor * last_idx = nullptr;   // I32 [1, B] "prefill.last_idx": each sequence's last prompt row
    ggml_tensor * logits = nullptr;     // F32 [V, B] "prefill.logits"
    ggml_tensor * argmax = nullptr;     // I32 [B] "prefill.argmax" (the output)
    ggml_cgraph * graph = nullptr;
    int32_t T_max = 0;
    int32_t n_audio_max = 0;
    int32_t B = 0;
};

struct BatchedStepGraph {
    ggml_tensor * tokens = nullptr;     // I32 [B] "step.input_ids"
    ggml_tensor * positions = nullptr;  // I32 [B] "step.position"
    ggml_tensor * kv_idx = nullptr;     // I64 [1, B] "step.kv_idx"
    ggml_tensor * mask = nullptr;       // F16 [n_kv, 1, 1, B] "step.mask"
    ggml_tensor * logits = nullptr;     // F32 [V, B] "step.logits"
    ggml_tensor * argmax = nullptr;     // I32 [B] "step.argmax" (the output)
    ggml_cgraph * graph = nullptr;
    int32_t n_kv = 0;
    int32_t B = 0;
};

PrefillGraph build_prefill(ggml_context * ctx, const DecoderView & dec, const causal_lm::KvCache & cache,
                           const PrefillShape & shape, const Family & family);

ChunkGraph build_prefill_chunk(ggml_context * ctx, const DecoderView & dec, const causal_lm::KvCache & cache,
                               const ChunkShape & shape, const Family & family);

StepGraph build_step(ggml_context * ctx, const DecoderView & dec, const causal_lm::KvCache & cache, int32_t n_kv,
                     bool flash, const Family & family);

// `flash` must be on: the batched decoder layers have no other attention form.
BatchedPrefillGraph build_prefill_batched(ggml_context * ctx, const DecoderView & dec, const causal_lm::KvCache & cache,
                                          int32_t T_max, int32_t n_audio_max, int32_t B, bool flash,
                                          const Family & family);

BatchedStepGraph build_step_batched(ggml_context * ctx, const DecoderView & dec, const causal_lm::KvCache & cache,
                                    int32_t n_kv, int32_t B, bool flash, const Family & family);

}  // namespace transcribe::audio_lm
