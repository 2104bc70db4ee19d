// Shared pieces of the moss tests: tiny model files written by the model
// writer (random weights, or a decoder chain) and the run helpers; loading,
// sessions and test audio come from audio_lm_fixture.h, the vocabulary's ids
// from qwen_chain.h.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "audio_lm_fixture.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/moss.h"
#include "qwen_chain.h"
#include "transcribe.h"

namespace moss_test {

namespace ms = transcribe::moss;
using namespace audio_lm_test;  // the audio-language families' test kit
using modelwriter::MossTiny;

inline std::string write_model(const TempDir & dir, const std::string & name, const MossTiny & spec,
                               const FileEdits & edits = {}) {
    return audio_lm_test::write_tiny(
        dir, name, [&](GgufBuilder & b) { modelwriter::build_moss_tiny(b, spec); }, edits);
}

}  // namespace moss_test
