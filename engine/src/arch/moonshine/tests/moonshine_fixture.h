// Shared pieces of the moonshine tests: tiny model files from the model
// writer and the family's session state; loading, sessions, the fake GPU and
// the test signal come from the engine's shared family fixture.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine.h"
#include "arch_fixture.h"
#include "engine_test_support.h"
#include "model_files.h"
#include "modelwriter.h"
#include "profiles/moonshine.h"
#include "transcribe.h"

namespace moonshine_test {

using engine_test::TempDir;

// Short everyday sentences that the real-speech tests have espeak-ng say.
inline constexpr const char * kSpokenSentences[] = {
    "The weather is nice today.",
    "Please send the report by Friday morning.",
    "We will meet in the conference room at noon.",
    "I would like a cup of coffee with milk.",
    "The children are playing in the garden.",
    "Can you hear me clearly now?",
    "The train to London leaves at eight o'clock.",
    "She opened the window and looked outside.",
    "Thank you very much for your help.",
    "The meeting has been moved to next week.",
};

// The shared log capture under the name these tests use for an exact line.
class LogCapture : public engine_test::LogCapture {
public:
    bool has(int level, const std::string & text) { return has_line(level, text); }
};

// Writes a tiny model; `edit` may change keys after the profile wrote them.
inline std::string write_tiny(const TempDir & dir, const std::string & name, const modelwriter::MoonshineTiny & spec = {},
                              const std::function<void(modelwriter::GgufBuilder &)> & edit = {}, uint64_t seed = 7) {
    return engine_test::write_gguf(
        dir, name, seed, [&](modelwriter::GgufBuilder & b) { modelwriter::build_moonshine_tiny(b, spec); }, edit);
}

using engine_test::ModelPtr;
using engine_test::SessionPtr;
using engine_test::FakeGpu;
using engine_test::load;
using engine_test::session;
using engine_test::signal;

inline transcribe::moonshine::MoonshineSession & family_session(transcribe_session * s) {
    return static_cast<transcribe::moonshine::MoonshineSession &>(*s);
}

}  // namespace moonshine_test
