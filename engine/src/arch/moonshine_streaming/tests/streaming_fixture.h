// Shared pieces of the moonshine_streaming tests: tiny model files from the
// model writer, signals and access to the family's state; loading, sessions
// and the fake GPU come from the engine's shared family fixture.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch_fixture.h"
#include "engine_test_support.h"
#include "model_files.h"
#include "modelwriter.h"
#include "profiles/moonshine_streaming.h"
#include "transcribe.h"

namespace streaming_test {

using engine_test::FakeGpu;
using engine_test::load;
using engine_test::LogCapture;
using engine_test::session;
using engine_test::ModelPtr;
using engine_test::ScopedEnv;
using engine_test::SessionPtr;
using engine_test::TempDir;
using modelwriter::GgufBuilder;
using modelwriter::MoonshineStreamingTiny;
namespace mss = transcribe::moonshine_streaming;

// Writes a tiny model; `edit` may change keys after the profile wrote them.
inline std::string write_tiny(const TempDir & dir, const std::string & name, const MoonshineStreamingTiny & spec = {},
                              const std::function<void(GgufBuilder &)> & edit = {}, uint64_t seed = 11) {
    return engine_test::write_gguf(
        dir, name, seed, [&](GgufBuilder & b) { modelwriter::build_moonshine_streaming_tiny(b, spec); }, edit);
}

// A deterministic test signal: two tones under a slow envelope, with a
// little of a third so frames differ.
inline std::vector<float> signal(int32_t n, float f0 = 440.0f) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        v[static_cast<size_t>(i)] = 0.3f * std::sin(6.2831853f * f0 * t) +
                                    0.2f * std::sin(6.2831853f * 2.7f * f0 * t) * std::sin(6.2831853f * 3.0f * t) +
                                    0.05f * std::sin(6.2831853f * 97.0f * t * t);
    }
    return v;
}

inline mss::MoonshineStreamingSession & family(transcribe_session * s) {
    return static_cast<mss::MoonshineStreamingSession &>(*s);
}
inline const mss::MoonshineStreamingModel & family(const transcribe_model * m) {
    return static_cast<const mss::MoonshineStreamingModel &>(*m);
}

inline std::string text_of(const transcribe_session * s) { return static_cast<const transcribe_session *>(s)->full_text; }

}  // namespace streaming_test
