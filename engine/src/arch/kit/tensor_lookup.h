// Looking up a model's tensors one after another, the first failure stopping
// the rest (loader/tensor_lookup.h), under the kit's name; and one tensor at
// a time for the families that chain their lookups themselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "loader/tensor_lookup.h"
#include "loader/weights.h"

namespace transcribe::kit {

using weights::TensorLookup;

// One tensor into `slot`: whether find_tensor found it (it has logged why
// not, under the family's name).
//
//     constexpr kit::BindTensor<k_name> bind{};
//     return bind(ctx, "enc.norm.weight", f32, {d}, w.norm_w) && ...;
template <const char * const & Tag>
struct BindTensor {
    bool operator()(ggml_context * ctx, const char * name, const std::vector<ggml_type> & types,
                    const std::vector<int64_t> & ne, ggml_tensor *& slot) const {
        slot = weights::find_tensor(ctx, name, types, ne, Tag);
        return slot != nullptr;
    }
    bool operator()(ggml_context * ctx, const std::string & name, const std::vector<ggml_type> & types,
                    const std::vector<int64_t> & ne, ggml_tensor *& slot) const {
        return (*this)(ctx, name.c_str(), types, ne, slot);
    }
};

}  // namespace transcribe::kit
