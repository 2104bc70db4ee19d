// Shared pieces of the speaker-activity tests: writing and loading a tiny
// model from a Plan, and audio in which two "speakers" take turns, each a
// tone that lands in the mel band the two-speaker weights listen to.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arch/parakeet/tests/parakeet_fixture.h"
#include "frontend/mel_frontend.h"
#include "profiles/sortformer_profile.h"
#include "transcribe.h"

namespace sortformer_test {

using engine_test::DiarSessionPtr;
using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::ScopedEnv;
using engine_test::TempDir;
namespace sf = modelwriter::sortformer;

template <typename Edit>
std::pair<transcribe_status, ModelPtr> write_and_load(const TempDir & dir, const sf::Plan & plan, Edit && edit) {
    modelwriter::GgufBuilder b(3);
    sf::build(b, plan);
    edit(b);
    parakeet_test::Loaded l = parakeet_test::load_built(dir, b);
    return {l.status, std::move(l.model)};
}

inline std::pair<transcribe_status, ModelPtr> write_and_load(const TempDir & dir, const sf::Plan & plan) {
    return write_and_load(dir, plan, [](modelwriter::GgufBuilder &) {});
}

inline sf::Plan two_speaker_plan() {
    sf::Plan p;
    p.values = sf::two_speaker_values(p);
    return p;
}

inline std::vector<float> tone(double hz, int64_t n, double amplitude = 0.5) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / 16000.0));
    return v;
}

// The tone (20 Hz steps up to 3 kHz) that stands out most in mel band
// `band` of a 16-band front end like the diarizer's.
inline double tone_for_band(int band) {
    transcribe::MelConfig c;
    c.num_mels = 16;
    c.normalize = "none";
    c.pad_mode = "constant";
    c.ceil_frames = true;
    const transcribe::MelFrontend fe(c);
    double best = 0.0, best_margin = -1e30;
    for (double hz = 40.0; hz <= 3000.0; hz += 20.0) {
        const std::vector<float> pcm = tone(hz, 1600);
        std::vector<float> mel;
        int32_t n_mels = 0, T = 0;
        if (fe.compute(pcm.data(), pcm.size(), mel, n_mels, T, 1, 0) != TRANSCRIBE_STATUS_OK) continue;
        std::vector<double> mean(static_cast<size_t>(n_mels), 0.0);
        for (int32_t m = 0; m < n_mels; ++m) {
            for (int32_t t = 0; t < T; ++t) mean[static_cast<size_t>(m)] += mel[static_cast<size_t>(m) * T + t] / T;
        }
        double other = -1e30;
        for (int32_t m = 0; m < n_mels; ++m) {
            if (m != band) other = std::max(other, mean[static_cast<size_t>(m)]);
        }
        const double margin = mean[static_cast<size_t>(band)] - other;
        if (margin > best_margin) {
            best_margin = margin;
            best = hz;
        }
    }
    return best;
}

// Speaker 1 (mel band 0) and speaker 2 (mel band 8) in turns of the given
// lengths in seconds, starting with speaker 1.
inline std::vector<float> turns(const std::vector<double> & seconds) {
    static const double hz[2] = {tone_for_band(0), tone_for_band(8)};
    std::vector<float> out;
    for (size_t i = 0; i < seconds.size(); ++i) {
        const std::vector<float> t = tone(hz[i % 2], static_cast<int64_t>(seconds[i] * 16000));
        out.insert(out.end(), t.begin(), t.end());
    }
    return out;
}

struct Turn {
    int32_t speaker;
    int64_t t0, t1;
};

inline std::vector<Turn> diar_segments(const transcribe_diarize_session * s) {
    std::vector<Turn> out;
    for (int32_t i = 0; i < transcribe_diarize_n_segments(s); ++i) {
        transcribe_speaker_segment seg;
        transcribe_speaker_segment_init(&seg);
        EXPECT_EQ(transcribe_diarize_get_segment(s, i, &seg), TRANSCRIBE_STATUS_OK);
        out.push_back({seg.speaker, seg.t0_ms, seg.t1_ms});
    }
    return out;
}

}  // namespace sortformer_test
