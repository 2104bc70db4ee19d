// Shared pieces of the voxtral_realtime tests: tiny model files written by
// the model writer (random weights, or a decoder chain with a silent
// projector), loading through the flat interface, sessions, runs, streams
// and test audio.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "audio_lm_fixture.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/voxtral_realtime.h"
#include "transcribe.h"

namespace realtime_test {

namespace vr = transcribe::voxtral_realtime;
namespace causal_lm = transcribe::causal_lm;
namespace vv = modelwriter::voxtral_vocab;
using namespace audio_lm_test;  // the audio-language families' test kit
using engine_test::ScopedEnv;
using modelwriter::chain_path;
using modelwriter::VoxtralRealtimeTiny;

inline std::string write_model(const TempDir & dir, const std::string & name, const VoxtralRealtimeTiny & spec = {},
                               const FileEdits & edits = {}) {
    return audio_lm_test::write_tiny(
        dir, name, [&](GgufBuilder & b) { modelwriter::build_voxtral_realtime_tiny(b, spec); }, edits);
}

// The chain starts at the pad (the prompt's last token) and ends with the
// end token.
inline VoxtralRealtimeTiny chained(const std::string & text) {
    std::vector<int32_t> path = {vv::kStreamingPad};
    for (unsigned char c : text) path.push_back(c);
    path.push_back(vv::kEos);
    VoxtralRealtimeTiny t;
    t.decoder.chain = chain_path(path);
    return t;
}

inline SessionPtr make_session(transcribe_model * m, int32_t kv_type = 1, int32_t n_ctx = 0) {
    return audio_lm_test::make_session(m, n_ctx, kv_type);
}

inline transcribe_run_params params(int32_t n_spec = -1) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    rp.draft_tokens = n_spec;
    return rp;
}

inline transcribe_status run(transcribe_session * s, const std::vector<float> & pcm,
                             const transcribe_run_params & rp = params()) {
    return transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp);
}

inline const vr::Session & state(const SessionPtr & s) { return static_cast<const vr::Session &>(*s); }

inline transcribe_voxtral_realtime_stream_ext stream_ext(int32_t delay, int32_t step_ms = -1) {
    transcribe_voxtral_realtime_stream_ext e{};
    e.struct_size = sizeof e;
    e.kind = TRANSCRIBE_EXT_KIND_VRST;
    e.num_delay_tokens = delay;
    e.step_ms = step_ms;
    return e;
}

// Begins a stream with that extension (null: none).
inline transcribe_status begin(transcribe_session * s, const transcribe_voxtral_realtime_stream_ext * ext) {
    transcribe_stream_params sp{};
    sp.struct_size = sizeof sp;
    sp.ext = ext;
    transcribe_run_params rp = params();
    return transcribe_stream_begin(s, &rp, &sp);
}

// Feeds the audio in pieces of `piece` samples, then finalizes; the updates
// of every feed.
inline std::vector<transcribe_stream_update> stream_all(transcribe_session * s, const std::vector<float> & pcm,
                                                        size_t piece) {
    std::vector<transcribe_stream_update> ups;
    for (size_t at = 0; at < pcm.size(); at += piece) {
        transcribe_stream_update u{};
        u.struct_size = sizeof u;
        const int32_t n = static_cast<int32_t>(std::min(piece, pcm.size() - at));
        EXPECT_EQ(transcribe_stream_feed(s, pcm.data() + at, n, &u), TRANSCRIBE_STATUS_OK);
        ups.push_back(u);
    }
    transcribe_stream_update u{};
    u.struct_size = sizeof u;
    EXPECT_EQ(transcribe_stream_finalize(s, &u), TRANSCRIBE_STATUS_OK);
    ups.push_back(u);
    return ups;
}

}  // namespace realtime_test
