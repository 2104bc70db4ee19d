// Fuzzes how the speech of a recording is found by its level and cut into
// the pieces the speech model hears. The recording is built from the input
// as runs of one level (three bytes a run: the level, then the run's length
// in 10 ms steps), so that a small input describes minutes of sound: pieces
// near and past their longest length, long pauses, silence and noise. The
// speech found must lie in order within the recording, and every sample of
// it must reach the model in some piece, no piece longer than a piece may
// be. The same check holds for the speech of voice-activity probabilities
// (one per 512 samples, from the same levels).
#include <algorithm>
#include <cstdint>
#include <utility>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/speech.h"

namespace {

constexpr std::size_t kMostSamples = 90 * engine::kRate;  // 1.5 minutes

void check(std::span<const float> x, const std::vector<engine::SampleSpan> & speech) {
    std::size_t last_end = 0;
    for (const auto & s : speech) {
        if (s.begin >= s.end || s.end > x.size() || s.begin < last_end) std::abort();
        last_end = s.end;
    }
    const auto pieces = engine::plan_pieces(x, speech);
    if (x.empty() != pieces.empty()) std::abort();
    std::vector<std::pair<std::size_t, std::size_t>> heard;  // [from, to) of the recording
    for (const auto & p : pieces) {
        std::size_t at = 0;
        for (const auto & part : p.parts) {
            if (part.at != at || part.size == 0 || part.from + part.size > x.size()) std::abort();
            heard.emplace_back(part.from, part.from + part.size);
            at += part.size;
        }
        if (p.heard_size() > engine::kLongestPiece) std::abort();
        if (p.speech.begin >= p.speech.end || p.speech.end > x.size()) std::abort();
        for (std::size_t h = 0; h < p.heard_size(); h += 997)
            if (p.recording_sample(h) >= x.size()) std::abort();
    }
    // Every sample of the speech lies in some part: the parts joined, in
    // order, cover each stretch.
    std::sort(heard.begin(), heard.end());
    std::vector<std::pair<std::size_t, std::size_t>> joined;
    for (const auto & h : heard) {
        if (!joined.empty() && h.first <= joined.back().second) joined.back().second = std::max(joined.back().second, h.second);
        else joined.push_back(h);
    }
    const std::vector<engine::SampleSpan> all =
        speech.empty() ? std::vector<engine::SampleSpan>{{0, x.size()}} : speech;
    for (const auto & s : all) {
        if (s.begin == s.end) continue;
        const auto in = std::find_if(joined.begin(), joined.end(), [&](const auto & j) { return j.second > s.begin; });
        if (in == joined.end() || in->first > s.begin || in->second < s.end) std::abort();  // speech never heard
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    std::vector<float> x;
    std::vector<float> probs;
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i + 3 <= size && x.size() < kMostSamples; i += 3) {
        const float level = static_cast<float>(data[i]) / 255.0f;
        const std::size_t run = (static_cast<std::size_t>(data[i + 1]) | static_cast<std::size_t>(data[i + 2]) << 8) * 160;
        for (std::size_t k = 0; k < run && x.size() < kMostSamples; ++k) {
            noise = noise * 1664525u + 1013904223u;  // a fixed noise, so that runs are sound
            const float n = static_cast<float>(static_cast<std::int32_t>(noise)) / 2147483648.0f;
            x.push_back(level * n);
            if (x.size() % 512 == 0) probs.push_back(level);
        }
    }
    check(x, engine::level_speech(x));
    check(x, engine::vad_speech_spans(probs, 512, x.size()));
    return 0;
}
