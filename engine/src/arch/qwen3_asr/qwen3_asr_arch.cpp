// The qwen3_asr operation table and the wording of its decoder messages. No
// stream operations, extensions or run validation.
#include "arch/qwen3_asr/qwen3_asr.h"

#include "audio_lm/family_texts.h"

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
        audio_lm::Family x = audio_lm::tagged_family(k_tag, {.audio = "T_enc"});
        // The batched builders say what they refuse.
        audio_lm::GraphTexts & g = x.graph;
        g.bprefill_invalid = "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)";
        g.bprefill_cache = "qwen3_asr prefill(batched): kv_cache mismatch";
        g.bprefill_flash = "qwen3_asr prefill(batched): requires use_flash";
        g.bprefill_too_long = "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d";
        g.bprefill_block = "qwen3_asr prefill(batched): block %d failed";
        g.bstep_invalid = "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)";
        g.bstep_no_cache = "qwen3_asr step(batched): kv_cache not initialized";
        g.bstep_batch = "qwen3_asr step(batched): kv_cache.n_batch=%d != %d";
        g.bstep_too_long = "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d";
        g.bstep_flash = "qwen3_asr step(batched): requires use_flash";
        g.bstep_block = "qwen3_asr step(batched): block %d build failed";
        // The graph names and dump stages are the shared defaults.
        audio_lm::DecodeTexts & d = x.decode;
        // A long transcript is many steps: a stop asked meanwhile ends it.
        d.poll_abort = true;
        d.prefill_ctx = "qwen3_asr run: ggml_init for compute_ctx failed";
        d.prefill_compute = "qwen3_asr run: prefill graph compute failed (%d)";
        d.step_ctx = "qwen3_asr step: compute context allocation failed — out of memory.";
        d.step_compute = "qwen3_asr step: graph compute failed (%d)";
        return x;
    }();
    return f;
}

}  // namespace transcribe::qwen3_asr
