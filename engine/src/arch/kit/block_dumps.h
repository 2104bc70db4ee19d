// Debug dumps of the encoder and decoder stages that the families name alike.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "debug/transcribe_debug.h"
#include "ggml.h"

namespace transcribe::kit {

enum class Stack { encoder, decoder };

// `t`, marked for a dump when `on` (debug::mark_tensor_for_dump).
inline ggml_tensor * dump_mark(ggml_tensor * t, bool on) { return on ? debug::mark_tensor_for_dump(t) : t; }

// `t` named `name` and marked for a dump.
inline ggml_tensor * dumped(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

// Block i's output as "enc.block.<i>.out" at stage "encoder.block<i>.out"
// (or "dec." and "decoder."), for every block or for those `keep(i, n)`
// accepts.
inline void dump_block_outputs(Stack stack, const std::vector<ggml_tensor *> & blocks,
                               bool (*keep)(int32_t i, int32_t n) = nullptr) {
    const bool enc = stack == Stack::encoder;
    char name[64], stage[64];
    for (size_t i = 0; i < blocks.size(); ++i) {
        if (keep && !keep(static_cast<int32_t>(i), static_cast<int32_t>(blocks.size()))) continue;
        std::snprintf(name, sizeof name, "%s.block.%zu.out", enc ? "enc" : "dec", i);
        std::snprintf(stage, sizeof stage, "%s.block%zu.out", enc ? "encoder" : "decoder", i);
        debug::dump_tensor(name, blocks[i], stage);
    }
}

// The decoder's last three stages: the output before the head, the raw
// logits and the logits (log-probabilities where the family takes them).
inline void dump_decoder_head(const ggml_tensor * before_head, const ggml_tensor * logits_raw,
                              const ggml_tensor * logits) {
    debug::dump_tensor("dec.out_before_head", before_head, "decoder.output_before_head");
    debug::dump_tensor("dec.logits_raw", logits_raw, "decoder.logits_raw");
    debug::dump_tensor("dec.logits", logits, "decoder.logits");
}

}  // namespace transcribe::kit
