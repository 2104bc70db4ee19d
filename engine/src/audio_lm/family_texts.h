// The decoder wording most audio-language families share, made from the
// family's tag: "<tag> decoder: ..." for the prefill graph, "<tag> step: ..."
// for the step graph, "<tag> prefill(batched): invalid arg" for every refusal
// of the batched builders, "<tag> run: ..." for the decode. A family starts
// from tagged_family() and then sets every text it words otherwise (or
// clears one it does not log).
#pragma once

#include <string>

#include "audio_lm/family.h"

namespace transcribe::audio_lm {

// How a family's prefill refusals name the audio length.
struct TagWording {
    const char * audio = "T_audio";  // the audio rows' count, e.g. "T_enc" or "n_audio"
    // true: "prefix_len(%d) + <audio>(%d) + suffix_len(%d) != T_prompt(%d)";
    // false: "prefix(%d)+<audio>(%d)+suffix(%d) != T_prompt(%d)".
    bool spaced_split = true;
};

// A text kept for the program's lifetime (the family records hold plain
// pointers); safe to call from several threads.
const char * kept_text(std::string text);

// The record with `tag` as its name and scheduler tag and with these texts
// (every other field keeps its default):
//   graph.prefill_invalid    "<tag> decoder: invalid arg (T_prompt=%d, <audio>=%d)"
//   graph.prefill_split      see TagWording
//   graph.prefill_no_cache   "<tag> decoder: kv_cache not initialized"
//   graph.prefill_too_long   "<tag> decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d"
//   graph.prefill_no_graph   "<tag> decoder: ggml_new_graph_custom failed"
//   graph.step_invalid       "<tag> step: invalid arg (max_n_kv=%d)"
//   graph.step_no_cache      "<tag> step: kv_cache not initialized"
//   graph.step_too_long      "<tag> step: max_n_kv=%d exceeds kv_cache.n_ctx=%d"
//   graph.step_no_graph      "<tag> step: ggml_new_graph_custom failed"
//   graph.bprefill_*         "<tag> prefill(batched): invalid arg", and
//                            "<tag> prefill(batched): ggml_new_graph_custom failed" for no_graph
//                            (block stays null)
//   graph.bstep_*            the same with "step(batched)"
//   decode.label             "<tag> run"
//   decode.kv_alloc, decode.prefill_alloc, decode.step_alloc, decode.truncated,
//   decode.step_compute      (the out-of-memory advice and the budget warning)
//   batch.kv_alloc
Family tagged_family(const char * tag, const TagWording & wording = {});

}  // namespace transcribe::audio_lm
