// The granite_speech operation table and the wording of its decoder
// messages. No stream operations and no run extensions; run parameters are
// validated before every run.
#include "arch/granite_speech/granite_speech.h"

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
        audio_lm::Family x;
        x.name = k_tag;
        audio_lm::GraphTexts & g = x.graph;
        g.prefill_invalid = "granite decoder: invalid arg (T_prompt=%d, n_audio=%d)";
        g.prefill_split = "granite decoder: prefix(%d)+n_audio(%d)+suffix(%d) != T_prompt(%d)";
        g.prefill_no_cache = "granite decoder: kv_cache not initialized";
        g.prefill_too_long = "granite decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d";
        g.prefill_no_graph = "granite decoder: ggml_new_graph_custom failed";
        g.step_invalid = "granite step: invalid arg (max_n_kv=%d)";
        g.step_no_cache = "granite step: kv_cache not initialized";
        g.step_too_long = "granite step: max_n_kv=%d exceeds kv_cache.n_ctx=%d";
        g.step_no_graph = "granite step: ggml_new_graph_custom failed";
        // The batched builders have one message for every refusal.
        for (const char ** t : {&g.bprefill_invalid, &g.bprefill_cache, &g.bprefill_flash, &g.bprefill_too_long,
                                &g.bprefill_no_graph, &g.bprefill_block}) {
            *t = "granite prefill(batched): invalid arg";
        }
        for (const char ** t : {&g.bstep_invalid, &g.bstep_no_cache, &g.bstep_batch, &g.bstep_too_long,
                                &g.bstep_flash, &g.bstep_no_graph, &g.bstep_block}) {
            *t = "granite step(batched): invalid arg";
        }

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
        d.label = "granite run";
        d.sched_tag = k_tag;
        d.kv_alloc =
            "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
            "memory. Lower transcribe_session_params.n_ctx or shorten the audio.";
        d.prefill_ctx = "granite run: decoder compute context allocation failed — out of memory.";
        d.prefill_alloc = "granite run: decoder prefill graph allocation failed — out of memory.";
        d.prefill_compute = "granite run: decoder prefill compute failed (%d)";
        d.step_ctx = nullptr;
        d.step_alloc = "granite run: decode step graph allocation failed — out of memory.";
        d.step_compute = "granite run: step compute failed (%d)";
        d.truncated =
            "granite run: output truncated at %d tokens — decode reached the generation budget before "
            "end-of-stream; the transcript may be incomplete.";
        d.prefill_ctx_mib = 64;
        d.step_ctx_mib = 32;
        d.cache = audio_lm::CacheSizing::Multiple256;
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
