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
#include "audio_lm_fixture.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/voxtral.h"
#include "transcribe.h"

namespace voxtral_test {

namespace vx = transcribe::voxtral;
namespace vv = modelwriter::voxtral_vocab;
using namespace audio_lm_test;  // the audio-language families' test kit
using modelwriter::chain_path;
using modelwriter::VoxtralTiny;

// The spec decides what the model writer builds, while the edits go separately to write_tiny. A
// test can therefore break one key or tensor of a file that is otherwise consistent. The result is
// passed on to load_model.
inline std::string write_model(const TempDir & dir, const std::string & name, const VoxtralTiny & spec = {},
                               const FileEdits & edits = {}) {
    return audio_lm_test::write_tiny(
        dir, name, [&](GgufBuilder & b) { modelwriter::build_voxtral_tiny(b, spec); }, edits);
}

// The default tiny spec with only the decoder chain replaced; the pairs are copied, so a temporary
// list will do.
inline VoxtralTiny chained(const std::vector<std::pair<int32_t, int32_t>> & chain) {
    VoxtralTiny t;
    t.decoder.chain = chain;
    return t;
}

// Starts from the library's own defaults, so fields not set here keep their initial values. The
// strings are stored as pointers and must outlive the returned struct.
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

// The default argument is evaluated on each call, which gives every run fresh transcription
// parameters.
inline transcribe_status run(transcribe_session * s, const std::vector<float> & pcm,
                             const transcribe_run_params & rp = params()) {
    return transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

// Reading through unsigned char keeps bytes above 127 positive: 0xC3 becomes 195, where a signed
// char would give -61.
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
