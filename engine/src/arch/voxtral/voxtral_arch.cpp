// The voxtral operation table and the wording of its decoder messages. No
// stream operations, extensions or run validation.
#include "arch/voxtral/voxtral.h"

#include "audio_lm/family_texts.h"

namespace transcribe::voxtral {

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be private to this source. Slots not named here keep their defaults. The table
// also serves as the family's identity: run_batch passes it to kit::session_of before casting the
// session.
const ArchOps arch = {
    .name = "voxtral",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

// Built on the first call and then shared as a constant; initialisation of a local static is
// thread-safe. It starts from the common tagged texts and replaces those this family words
// differently. The format strings are filled in elsewhere, so a rewording must keep the number,
// order and types of the conversions.
const audio_lm::Family & family() {
    static const audio_lm::Family f = [] {
        audio_lm::Family x = audio_lm::tagged_family(k_tag, {.audio = "T_enc", .spaced_split = false});
        audio_lm::GraphTexts & g = x.graph;
        g.chunk_invalid = "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)";
        // Three segment lengths first, then the total they should have added up to.
        g.chunk_split = "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)";
        g.chunk_too_long = "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d";
        audio_lm::GraphNames & n = x.names;
        n.mid_block = true;
        n.gen8 = "dec.logits_raw.gen8";
        n.gen8_stage = "dec.step";
        audio_lm::DecodeTexts & d = x.decode;
        d.kv_alloc =
            "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
            "transcribe_session_params.n_ctx or shorten the audio.";
        d.prefill_ctx = "voxtral run: ggml_init (prefill) failed — out of memory.";
        d.prefill_alloc =
            "voxtral run: prefill graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
            "shorten the audio.";
        d.prefill_compute = "voxtral run: prefill compute failed (%d)";
        d.step_ctx = "voxtral run: ggml_init (step) failed — out of memory.";
        d.step_alloc =
            "voxtral run: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
            "shorten the audio.";
        // The prefill graph gets a context four times the size of the one for a single step.
        d.prefill_ctx_mib = 64;
        d.step_ctx_mib = 16;
        d.cache = audio_lm::CacheSizing::Blocks4096;
        // Goes with the kv_grow text below, which reports a growth that failed and the size that
        // was asked for.
        d.grow_window = true;
        d.kv_grow =
            "voxtral run: KV cache growth to %d positions failed — out of memory. Lower "
            "transcribe_session_params.n_ctx.";
        d.poll_abort = true;
        // run_batch relies on this: when an utterance's audio tokens exceed the session's prefill
        // chunk, it hands the batch to the serial path, where the prefill can be split.
        d.chunked_prefill = true;
        d.chunk_plan = "voxtral prefill: %d tokens in %d chunks of %d";
        d.chunk_dumps =
            "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped (per-chunk "
            "hidden states have no single-shot counterpart)";
        d.chunk_ctx = "voxtral prefill: ggml_init failed — out of memory.";
        d.chunk_alloc = "voxtral prefill: chunk %d/%d graph alloc failed — out of memory.";
        d.chunk_compute = "voxtral prefill: chunk %d/%d compute failed (%d)";
        d.chunk_ctx_mib = 64;
        // The batch texts say "run_batch", so a log shows which path ran out of memory. There are
        // no chunk texts among them, since batches that need chunks are run serially.
        x.batch.kv_alloc =
            "voxtral run_batch: batched KV cache allocation failed — out of memory. Lower "
            "transcribe_session_params.n_ctx or shorten the audio.";
        x.batch.prefill_ctx = "voxtral run_batch: ggml_init (prefill) failed — out of memory.";
        x.batch.prefill_alloc = "voxtral run_batch: prefill graph allocation failed — out of memory.";
        x.batch.step_ctx = "voxtral run_batch: ggml_init (step) failed — out of memory.";
        x.batch.step_alloc = "voxtral run_batch: step graph allocation failed — out of memory.";
        x.batch.prefill_ctx_mib = 64;
        x.batch.step_ctx_mib = 32;
        return x;
    }();
    return f;
}

}  // namespace transcribe::voxtral
