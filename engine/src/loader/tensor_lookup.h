// Looking up a model's tensors one after another: the first tensor that is
// missing or of the wrong type or shape stops the rest (find_tensor has
// logged which), and `ok` says whether all were found.
//
//     weights::TensorLookup get{ctx, k_tag};
//     get(w.norm, "enc.norm.weight", weights::f32_types(), {d});
//     if (!get.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "loader/weights.h"

namespace transcribe::weights {

struct TensorLookup {
    ggml_context * ctx;
    const char * tag;  // the family's name in messages
    bool ok = true;

    void operator()(ggml_tensor *& slot, const char * name, const std::vector<ggml_type> & types,
                    const std::vector<int64_t> & ne) {
        if (!ok) return;
        slot = find_tensor(ctx, name, types, ne, tag);
        ok = slot != nullptr;
    }
};

}  // namespace transcribe::weights
