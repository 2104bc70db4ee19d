// Shared pieces of the parakeet tests: writing a tiny model file from a
// Plan, loading it, a session and a test signal.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "arch_fixture.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/parakeet_profile.h"
#include "transcribe.h"

namespace parakeet_test {

namespace pk = modelwriter::parakeet;

using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::ScopedEnv;
using engine_test::SessionPtr;
using engine_test::TempDir;

// Writes the plan (with extra key edits applied after it) and loads it.
struct Loaded {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    ModelPtr model;
    const transcribe::parakeet::ParakeetModel * pk() const {
        return dynamic_cast<const transcribe::parakeet::ParakeetModel *>(model.get());
    }
};

// Writes a model the caller built (and may still read values from) and loads it.
inline Loaded load_built(const TempDir & dir, const modelwriter::GgufBuilder & b) {
    const std::string path = dir.file("model.gguf");
    EXPECT_TRUE(b.write(path));
    Loaded out;
    transcribe_model * m = nullptr;
    out.status = transcribe_model_load_file(path.c_str(), nullptr, &m);
    out.model.reset(m);
    return out;
}

template <typename Edit>
Loaded write_and_load(const TempDir & dir, const pk::Plan & plan, Edit && edit, uint64_t seed = 7) {
    modelwriter::GgufBuilder b(seed);
    pk::build(b, plan);
    edit(b);
    return load_built(dir, b);
}

inline Loaded write_and_load(const TempDir & dir, const pk::Plan & plan) {
    return write_and_load(dir, plan, [](modelwriter::GgufBuilder &) {});
}

inline SessionPtr new_session(transcribe_model * m, int32_t threads = 2) { return engine_test::session(m, threads); }

// A deterministic test signal: a few tones with some noise.
inline std::vector<float> test_audio(int64_t n, uint32_t seed = 1) {
    std::vector<float> v(static_cast<size_t>(n));
    uint32_t x = seed * 2654435761u + 1;
    for (int64_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        const float noise = static_cast<float>(x >> 8) / static_cast<float>(1 << 24) - 0.5f;
        const double t = static_cast<double>(i) / 16000.0;
        v[static_cast<size_t>(i)] =
            static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 1250 * t)) + 0.05f * noise;
    }
    return v;
}

}  // namespace parakeet_test
