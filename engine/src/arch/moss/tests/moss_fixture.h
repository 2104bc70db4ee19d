// Shared pieces of the moss tests: tiny model files written by the model
// writer (random weights, or a decoder chain) and the run helpers; loading,
// sessions and test audio come from audio_lm_fixture.h.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/moss/moss.h"
#include "audio_lm_fixture.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/moss.h"
#include "transcribe.h"

namespace moss_test {

namespace ms = transcribe::moss;
namespace qv = modelwriter::qwen_vocab;
using audio_lm_test::endless_path;
using audio_lm_test::endless_text;
using audio_lm_test::expect_every_refusal;
using audio_lm_test::FileEdits;
using audio_lm_test::keys;
using audio_lm_test::load_model;
using audio_lm_test::make_session;
using audio_lm_test::RefusedFile;
using audio_lm_test::tensors;
using audio_lm_test::test_audio;
using engine_test::ErrorLines;
using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::SessionPtr;
using engine_test::TempDir;
using modelwriter::GgufBuilder;
using modelwriter::MossTiny;
using modelwriter::TensorSpec;

inline constexpr int32_t NL = '\n';  // id of the newline piece that ends the prompt

inline std::string write_model(const TempDir & dir, const std::string & name, const MossTiny & spec,
                               const FileEdits & edits = {}) {
    return audio_lm_test::write_tiny(
        dir, name, [&](GgufBuilder & b) { modelwriter::build_moss_tiny(b, spec); }, edits);
}

// What a run asks besides the audio.
struct Ask {
    const char * language = nullptr;
    std::vector<const char *> terms;
    int32_t diarize = TRANSCRIBE_TOGGLE_DEFAULT;
    int32_t timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
};

inline transcribe_run_params params_of(const Ask & a) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = a.timestamps;
    rp.language = a.language;
    rp.diarize = a.diarize;
    rp.vocabulary = a.terms.empty() ? nullptr : a.terms.data();
    rp.n_vocabulary = static_cast<int32_t>(a.terms.size());
    return rp;
}

// Runs one utterance; the status, with the session holding the result.
inline transcribe_status run(transcribe_session * s, const std::vector<float> & pcm, const Ask & ask = {}) {
    const transcribe_run_params rp = params_of(ask);
    return transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

}  // namespace moss_test
