// Shared pieces of the granite_speech tests: tiny model files written by the
// model writer (random weights, or a decoder chain that writes a fixed
// text), loading through the flat interface, sessions, run parameters and
// test audio.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech.h"
#include "audio_lm_fixture.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/granite_speech.h"
#include "transcribe.h"

namespace granite_test {

namespace gs = transcribe::granite;
namespace gp = modelwriter::granite_speech;
using namespace audio_lm_test;  // the audio-language families' test kit

inline std::string write_model(const TempDir & dir, const std::string & name, const gp::Plan & plan,
                               const FileEdits & edits = {}) {
    return audio_lm_test::write_tiny(
        dir, name, [&](GgufBuilder & b) { gp::build(b, plan); }, edits);
}

// An F32 cache: batched and single decodes then round alike.
inline SessionPtr make_session(transcribe_model * m, int32_t n_ctx = 0, int32_t threads = 1) {
    return audio_lm_test::make_session(m, n_ctx, 1, threads);
}

inline transcribe_run_params plain_params() {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    return rp;
}

// A plan whose decoder writes `pieces` (each one token) after the prompt's
// last token `last`, then the end token.
inline gp::Plan chained(const std::vector<std::string> & pieces, int32_t last = gp::kEndOfRole) {
    gp::Plan p;
    p.extra_pieces = pieces;
    std::vector<int32_t> path = {last};
    for (size_t i = 0; i < pieces.size(); ++i) path.push_back(gp::kFirstExtra + static_cast<int32_t>(i));
    path.push_back(gp::kEndOfText);
    p.decoder.chain = modelwriter::chain_path(path);
    return p;
}

}  // namespace granite_test
