// What a loaded model of most families holds alike: its vocabulary, the
// file's tensor descriptions, the back ends, the weight data and the packed
// weight products.
#pragma once

#include <memory>

#include "arch/kit/model_release.h"
#include "backend/transcribe_backend.h"
#include "core/model.h"
#include "ggml.h"
#include "loader/weights.h"
#include "products/registry.h"
#include "text/tokenizer.h"

namespace transcribe::kit {

struct LoadedModel : transcribe_model {
    // Releases what depends on what first: the packed products, the tensor
    // descriptions, the weight data, then the back ends.
    ~LoadedModel() override { release_model(*this); }
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    ggml_context * weights_ctx = nullptr;  // tensor descriptions; data in `storage`
    BackendPlan plan;
    load_common::WeightStorage storage;
    std::unique_ptr<products::PackedSet> packed;
};

}  // namespace transcribe::kit
