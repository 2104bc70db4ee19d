// Shared pieces of the qwen3_asr tests: tiny model files written by the model
// writer (random weights, or a decoder chain); loading, sessions, test audio
// and runs come from audio_lm_fixture.h.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "audio_lm_fixture.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/qwen3_asr.h"
#include "transcribe.h"

namespace qwen3_test {

namespace qa = transcribe::qwen3_asr;
namespace qv = modelwriter::qwen_vocab;
using audio_lm_test::endless_path;
using audio_lm_test::endless_text;
using audio_lm_test::expect_every_refusal;
using audio_lm_test::FileEdits;
using audio_lm_test::keys;
using audio_lm_test::load_model;
using audio_lm_test::make_session;
using audio_lm_test::RefusedFile;
using audio_lm_test::run;
using audio_lm_test::tensors;
using audio_lm_test::test_audio;
using engine_test::ErrorLines;
using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::SessionPtr;
using engine_test::TempDir;
using modelwriter::GgufBuilder;
using modelwriter::Qwen3AsrTiny;
using modelwriter::TensorSpec;

inline constexpr int32_t NL = '\n';  // id of the newline piece that ends the prompt

inline std::string write_model(const TempDir & dir, const std::string & name, const Qwen3AsrTiny & spec,
                               const FileEdits & edits = {}) {
    return audio_lm_test::write_tiny(
        dir, name, [&](GgufBuilder & b) { modelwriter::build_qwen3_asr_tiny(b, spec); }, edits);
}

}  // namespace qwen3_test
