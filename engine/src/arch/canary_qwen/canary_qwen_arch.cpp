// The canary_qwen operation table and the wording of its decoder messages.
// No stream operations, extensions or run validation.
#include "arch/canary_qwen/canary_qwen.h"

namespace transcribe::canary_qwen {

const ArchOps arch = {
    .name = "canary_qwen",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

const audio_lm::Family & family() {
    static const audio_lm::Family f = [] {
        audio_lm::Family x;
        x.name = k_tag;
        audio_lm::GraphTexts & g = x.graph;
        g.prefill_invalid = "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)";
        g.prefill_split = "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)";
        g.prefill_no_cache = "canary_qwen decoder: kv_cache not initialized";
        g.prefill_too_long = "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d";
        g.prefill_no_graph = "canary_qwen decoder: ggml_new_graph_custom failed";
        g.prefill_needs_audio = false;
        g.step_invalid = "canary_qwen step: invalid arg (max_n_kv=%d)";
        g.step_no_cache = "canary_qwen step: kv_cache not initialized";
        g.step_too_long = "canary_qwen step: max_n_kv=%d exceeds kv_cache.n_ctx=%d";
        g.step_no_graph = "canary_qwen step: ggml_new_graph_custom failed";
        // The batched builders have one message for every refusal.
        for (const char ** t : {&g.bprefill_invalid, &g.bprefill_cache, &g.bprefill_flash, &g.bprefill_too_long}) {
            *t = "canary_qwen prefill(batched): invalid arg";
        }
        g.bprefill_no_graph = "canary_qwen prefill(batched): ggml_new_graph_custom failed";
        for (const char ** t : {&g.bstep_invalid, &g.bstep_no_cache, &g.bstep_batch, &g.bstep_too_long, &g.bstep_flash}) {
            *t = "canary_qwen step(batched): invalid arg";
        }
        g.bstep_no_graph = "canary_qwen step(batched): ggml_new_graph_custom failed";

        audio_lm::GraphNames & n = x.names;
        n.audio_in = "dec.audio_in";
        n.token_emb = nullptr;
        n.injected_stage = "decoder.audio_injected";
        n.block0_stage = "decoder.block0";
        n.mid_block = true;
        n.mid_stage = "decoder.block_mid";
        n.last_stage = "decoder.block_last";
        n.before_head_stage = "decoder.out_before_head";
        n.logits = "dec.logits_raw.gen0";
        n.logits_stage = "decoder.logits.gen0";
        n.gen8 = "dec.logits_raw.gen8";
        n.gen8_stage = "decoder.logits.gen8";

        audio_lm::DecodeTexts & d = x.decode;
        d.label = "canary_qwen run";
        d.sched_tag = k_tag;
        d.kv_alloc =
            "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
            "memory. Lower transcribe_session_params.n_ctx or shorten the audio.";
        d.prefill_ctx = "canary_qwen run: prefill compute context allocation failed — out of memory.";
        d.prefill_alloc =
            "canary_qwen run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
            "transcribe_session_params.n_ctx or shorten the audio.";
        d.prefill_compute = "canary_qwen run: prefill compute failed (%d)";
        d.step_ctx = "canary_qwen step: compute context allocation failed — out of memory.";
        d.step_alloc =
            "canary_qwen step: decode graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx "
            "or shorten the audio.";
        d.step_compute = "canary_qwen run: step compute failed (%d)";
        d.truncated =
            "canary_qwen run: output truncated at %d tokens — decode reached the generation budget before "
            "end-of-stream; the transcript may be incomplete.";
        d.step_nodes = "[profile_decode] step graph: n_nodes=%d";
        d.step_op = "[profile_decode]   op %-22s x %4d";
        d.prefill_ctx_mib = 32;
        d.step_ctx_mib = 16;
        x.batch.kv_alloc =
            "canary_qwen run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. "
            "Lower transcribe_session_params.n_ctx or the batch size.";
        x.batch.prefill_ctx_mib = 32;
        x.batch.step_ctx_mib = 16;
        return x;
    }();
    return f;
}

}  // namespace transcribe::canary_qwen
