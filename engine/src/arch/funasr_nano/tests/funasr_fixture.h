// Shared pieces of the funasr_nano tests: tiny model files written by the model
// writer (random weights, or a decoder chain) and the run helpers; loading,
// sessions and test audio come from audio_lm_fixture.h, the vocabulary's ids
// from qwen_chain.h.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "audio_lm_fixture.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/funasr_nano.h"
#include "qwen_chain.h"
#include "transcribe.h"

namespace funasr_test {

namespace fn = transcribe::funasr_nano;
using namespace audio_lm_test;  // the audio-language families' test kit
using modelwriter::FunAsrNanoTiny;

inline std::string write_model(const TempDir & dir, const std::string & name, const FunAsrNanoTiny & spec,
                               const FileEdits & edits = {}) {
    return audio_lm_test::write_tiny(
        dir, name, [&](GgufBuilder & b) { modelwriter::build_funasr_nano_tiny(b, spec); }, edits);
}

}  // namespace funasr_test
