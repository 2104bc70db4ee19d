// Shared pieces of the canary_qwen tests: tiny model files written by the model
// writer (random weights, or a decoder chain); loading, sessions, test audio
// and runs come from audio_lm_fixture.h, the vocabulary's ids from
// qwen_chain.h.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "audio_lm_fixture.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/canary_qwen.h"
#include "qwen_chain.h"
#include "transcribe.h"

namespace canary_test {

namespace cq = transcribe::canary_qwen;
using namespace audio_lm_test;  // the audio-language families' test kit
using modelwriter::CanaryQwenTiny;

inline std::string write_model(const TempDir & dir, const std::string & name, const CanaryQwenTiny & spec,
                               const FileEdits & edits = {}) {
    return audio_lm_test::write_tiny(
        dir, name, [&](GgufBuilder & b) { modelwriter::build_canary_qwen_tiny(b, spec); }, edits);
}

}  // namespace canary_test
