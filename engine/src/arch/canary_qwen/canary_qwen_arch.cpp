// The canary_qwen operation table and the wording of its decoder messages.
// No stream operations, extensions or run validation.
#include "arch/canary_qwen/canary_qwen.h"

#include "audio_lm/family_texts.h"

namespace transcribe::canary_qwen {

// The table's address also stands for the family: load and init_context hand it to the shared
// code, and run_batch tests a session against it before casting to CanaryQwenSession.
const ArchOps arch = {
    .name = "canary_qwen",
    .load = load,
    .init_context = init_context,
    .run = run,
    .run_batch = run_batch,
};

// The lambda fills the settings once, on the first call, and C++ makes that initialisation of a
// function-local static thread-safe. Later calls return the same object, so callers may keep the
// reference. tagged_family supplies the defaults, and the assignments below replace just the
// fields where this family differs.
const audio_lm::Family & family() {
    static const audio_lm::Family f = [] {
        audio_lm::Family x = audio_lm::tagged_family(k_tag);
        x.graph.prefill_needs_audio = false;

        // References into x: the edits land in the object returned, with no copying back.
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
        // A long transcript is many steps: a stop asked meanwhile ends it.
        d.poll_abort = true;
        d.prefill_ctx = "canary_qwen run: prefill compute context allocation failed — out of memory.";
        d.prefill_compute = "canary_qwen run: prefill compute failed (%d)";
        d.step_ctx = "canary_qwen step: compute context allocation failed — out of memory.";
        d.step_nodes = "[profile_decode] step graph: n_nodes=%d";
        d.step_op = "[profile_decode]   op %-22s x %4d";
        d.prefill_ctx_mib = 32;
        d.step_ctx_mib = 16;
        return x;
    }();
    return f;
}

}  // namespace transcribe::canary_qwen
