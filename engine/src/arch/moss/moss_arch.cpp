// The moss operation table and the wording of its decoder messages. No
// stream operations, extensions or run validation.
#include "arch/moss/moss.h"

#include "audio_lm/family_texts.h"

namespace transcribe::moss {

// Connects the moss family to the engine: the table hands out its load, session, run and batch
// functions, and `family()` supplies the messages, tensor names and switches with which the shared
// audio_lm decoder works for moss. Table entries not named here keep their defaults. The batch
// path checks sessions against this table and passes `family()` to the shared batched decode.
const ArchOps arch = {
    .name = "moss",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

// Built once, on the first call, and shared by reference afterwards. The lambda starts from the
// tagged defaults and overwrites fields, so whatever is not assigned below keeps the value from
// `tagged_family`.
const audio_lm::Family & family() {
    static const audio_lm::Family f = [] {
        audio_lm::Family x = audio_lm::tagged_family(k_tag);
        audio_lm::GraphTexts & g = x.graph;
        // The placeholders are filled in by the shared decoder, so a reworded message must keep
        // their number, order and types.
        g.prefill_invalid = "moss decoder: invalid T_prompt=%d";
        g.prefill_split = "moss decoder: audio rows outside the prompt";
        g.prefill_too_long = "moss decoder: T_prompt=%d exceeds n_ctx=%d";
        g.prefill_needs_audio = false;
        g.chunk_invalid = "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)";
        g.chunk_split = "moss decoder: audio rows outside the chunk";
        g.chunk_too_long = "moss decoder: max_n_kv=%d exceeds n_ctx=%d";
        // Every refusal of the step graph has the one message; a graph that
        // cannot be made is not logged.
        g.step_no_cache = g.step_too_long = g.step_invalid;
        g.step_no_graph = nullptr;
        g.bprefill_invalid = g.bprefill_flash = "moss prefill(batched): invalid arg (requires use_flash)";
        g.bprefill_cache = g.bprefill_too_long = "moss prefill(batched): kv_cache mismatch";
        g.bprefill_no_graph = nullptr;
        // The loop goes over the addresses of the fields; looping over the pointers themselves
        // would change copies and leave `g` as it was.
        for (const char ** t : {&g.bstep_invalid, &g.bstep_no_cache, &g.bstep_batch, &g.bstep_too_long, &g.bstep_flash}) {
            *t = "moss step(batched): invalid arg (requires use_flash)";
        }
        g.bstep_no_graph = nullptr;

        audio_lm::GraphNames & n = x.names;
        // Time markers sit between the audio placeholders, so the audio rows are not one
        // contiguous block of the prompt and have to be placed through a mask.
        n.keep_mask = true;
        n.token_emb = "dec.token_emb";
        n.token_emb_stage = "dec.token_emb";
        n.injected = "dec.audio_injected";
        n.injected_stage = "dec.audio_injected";
        n.block0_stage = "dec.block.0";
        n.last_stage = "dec.block.last";
        n.before_head_stage = "dec.out_before_head";
        // The chunked-prefill message below quotes this name, so the two must change together.
        n.logits = "dec.logits_raw";
        n.logits_stage = "dec.logits_raw";
        n.gen8 = "dec.logits_raw.gen8";
        n.gen8_stage = "dec.logits_raw.gen";

        // The decode's allocation failures are not logged.
        audio_lm::DecodeTexts & d = x.decode;
        d.kv_alloc = "moss run: KV cache allocation failed (n_ctx=%d)";
        d.prefill_alloc = nullptr;
        d.prefill_compute = "moss run: prefill compute failed";
        d.step_alloc = nullptr;
        d.step_compute = "moss step: graph compute failed";
        d.truncated = "moss run: output truncated at %d tokens";
        d.cache = audio_lm::CacheSizing::Blocks4096;
        d.poll_abort = true;
        // Only the single-utterance path splits a prompt: `run_batch` falls back to serial runs as
        // soon as one prompt is longer than the session's chunk.
        d.chunked_prefill = true;
        d.chunk_plan = "moss prefill: %d tokens in %d chunks of %d";
        d.chunk_dumps =
            "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped (per-chunk hidden "
            "states have no single-shot counterpart)";
        d.chunk_alloc = "moss prefill: chunk %d/%d graph alloc failed";
        d.chunk_compute = "moss prefill: chunk %d/%d compute failed";
        d.chunk_ctx_mib = 16;
        x.batch.kv_alloc = "moss run_batch: batched KV allocation failed";
        return x;
    }();
    return f;
}

}  // namespace transcribe::moss
