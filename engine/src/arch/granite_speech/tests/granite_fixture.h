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
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/granite_speech.h"
#include "transcribe.h"

namespace granite_test {

namespace gs = transcribe::granite;
namespace gp = modelwriter::granite_speech;
using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::SessionPtr;
using engine_test::TempDir;
using modelwriter::GgufBuilder;
using modelwriter::TensorSpec;

struct FileEdits {
    std::function<void(GgufBuilder &)> keys;    // applied after the profile's keys
    std::function<bool(TensorSpec &)> tensors;  // see GgufBuilder::edit_tensors
};

inline std::string write_model(const TempDir & dir, const std::string & name, const gp::Plan & plan,
                               const FileEdits & edits = {}) {
    GgufBuilder b(3);
    if (edits.tensors) b.edit_tensors(edits.tensors);
    gp::build(b, plan);
    if (edits.keys) edits.keys(b);
    const std::string path = dir.file(name);
    EXPECT_TRUE(b.write(path));
    return path;
}

inline ModelPtr load_model(const std::string & path, transcribe_status * status = nullptr) {
    transcribe_model * m = nullptr;
    const transcribe_status st = transcribe_model_load_file(path.c_str(), nullptr, &m);
    if (status) *status = st;
    return ModelPtr(m);
}

inline SessionPtr make_session(transcribe_model * m, int32_t n_ctx = 0, int32_t threads = 1) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = n_ctx;
    sp.kv_type = 1;  // F32: batched and single decodes then round alike
    transcribe_session * s = nullptr;
    EXPECT_EQ(transcribe_session_init(m, &sp, &s), TRANSCRIBE_STATUS_OK);
    return SessionPtr(s);
}

inline transcribe_run_params plain_params() {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    return rp;
}

// A chirp with a little deterministic noise, `seconds` long at 16 kHz.
inline std::vector<float> test_audio(double seconds, uint32_t seed = 1) {
    std::vector<float> v(static_cast<size_t>(seconds * 16000));
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < v.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200 + 300 * t) * t) + 0.02 * ((x >> 8) / 16777216.0 - 0.5));
    }
    return v;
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
