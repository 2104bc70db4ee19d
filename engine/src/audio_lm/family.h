// What sets one audio-language family's decoder apart from another's: its
// messages, the names of its graph tensors and debug dumps, and the sizes of
// its compute contexts. The decoding logic itself is shared (graphs.h,
// decode.h, batch_decode.h); a family fills one static `Family` record and
// passes it to every shared call.
//
// Every text is a printf format of the family's own wording; the comment of
// each field lists the arguments it receives, in order. A null text means the
// event is not logged (the status is the same).
#pragma once

#include <cstddef>

namespace transcribe::audio_lm {

// How the one-utterance cache is sized for `need` positions within a context
// of `cap` (see cache_span in session.h). The batched cache always takes the
// power of two.
enum class CacheSizing {
    PowerOfTwo,   // the smallest power of two that is at least 1024 and at least need; at most cap
    Blocks4096,   // 1024, 2048 or 4096, above that a multiple of 4096; at most cap
    Multiple256,  // min(need, cap) raised to a multiple of 256 (up to 255 past cap)
};

// Refusals of the graph builders (error level; the caller answers GGUF_LOAD_ERROR).
struct GraphTexts {
    // one-sequence prefill
    const char * prefill_invalid = nullptr;   // (T, n_audio)
    const char * prefill_split = nullptr;     // (prefix, n_audio, suffix, T)
    const char * prefill_no_cache = nullptr;  // ()
    const char * prefill_too_long = nullptr;  // (T, cache positions)
    const char * prefill_no_graph = nullptr;  // ()
    bool prefill_needs_audio = true;          // false: a prompt without audio rows is built too
    // one chunk of a long prompt, against the cache (falls back on the
    // prefill texts for the cache and graph refusals)
    const char * chunk_invalid = nullptr;   // (n, n_kv)
    const char * chunk_split = nullptr;     // (text before, audio, text after, n)
    const char * chunk_too_long = nullptr;  // (n_kv, cache positions)
    // one-token step
    const char * step_invalid = nullptr;   // (n_kv)
    const char * step_no_cache = nullptr;  // ()
    const char * step_too_long = nullptr;  // (n_kv, cache positions)
    const char * step_no_graph = nullptr;  // ()
    // batched prefill
    const char * bprefill_invalid = nullptr;   // (T_max, n_audio_max, B)
    const char * bprefill_cache = nullptr;     // () cache missing or of another batch size
    const char * bprefill_flash = nullptr;     // () flash attention off
    const char * bprefill_too_long = nullptr;  // (T_max, cache positions)
    const char * bprefill_no_graph = nullptr;  // ()
    const char * bprefill_block = nullptr;     // (layer)
    // batched step
    const char * bstep_invalid = nullptr;   // (n_kv, B)
    const char * bstep_no_cache = nullptr;  // ()
    const char * bstep_batch = nullptr;     // (cache sequences, B)
    const char * bstep_too_long = nullptr;  // (n_kv, cache positions)
    const char * bstep_flash = nullptr;     // ()
    const char * bstep_no_graph = nullptr;  // ()
    const char * bstep_block = nullptr;     // (layer)
};

// Names of the one-sequence prefill graph's tensors and their debug dumps.
struct GraphNames {
    // How the audio rows enter: false, the embedded prefix rows, the audio
    // input [H, n_audio] and the embedded suffix rows are concatenated; true,
    // every embedded row is multiplied by "dec.keep_mask" [1, T] (0 on audio
    // rows) and "dec.audio_dense" [H, T] (the audio rows in place, 0
    // elsewhere) is added.
    bool keep_mask = false;
    const char * audio_in = "dec.enc_out";       // input of the audio rows (concatenation)
    const char * token_emb = "dec.token_emb";    // embedding lookup (null: unnamed, not dumped)
    const char * token_emb_stage = "dec.token_emb";
    const char * injected = "dec.audio_injected";  // embeddings with the audio rows in place
    const char * injected_stage = "dec.audio_injected";
    const char * block0_stage = "dec.block.0";
    bool mid_block = false;  // also name and dump block n_layers / 2
    const char * mid_stage = "dec.block.mid";
    const char * last_stage = "dec.block.last";
    const char * before_head_stage = "dec.out_before_head";
    const char * logits = "dec.logits_raw";
    const char * logits_stage = "dec.logits_raw";
    // Step logits dumped after the eighth step (null: none).
    const char * gen8 = nullptr;
    const char * gen8_stage = nullptr;
};

// Messages and sizes of the one-utterance decode.
struct DecodeTexts {
    const char * label = nullptr;            // repetition guard and budget-stop label, e.g. "<family> run"
    const char * sched_tag = nullptr;        // tag of the scheduler allocations
    const char * kv_alloc = nullptr;         // (positions, kv heads, head size, layers)
    const char * prefill_ctx = nullptr;      // ()
    const char * prefill_alloc = nullptr;    // (T)
    const char * prefill_compute = nullptr;  // (ggml status)
    const char * step_ctx = nullptr;         // ()
    const char * step_alloc = nullptr;       // ()
    const char * step_compute = nullptr;     // (ggml status)
    const char * truncated = nullptr;        // (generated tokens), warning level
    // With TRANSCRIBE_PERF_DEBUG: the step graph's node count and the count of
    // each operation in it (null: not logged), debug level.
    const char * step_nodes = nullptr;  // (nodes)
    const char * step_op = nullptr;     // (operation name, count), at most 12 lines
    size_t prefill_ctx_mib = 16;
    size_t step_ctx_mib = 8;
    CacheSizing cache = CacheSizing::PowerOfTwo;
    // false: the step window covers the prompt and the whole budget, and its
    // end stops the decode. true: the window and the cache are first sized
    // for the expected output (Utterance::expected); when the decode reaches
    // the window's end the window doubles, up to the context, and the cache
    // grows to hold it, so a long budget reserves nothing it does not use.
    bool grow_window = false;
    const char * kv_grow = nullptr;  // (window positions), when the cache cannot grow
    bool poll_abort = false;  // poll the abort callback before every step (13 when it answers true)
    // Prompts longer than the session's prefill_chunk prefill in chunks
    // (false: always in one graph).
    bool chunked_prefill = false;
    const char * chunk_plan = nullptr;     // (T, chunks, chunk length), debug level
    const char * chunk_dumps = nullptr;    // (T, chunk length), warning when dumps are on
    const char * chunk_ctx = nullptr;      // ()
    const char * chunk_alloc = nullptr;    // (chunk from 1, chunks)
    const char * chunk_compute = nullptr;  // (chunk from 1, chunks, ggml status)
    size_t chunk_ctx_mib = 64;
};

// Messages and sizes of the batched decode (shape checks of its graphs are in
// GraphTexts).
struct BatchTexts {
    const char * kv_alloc = nullptr;       // (positions, utterances)
    const char * prefill_ctx = nullptr;    // ()
    const char * prefill_alloc = nullptr;  // ()
    const char * step_ctx = nullptr;       // ()
    const char * step_alloc = nullptr;     // ()
    size_t prefill_ctx_mib = 32;
    size_t step_ctx_mib = 16;
};

struct Family {
    const char * name = nullptr;  // tag of the shared services, e.g. "qwen3_asr"
    GraphTexts graph;
    GraphNames names;
    DecodeTexts decode;
    BatchTexts batch;
};

}  // namespace transcribe::audio_lm
