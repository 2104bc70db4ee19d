// The granite_speech operation table and the wording of its decoder
// messages. No stream operations and no run extensions; run parameters are
// validated before every run.
#include "arch/granite_speech/granite_speech.h"

#include "audio_lm/family_texts.h"

namespace transcribe::granite_speech {

const ArchOps arch = {
    .name = "granite_speech",
    .load = granite::load,
    .init_context = granite::init_context,
    .run = granite::run,
    .run_batch = granite::run_batch,
    .run_validate = granite::run_validate,
};

}  // namespace transcribe::granite_speech

namespace transcribe::granite {

const audio_lm::Family & family() {
    static const audio_lm::Family f = [] {
        audio_lm::Family x = audio_lm::tagged_family(k_tag, {.audio = "n_audio", .spaced_split = false});
        // The batched builders have one message for every refusal, a graph
        // that cannot be made and a block that fails included.
        audio_lm::GraphTexts & g = x.graph;
        g.bprefill_no_graph = g.bprefill_block = g.bprefill_invalid;
        g.bstep_no_graph = g.bstep_block = g.bstep_invalid;

        audio_lm::GraphNames & n = x.names;
        n.audio_in = "dec.audio_features";
        n.token_emb_stage = "decoder";
        n.injected_stage = "decoder";
        n.block0_stage = "decoder";
        n.mid_block = true;
        n.mid_stage = "decoder";
        n.last_stage = "decoder";
        n.before_head_stage = "decoder";
        n.logits_stage = "decoder";

        audio_lm::DecodeTexts & d = x.decode;
        d.prefill_ctx = "granite run: decoder compute context allocation failed — out of memory.";
        d.prefill_alloc = "granite run: decoder prefill graph allocation failed — out of memory.";
        d.prefill_compute = "granite run: decoder prefill compute failed (%d)";
        d.step_ctx = nullptr;
        d.step_alloc = "granite run: decode step graph allocation failed — out of memory.";
        d.prefill_ctx_mib = 64;
        d.step_ctx_mib = 32;
        d.cache = audio_lm::CacheSizing::Multiple256;
        // A long transcript is many steps: a stop asked meanwhile ends it.
        d.poll_abort = true;
        x.batch.kv_alloc =
            "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.";
        x.batch.prefill_ctx = "granite run_batch: prefill compute context allocation failed — out of memory.";
        x.batch.prefill_alloc = "granite run_batch: batched prefill graph allocation failed — out of memory.";
        x.batch.step_ctx = "granite run_batch: step compute context allocation failed — out of memory.";
        x.batch.step_alloc = "granite run_batch: batched step graph allocation failed — out of memory.";
        x.batch.prefill_ctx_mib = 64;
        x.batch.step_ctx_mib = 32;
        return x;
    }();
    return f;
}

}  // namespace transcribe::granite
