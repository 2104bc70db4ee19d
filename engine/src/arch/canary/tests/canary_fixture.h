// Shared pieces of the canary tests: tiny model files from the model writer
// and the model description (`mw::Spec`) that forces one token, and run parameters. Models, sessions, the fake
// GPU-class device (a CPU back end under a Vulkan name, so that the step-graph
// and batched paths run here) and the test signal come from arch_fixture.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arch/canary/canary.h"
#include "arch_fixture.h"
#include "engine_test_support.h"
#include "forced_head.h"
#include "model_files.h"
#include "modelwriter.h"
#include "profiles/canary_profile.h"
#include "transcribe.h"

namespace canary_test {

using namespace engine_test;  // models, sessions, runs, logs and the kit's other pieces
namespace mw = modelwriter::canary;

inline std::string write_model(const TempDir & dir, const std::string & name, const mw::Spec & spec,
                               const std::function<void(modelwriter::GgufBuilder &)> & edit = {}, uint64_t seed = 7) {
    return engine_test::write_gguf(dir, name, seed, [&](modelwriter::GgufBuilder & b) { mw::build(b, spec); }, edit);
}

// The tiny model description whose head bias makes `token` the winner of every step.
inline mw::Spec forcing(int32_t token, mw::Spec spec = mw::tiny_spec()) {
    engine_test::force_head(spec.plan, "dec.head.bias", token);
    return spec;
}

// Decodes every decoding path must agree on: random weights, a forced
// repetition and a forced budget stop (a context of `n_ctx`, 0 for the
// model's own).
struct DecodeCase {
    const char * what;
    mw::Spec spec;
    int32_t n_ctx;
};

inline std::vector<DecodeCase> decode_cases() {
    return {
        {"random weights", mw::tiny_spec(), 0},
        {"forced repetition", forcing(mw::kEnHello), 0},
        {"forced budget stop", forcing(mw::kEnHello), 25},
    };
}

inline transcribe_run_params params_for(const char * language, const char * target = nullptr, bool translate = false) {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = language;
    p.target_language = target;
    p.task = translate ? TRANSCRIBE_TASK_TRANSLATE : TRANSCRIBE_TASK_TRANSCRIBE;
    return p;
}

inline transcribe::canary::CanaryModel & family_model(transcribe_model * m) {
    return static_cast<transcribe::canary::CanaryModel &>(*m);
}

}  // namespace canary_test
