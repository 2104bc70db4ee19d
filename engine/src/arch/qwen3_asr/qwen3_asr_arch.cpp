// The qwen3_asr operation table and the wording of its decoder messages. No
// stream operations, extensions or run validation.
#include "arch/qwen3_asr/qwen3_asr.h"

namespace transcribe::qwen3_asr {

const ArchOps arch = {
    .name = "qwen3_asr",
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
        g.prefill_invalid = "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)";
        g.prefill_split = "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)";
        g.prefill_no_cache = "qwen3_asr decoder: kv_cache not initialized";
        g.prefill_too_long = "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d";
        g.prefill_no_graph = "qwen3_asr decoder: ggml_new_graph_custom failed";
        g.step_invalid = "qwen3_asr step: invalid arg (max_n_kv=%d)";
        g.step_no_cache = "qwen3_asr step: kv_cache not initialized";
        g.step_too_long = "qwen3_asr step: max_n_kv=%d exceeds kv_cache.n_ctx=%d";
        g.step_no_graph = "qwen3_asr step: ggml_new_graph_custom failed";
        g.bprefill_invalid = "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)";
        g.bprefill_cache = "qwen3_asr prefill(batched): kv_cache mismatch";
        g.bprefill_flash = "qwen3_asr prefill(batched): requires use_flash";
        g.bprefill_too_long = "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d";
        g.bprefill_no_graph = "qwen3_asr prefill(batched): ggml_new_graph_custom failed";
        g.bprefill_block = "qwen3_asr prefill(batched): block %d failed";
        g.bstep_invalid = "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)";
        g.bstep_no_cache = "qwen3_asr step(batched): kv_cache not initialized";
        g.bstep_batch = "qwen3_asr step(batched): kv_cache.n_batch=%d != %d";
        g.bstep_too_long = "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d";
        g.bstep_flash = "qwen3_asr step(batched): requires use_flash";
        g.bstep_no_graph = "qwen3_asr step(batched): ggml_new_graph_custom failed";
        g.bstep_block = "qwen3_asr step(batched): block %d build failed";
        // The graph names and dump stages are the shared defaults.
        audio_lm::DecodeTexts & d = x.decode;
        d.label = "qwen3_asr run";
        d.sched_tag = k_tag;
        d.kv_alloc =
            "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
            "memory. Lower transcribe_session_params.n_ctx or shorten the audio.";
        d.prefill_ctx = "qwen3_asr run: ggml_init for compute_ctx failed";
        d.prefill_alloc =
            "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
            "transcribe_session_params.n_ctx or shorten the audio.";
        d.prefill_compute = "qwen3_asr run: prefill graph compute failed (%d)";
        d.step_ctx = "qwen3_asr step: compute context allocation failed — out of memory.";
        d.step_alloc =
            "qwen3_asr step: decode graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx "
            "or shorten the audio.";
        d.step_compute = "qwen3_asr step: graph compute failed (%d)";
        d.truncated =
            "qwen3_asr run: output truncated at %d tokens — decode reached the generation budget before "
            "end-of-stream; the transcript may be incomplete.";
        d.prefill_ctx_mib = 16;
        d.step_ctx_mib = 8;
        x.batch.kv_alloc =
            "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. "
            "Lower transcribe_session_params.n_ctx or the batch size.";
        x.batch.prefill_ctx_mib = 32;
        x.batch.step_ctx_mib = 16;
        return x;
    }();
    return f;
}

}  // namespace transcribe::qwen3_asr
