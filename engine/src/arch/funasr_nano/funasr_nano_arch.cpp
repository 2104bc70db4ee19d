// The funasr_nano operation table and the wording of its decoder messages.
// No stream operations, extensions or run validation.
#include "arch/funasr_nano/funasr_nano.h"

#include "audio_lm/family_texts.h"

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
        audio_lm::Family x = audio_lm::tagged_family(k_tag);
        audio_lm::GraphTexts & g = x.graph;
        g.prefill_needs_audio = false;
        // A batched graph that cannot be made is refused as invalid too.
        g.bprefill_no_graph = g.bprefill_invalid;
        g.bstep_no_graph = g.bstep_invalid;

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
        // A long transcript is many steps: a stop asked meanwhile ends it.
        d.poll_abort = true;
        d.prefill_compute = "funasr_nano run: prefill graph compute failed (%d)";
        d.step_compute = "funasr_nano run: step graph compute failed (%d)";
        return x;
    }();
    return f;
}

}  // namespace transcribe::funasr_nano
