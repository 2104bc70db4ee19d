/*
 * Builds a family record whose log texts are the family's tag joined to shared printf formats. The
 * joined strings are put in a list that lives until the program ends, because the record holds
 * bare character pointers. Every text built adds a node that is not removed, so a record is meant
 * to be made once and kept, not rebuilt for each decode.
 */
#include "audio_lm/family_texts.h"

#include <forward_list>
#include <mutex>

namespace transcribe::audio_lm {

const char * kept_text(std::string text) {
    // A list node never moves, so the pointer stays valid as others are added.
    static std::mutex lock;
    static std::forward_list<std::string> kept;
    // Held until the return, so front() is still this call's own text and not one another thread
    // has just pushed.
    const std::lock_guard<std::mutex> hold(lock);
    kept.push_front(std::move(text));
    return kept.front().c_str();
}

Family tagged_family(const char * tag, const TagWording & wording) {
    const std::string t = tag;
    const std::string a = wording.audio;
    // The tag and the audio name become part of a printf format, so neither may contain a percent
    // sign.
    const auto text = [&](const std::string & rest) { return kept_text(t + rest); };
    const std::string advice = " — out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.";

    Family x;
    // The pointer itself is stored here and in sched_tag, so the tag must outlive the record, as a
    // string literal does.
    x.name = tag;
    GraphTexts & g = x.graph;
    g.prefill_invalid = text(" decoder: invalid arg (T_prompt=%d, " + a + "=%d)");
    g.prefill_split = wording.spaced_split
                          ? text(" decoder: prefix_len(%d) + " + a + "(%d) + suffix_len(%d) != T_prompt(%d)")
                          : text(" decoder: prefix(%d)+" + a + "(%d)+suffix(%d) != T_prompt(%d)");
    g.prefill_no_cache = text(" decoder: kv_cache not initialized");
    g.prefill_too_long = text(" decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d");
    g.prefill_no_graph = text(" decoder: ggml_new_graph_custom failed");
    g.step_invalid = text(" step: invalid arg (max_n_kv=%d)");
    g.step_no_cache = text(" step: kv_cache not initialized");
    g.step_too_long = text(" step: max_n_kv=%d exceeds kv_cache.n_ctx=%d");
    g.step_no_graph = text(" step: ggml_new_graph_custom failed");
    // The batched builders have one message for every refusal.
    const char * bprefill = text(" prefill(batched): invalid arg");
    // These refusals are logged with different arguments, which is fine for one text: it has no
    // conversions, and printf ignores surplus arguments.
    for (const char ** r : {&g.bprefill_invalid, &g.bprefill_cache, &g.bprefill_flash, &g.bprefill_too_long}) {
        *r = bprefill;
    }
    g.bprefill_no_graph = text(" prefill(batched): ggml_new_graph_custom failed");
    const char * bstep = text(" step(batched): invalid arg");
    for (const char ** r : {&g.bstep_invalid, &g.bstep_no_cache, &g.bstep_batch, &g.bstep_too_long, &g.bstep_flash}) {
        *r = bstep;
    }
    g.bstep_no_graph = text(" step(batched): ggml_new_graph_custom failed");

    DecodeTexts & d = x.decode;
    d.label = text(" run");
    d.sched_tag = tag;
    // The conversions must keep the order and number that the field's comment in DecodeTexts
    // lists, since nothing checks a format chosen at run time.
    d.kv_alloc = text(" run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers)" + advice);
    d.prefill_alloc = text(" run: prefill graph allocation failed (T_prompt=%d)" + advice);
    d.step_alloc = text(" step: decode graph allocation failed" + advice);
    d.step_compute = text(" run: step compute failed (%d)");
    d.truncated = text(
        " run: output truncated at %d tokens — decode reached the generation budget before end-of-stream; the "
        "transcript may be incomplete.");
    x.batch.kv_alloc = text(
        " run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
        "transcribe_session_params.n_ctx or the batch size.");
    return x;
}

}  // namespace transcribe::audio_lm
