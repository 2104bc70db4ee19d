// Shared pieces of the cohere tests: tiny model files from the model writer
// and the plan that forces one token. Models, sessions, the fake
// GPU-class device (a CPU back end under a Vulkan name, so that the step-graph
// and batched paths run here) and the test signal come from arch_fixture.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arch/cohere/cohere.h"
#include "arch_fixture.h"
#include "engine_test_support.h"
#include "forced_head.h"
#include "model_files.h"
#include "modelwriter.h"
#include "profiles/cohere_profile.h"
#include "transcribe.h"

namespace cohere_test {

using namespace engine_test;  // models, sessions, runs, logs and the kit's other pieces
namespace mw = modelwriter::cohere;

// Writes a model of the plan; `edit` may change keys afterwards.
inline std::string write_model(const TempDir & dir, const std::string & name, const modelwriter::aed::Plan & plan,
                               const std::function<void(modelwriter::GgufBuilder &)> & edit = {}, uint64_t seed = 7) {
    return engine_test::write_gguf(dir, name, seed, [&](modelwriter::GgufBuilder & b) { mw::build(b, plan); }, edit);
}

// The tiny plan whose head bias makes `token` the winner of every step.
inline modelwriter::aed::Plan forcing(int32_t token) {
    modelwriter::aed::Plan p = mw::tiny_plan();
    engine_test::force_head(p, "head.bias", token);
    return p;
}

inline transcribe::cohere::CohereModel & family_model(transcribe_model * m) {
    return static_cast<transcribe::cohere::CohereModel &>(*m);
}
inline transcribe::cohere::CohereSession & family_session(transcribe_session * s) {
    return static_cast<transcribe::cohere::CohereSession &>(*s);
}

}  // namespace cohere_test
