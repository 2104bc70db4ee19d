// The funasr_nano operation table and the wording of its decoder messages.
// No stream operations, extensions or run validation.
#include "arch/funasr_nano/funasr_nano.h"

namespace transcribe::funasr_nano {

const ArchOps arch = {
    .name = "funasr_nano",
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
        g.prefill_invalid = "funasr_nano decoder: invalid arg (T_prompt=%d, T_audio=%d)";
        g.prefill_split = "funasr_nano decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)";
        g.prefill_no_cache = "funasr_nano decoder: kv_cache not initialized";
        g.prefill_too_long = "funasr_nano decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d";
        g.prefill_no_graph = "funasr_nano decoder: ggml_new_graph_custom failed";
        g.prefill_needs_audio = false;
        g.step_invalid = "funasr_nano step: invalid arg (max_n_kv=%d)";
        g.step_no_cache = "funasr_nano step: kv_cache not initialized";
        g.step_too_long = "funasr_nano step: max_n_kv=%d exceeds kv_cache.n_ctx=%d";
        g.step_no_graph = "funasr_nano step: ggml_new_graph_custom failed";
        // The batched builders have one message for every refusal.
        for (const char ** t : {&g.bprefill_invalid, &g.bprefill_cache, &g.bprefill_flash, &g.bprefill_too_long,
                                &g.bprefill_no_graph}) {
            *t = "funasr_nano prefill(batched): invalid arg";
        }
        for (const char ** t : {&g.bstep_invalid, &g.bstep_no_cache, &g.bstep_batch, &g.bstep_too_long, &g.bstep_flash,
                                &g.bstep_no_graph}) {
            *t = "funasr_nano step(batched): invalid arg";
        }

        audio_lm::GraphNames & n = x.names;
        n.audio_in = "dec.audio_in";
        n.token_emb = "dec.token_emb";
        n.token_emb_stage = "dec.token_emb";
        n.injected = "dec.inputs_embeds.with_audio";
        n.injected_stage = "dec.audio_injected";
        n.block0_stage = "dec.block.0";
        n.last_stage = "dec.block.last";
        n.before_head_stage = "dec.block.last";
        n.logits = "dec.logits_raw.prefill";
        n.logits_stage = "decoder.logits.prefill";
        n.gen8 = "dec.logits_raw.gen8";
        n.gen8_stage = "decoder.logits.gen8";

        audio_lm::DecodeTexts & d = x.decode;
        d.label = "funasr_nano run";
        d.sched_tag = k_tag;
        d.kv_alloc =
            "funasr_nano run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
            "memory. Lower transcribe_session_params.n_ctx or shorten the audio.";
        d.prefill_alloc =
            "funasr_nano run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
            "transcribe_session_params.n_ctx or shorten the audio.";
        d.prefill_compute = "funasr_nano run: prefill graph compute failed (%d)";
        d.step_alloc =
            "funasr_nano step: decode graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx "
            "or shorten the audio.";
        d.step_compute = "funasr_nano run: step graph compute failed (%d)";
        d.truncated =
            "funasr_nano run: output truncated at %d tokens — decode reached the generation budget before "
            "end-of-stream; the transcript may be incomplete.";
        d.prefill_ctx_mib = 16;
        d.step_ctx_mib = 8;
        x.batch.kv_alloc =
            "funasr_nano run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. "
            "Lower transcribe_session_params.n_ctx or the batch size.";
        x.batch.prefill_ctx_mib = 32;
        x.batch.step_ctx_mib = 16;
        return x;
    }();
    return f;
}

}  // namespace transcribe::funasr_nano
