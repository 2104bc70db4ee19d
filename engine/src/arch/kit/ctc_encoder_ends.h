// The two ends of a granite-style conformer encoder: the input projection
// ("enc.input_linear") and the CTC head with its bypass back into the
// stream ("enc.ctc_proj", "enc.ctc_bypass"), each a matrix and an F32 bias,
// for weights that name them input_w/_b, ctc_w/_b and bypass_w/_b.
#pragma once

#include <cstdint>

#include "arch/kit/tensor_lookup.h"
#include "arch/kit/tensor_types.h"

namespace transcribe::kit {

// `input` features in, `hidden` wide inside, `vocab` CTC outputs.
template <typename Weights>
void find_ctc_encoder_ends(TensorLookup & get, int64_t input, int64_t hidden, int64_t vocab, Weights & w) {
    const auto & m = matrix_types();
    const auto & f = f32_types();
    get(w.input_w, "enc.input_linear.weight", m, {input, hidden});
    get(w.input_b, "enc.input_linear.bias", f, {hidden});
    get(w.ctc_w, "enc.ctc_proj.weight", m, {hidden, vocab});
    get(w.ctc_b, "enc.ctc_proj.bias", f, {vocab});
    get(w.bypass_w, "enc.ctc_bypass.weight", m, {vocab, hidden});
    get(w.bypass_b, "enc.ctc_bypass.bias", f, {hidden});
}

}  // namespace transcribe::kit
