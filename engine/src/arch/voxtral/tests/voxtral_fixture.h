// Shared pieces of the voxtral tests: tiny model files written by the model
// writer (random weights, or a decoder chain), loading through the flat
// interface, sessions, and test audio.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "arch_fixture.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/voxtral.h"
#include "transcribe.h"

namespace voxtral_test {

namespace vx = transcribe::voxtral;
namespace vv = modelwriter::voxtral_vocab;
using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::SessionPtr;
using engine_test::TempDir;
using modelwriter::chain_path;
using modelwriter::GgufBuilder;
using modelwriter::TensorSpec;
using modelwriter::VoxtralTiny;

struct FileEdits {
    std::function<void(GgufBuilder &)> keys;    // applied after the profile's keys
    std::function<bool(TensorSpec &)> tensors;  // see GgufBuilder::edit_tensors
};

inline std::string write_model(const TempDir & dir, const std::string & name, const VoxtralTiny & spec = {},
                               const FileEdits & edits = {}) {
    GgufBuilder b(3);
    if (edits.tensors) b.edit_tensors(edits.tensors);
    modelwriter::build_voxtral_tiny(b, spec);
    if (edits.keys) edits.keys(b);
    const std::string path = dir.file(name);
    EXPECT_TRUE(b.write(path));
    return path;
}

inline VoxtralTiny chained(const std::vector<std::pair<int32_t, int32_t>> & chain) {
    VoxtralTiny t;
    t.decoder.chain = chain;
    return t;
}

inline ModelPtr load_model(const std::string & path, transcribe_status * status = nullptr) {
    return engine_test::load(path, status);
}

inline SessionPtr make_session(transcribe_model * m, int32_t n_ctx = 0, int32_t kv_type = 0, int32_t threads = 1) {
    return engine_test::session(m, threads, kv_type, n_ctx);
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

inline transcribe_run_params params(int32_t task = TRANSCRIBE_TASK_TRANSCRIBE, const char * language = nullptr,
                                    const char * target = nullptr, const char * prompt = nullptr) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    rp.task = task;
    rp.language = language;
    rp.target_language = target;
    rp.prompt = prompt;
    return rp;
}

inline transcribe_status run(transcribe_session * s, const std::vector<float> & pcm,
                             const transcribe_run_params & rp = params()) {
    return transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

inline std::vector<int32_t> bytes(const std::string & s) {
    std::vector<int32_t> v;
    for (unsigned char c : s) v.push_back(c);
    return v;
}

inline std::vector<int32_t> concat(std::vector<int32_t> a, const std::vector<int32_t> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace voxtral_test
