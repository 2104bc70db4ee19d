#include "engine/speech.h"

#include <algorithm>
#include <cmath>

namespace engine {

namespace {

constexpr std::size_t kFrame = kRate / 50;  // 20 ms
constexpr float kQuietest = 0.002f;         // -54 dBFS
constexpr float kDigitalSilence = 1e-4f;    // -80 dBFS: zeros or the last bit
constexpr float kAboveFloor = 4.0f;         // 12 dB
constexpr float kBelowPeakMost = 0.02f;     // 34 dB
constexpr float kBelowPeakLeast = 0.2f;     // 14 dB
constexpr std::size_t kJoinFrames = 15;     // 0.3 s
constexpr std::size_t kShortestFrames = 3;  // 60 ms
constexpr std::size_t kCutSearch = 5 * kRate;

float rms(std::span<const float> x, std::size_t begin, std::size_t end) {
    if (end <= begin) return 0.0f;
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) sum += static_cast<double>(x[i]) * x[i];
    return static_cast<float>(std::sqrt(sum / static_cast<double>(end - begin)));
}

// Where to cut speech that runs on past the limit: the middle of its
// quietest 20 ms frame in [lo, hi), the latest of several.
std::size_t quietest_cut(std::span<const float> x, std::size_t lo, std::size_t hi) {
    std::size_t best = hi;
    float best_level = INFINITY;
    for (std::size_t f = lo; f + kFrame <= hi; f += kFrame) {
        const float level = rms(x, f, f + kFrame);
        if (level <= best_level) {  // the latest of equals: pieces as long as they may be
            best_level = level;
            best = f + kFrame / 2;
        }
    }
    return best;
}

}  // namespace

std::vector<SampleSpan> level_speech(std::span<const float> x) {
    const std::size_t n = x.size();
    const std::size_t frames = (n + kFrame - 1) / kFrame;
    if (frames == 0) return {};
    std::vector<float> level(frames);
    for (std::size_t f = 0; f < frames; ++f) level[f] = rms(x, f * kFrame, std::min(n, (f + 1) * kFrame));

    // The floor is taken over frames that hold any sound at all: stretches of
    // digital silence (between the words of a synthetic voice, or where a
    // recording was paused) say nothing about the noise of the room.
    std::vector<float> sorted;
    for (float v : level)
        if (v > kDigitalSilence) sorted.push_back(v);
    if (sorted.empty()) return {};
    std::sort(sorted.begin(), sorted.end());
    const float floor = sorted[sorted.size() / 10];
    const float peak = sorted.back();
    const float threshold =
        std::max(kQuietest, std::min(std::max(kAboveFloor * floor, kBelowPeakMost * peak), kBelowPeakLeast * peak));

    // Runs of loud frames, [first, last + 1), joined across short gaps.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t f = 0; f < frames; ++f) {
        if (!(level[f] > threshold)) continue;
        if (!runs.empty() && f - runs.back().second < kJoinFrames)
            runs.back().second = f + 1;
        else
            runs.emplace_back(f, f + 1);
    }
    std::vector<SampleSpan> out;
    for (const auto & [first, last] : runs) {
        if (last - first < kShortestFrames) continue;
        out.push_back({first * kFrame, std::min(n, last * kFrame)});
    }
    return out;
}

std::vector<SampleSpan> vad_speech_spans(const std::vector<float> & probs, std::size_t frame, std::size_t n) {
    constexpr float kOn = 0.5f, kOff = 0.35f;
    constexpr std::size_t kEndSilence = kRate / 10, kShortest = kRate / 4;
    std::vector<SampleSpan> out;
    const auto close = [&](std::size_t begin, std::size_t end) {
        end = std::min(end, n);
        if (end > begin && end - begin >= kShortest) out.push_back({begin, end});
    };
    bool in_speech = false;
    std::size_t begin = 0, quiet_from = 0;  // quiet_from: where the probability fell below kOff
    bool quiet = false;
    for (std::size_t f = 0; f < probs.size(); ++f) {
        const float p = probs[f];
        const std::size_t at = f * frame;
        if (!in_speech) {
            if (p >= kOn) {
                in_speech = true;
                quiet = false;
                begin = at;
            }
            continue;
        }
        if (p >= kOff) {
            quiet = false;
            continue;
        }
        if (!quiet) {
            quiet = true;
            quiet_from = at;
        }
        if (at + frame - quiet_from >= kEndSilence) {
            close(begin, quiet_from);
            in_speech = false;
        }
    }
    if (in_speech) close(begin, quiet ? quiet_from : probs.size() * frame);
    return out;
}

std::size_t Piece::recording_sample(std::size_t heard) const {
    if (parts.empty()) return 0;
    for (const Part & p : parts) {
        if (heard < p.at + p.size) return p.from + (heard > p.at ? heard - p.at : 0);
    }
    return parts.back().from + (heard - parts.back().at);
}

std::vector<Piece> plan_pieces(std::span<const float> x, const std::vector<SampleSpan> & speech) {
    const std::size_t n = x.size();
    // Without speech stretches the whole recording counts as speech, so that
    // what no rule recognises still reaches the model, in pieces as well.
    if (speech.empty() && n > 0) return plan_pieces(x, {SampleSpan{0, n}});
    if (speech.empty()) return {};
    constexpr std::size_t kLongestSpeech = kLongestPiece - kLeadIn - kTail;
    const auto kept_pause = [](std::size_t gap) { return std::min(gap, kLongPause); };

    // Speech too long for one piece is cut where it is quietest.
    std::vector<SampleSpan> parts;
    for (SampleSpan s : speech) {
        while (s.size() > kLongestSpeech) {
            const std::size_t limit = s.begin + kLongestSpeech;
            const std::size_t cut = quietest_cut(x, limit - kCutSearch, limit);
            parts.push_back({s.begin, cut});
            s.begin = cut;
        }
        parts.push_back(s);
    }

    // Stretches share a piece while its speech and shortened pauses fit.
    std::vector<std::vector<SampleSpan>> groups{{parts.front()}};
    std::size_t length = parts.front().size();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::size_t grown = length + kept_pause(parts[i].begin - parts[i - 1].end) + parts[i].size();
        if (grown <= kLongestSpeech) {
            groups.back().push_back(parts[i]);
            length = grown;
        } else {
            groups.push_back({parts[i]});
            length = parts[i].size();
        }
    }

    std::vector<Piece> out;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::vector<SampleSpan> & spans = groups[g];
        const std::size_t before = g > 0 ? groups[g - 1].back().end : 0;
        const std::size_t after = g + 1 < groups.size() ? groups[g + 1].front().begin : n;
        Piece piece;
        piece.speech = {spans.front().begin, spans.back().end};
        std::size_t from = std::max(before, spans.front().begin > kLeadIn ? spans.front().begin - kLeadIn : 0);
        const auto add = [&](std::size_t end) {
            piece.parts.push_back({from, piece.heard_size(), end - from});
        };
        for (std::size_t i = 1; i < spans.size(); ++i) {
            if (spans[i].begin - spans[i - 1].end <= kLongPause) continue;
            add(spans[i - 1].end + kLongPause / 2);
            from = spans[i].begin - kLongPause / 2;
        }
        add(std::min(after, spans.back().end + kTail));
        out.push_back(std::move(piece));
    }
    return out;
}

Piece with_lead_in(const Piece & piece, std::size_t lead_in, std::size_t floor) {
    if (piece.parts.empty()) return piece;
    const std::size_t begin = piece.speech.begin;
    const std::size_t from = std::max(floor, begin > lead_in ? begin - lead_in : 0);
    if (from >= piece.parts.front().from) return piece;
    const std::size_t extra = piece.parts.front().from - from;
    Piece out = piece;
    out.parts.front().from = from;
    out.parts.front().size += extra;
    for (std::size_t i = 1; i < out.parts.size(); ++i) out.parts[i].at += extra;
    return out;
}

}  // namespace engine
