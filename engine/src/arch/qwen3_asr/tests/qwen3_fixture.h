// Shared pieces of the qwen3_asr tests: tiny model files written by the model
// writer (random weights, or a decoder chain); loading, sessions, test audio
// and runs come from audio_lm_fixture.h, the vocabulary's ids from
// qwen_chain.h.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "audio_lm_fixture.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/qwen3_asr.h"
#include "qwen_chain.h"
#include "transcribe.h"

namespace qwen3_test {

namespace qa = transcribe::qwen3_asr;
using namespace audio_lm_test;  // the audio-language families' test kit
using modelwriter::Qwen3AsrTiny;

inline std::string write_model(const TempDir & dir, const std::string & name, const Qwen3AsrTiny & spec,
                               const FileEdits & edits = {}) {
    return audio_lm_test::write_tiny(
        dir, name, [&](GgufBuilder & b) { modelwriter::build_qwen3_asr_tiny(b, spec); }, edits);
}

}  // namespace qwen3_test
