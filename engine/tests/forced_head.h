// The head bias that makes one token the winner of every decoder step, for
// the encoder-decoder families whose tiny files come from one plan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "profiles/aed_common.h"

namespace engine_test {

// `plan` with the head bias `key` at 50 for `token` and 0 for every other piece.
inline void force_head(modelwriter::aed::Plan & plan, const std::string & key, int32_t token) {
    std::vector<float> bias(plan.pieces.size(), 0.0f);
    bias[static_cast<size_t>(token)] = 50.0f;
    plan.values[key] = bias;
}

}  // namespace engine_test
