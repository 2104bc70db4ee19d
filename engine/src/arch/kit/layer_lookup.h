// Looking up the tensors of one numbered layer, "<layers>.<layer>.<leaf>",
// one after another as TensorLookup does: the first tensor that is missing
// or malformed stops the rest.
//
//     kit::TensorLookup get{ctx, k_tag};
//     kit::LayerLookup blk{get, "enc.blocks", i};
//     blk(b.norm_w, "norm.weight", f32, {d});
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "arch/kit/tensor_lookup.h"
#include "ggml.h"

namespace transcribe::kit {

struct LayerLookup {
    TensorLookup & find;
    const char * layers;  // e.g. "enc.blocks"
    int32_t layer;

    void operator()(ggml_tensor *& slot, const char * leaf, const std::vector<ggml_type> & types,
                    const std::vector<int64_t> & ne) const {
        char name[128];
        std::snprintf(name, sizeof name, "%s.%d.%s", layers, layer, leaf);
        find(slot, name, types, ne);
    }
};

}  // namespace transcribe::kit
