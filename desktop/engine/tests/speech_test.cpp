// Finding the speech of a recording by its level, and cutting it into the
// pieces the speech model hears. The audio here is built from stretches of
// silence, steady white noise and a loud "voice" (a tone at a speech level).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/speech.h"

namespace engine_test {
namespace {

using engine::kRate;
using engine::Piece;
using engine::SampleSpan;

// Rounds instead of cutting off: seconds such as 15.05 have no exact binary form, and a product
// just below a whole number would lose a sample. The piece tests compare sample positions exactly.
std::size_t at(double seconds) { return static_cast<std::size_t>(std::llround(seconds * kRate)); }

// Audio of stretches one after another: {seconds, kind, level}; the level is
// an RMS value.
struct Stretch {
    double seconds;
    enum Kind { Silence, Noise, Voice } kind;
    // The level is not read for Silence, so those stretches leave it out.
    float level = 0.0f;
};

// The generator starts from a fixed seed on each call, so a case hears the same noise on every
// run. The tone starts again at phase zero in each voice stretch, because its sine counts samples
// from the start of the stretch.
std::vector<float> audio(const std::vector<Stretch> & stretches) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> x;
    for (const Stretch & s : stretches) {
        const std::size_t n = at(s.seconds);
        for (std::size_t i = 0; i < n; ++i) {
            float v = 0.0f;
            // Uniform noise in [-a, a] has an RMS of a / sqrt(3); a sine of
            // amplitude a has a / sqrt(2).
            if (s.kind == Stretch::Noise) v = uniform(rng) * s.level * std::sqrt(3.0f);
            if (s.kind == Stretch::Voice)
                v = s.level * std::sqrt(2.0f) * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / kRate);
            x.push_back(v);
        }
    }
    return x;
}

// Speech edges are found to the 20 ms frame.
void expect_spans(const std::vector<SampleSpan> & got, const std::vector<std::pair<double, double>> & want,
                  const char * name) {
    // The sizes must match before the loop indexes `want`. A failed assertion leaves only this
    // helper, so the caller still goes on to its next case.
    ASSERT_EQ(got.size(), want.size()) << name;
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The tolerance is one 20 ms frame plus 1 ms for rounding.
        EXPECT_NEAR(static_cast<double>(got[i].begin) / kRate, want[i].first, 0.021) << name << " span " << i;
        EXPECT_NEAR(static_cast<double>(got[i].end) / kRate, want[i].second, 0.021) << name << " span " << i;
    }
}

TEST(LevelSpeech, SpeechStandsOutOfSilenceAndNoise) {
    using S = Stretch;
    // The level that counts as speech depends on the rest of the recording: noise at 0.01 is left
    // out when a voice at 0.1 follows, yet a voice at 0.004 after silence is found. There is still
    // a floor, since 0.001 (-60 dBFS) gives nothing. Length matters too: a 0.2 s pause is bridged
    // into one span from 1.0 to 2.4 s, a 0.5 s pause gives two spans, and a 0.04 s click is
    // dropped however loud it is.
    const struct {
        const char * name;
        std::vector<Stretch> stretches;
        std::vector<std::pair<double, double>> speech;
    } cases[] = {
        {"silence", {{3.0, S::Silence}}, {}},
        {"voice after silence", {{2.0, S::Silence}, {1.0, S::Voice, 0.1f}, {0.5, S::Silence}}, {{2.0, 3.0}}},
        {"voice after low noise", {{2.0, S::Noise, 0.01f}, {1.0, S::Voice, 0.1f}}, {{2.0, 3.0}}},
        {"voice in louder noise", {{1.0, S::Noise, 0.03f}, {1.0, S::Voice, 0.3f}, {1.0, S::Noise, 0.03f}},
         {{1.0, 2.0}}},
        {"a quiet voice alone is still speech", {{1.0, S::Silence}, {0.5, S::Voice, 0.004f}}, {{1.0, 1.5}}},
        {"a short pause stays inside the speech",
         {{1.0, S::Silence}, {0.6, S::Voice, 0.1f}, {0.2, S::Silence}, {0.6, S::Voice, 0.1f}},
         {{1.0, 2.4}}},
        {"a longer pause parts it",
         {{1.0, S::Silence}, {0.6, S::Voice, 0.1f}, {0.5, S::Silence}, {0.6, S::Voice, 0.1f}},
         {{1.0, 1.6}, {2.1, 2.7}}},
        {"a click is no speech", {{1.0, S::Silence}, {0.04, S::Voice, 0.3f}, {1.0, S::Silence}}, {}},
        {"an even sound is speech throughout", {{2.0, S::Voice, 0.1f}}, {{0.0, 2.0}}},
        {"a voice below -54 dBFS is not told from silence", {{1.0, S::Silence}, {1.0, S::Voice, 0.001f}}, {}},
    };
    for (const auto & c : cases) expect_spans(engine::level_speech(audio(c.stretches)), c.speech, c.name);
}

TEST(VadSpeechSpans, SpeechFromProbabilities) {
    // Frames of 512 samples (32 ms): {frames, probability} runs.
    const auto probs = [](std::initializer_list<std::pair<int, float>> runs) {
        std::vector<float> p;
        for (const auto & [frames, v] : runs) p.insert(p.end(), static_cast<std::size_t>(frames), v);
        return p;
    };
    const std::size_t F = 512;
    // Starting takes a higher probability than going on: 0.45 opens nothing, while ten frames at
    // 0.4 between louder ones stay inside the span. Two low frames (64 ms) are bridged and four
    // (128 ms) part the speech. Seven frames (224 ms) are too short to keep, ten (320 ms) are
    // enough. A single low frame at the end does not count as speech either, so that span stops at
    // frame 10 and not at 11.
    const struct {
        const char * name;
        std::vector<float> probs;
        // The length of the recording in samples, which may end inside the last frame: 15 * 512 -
        // 100 = 7580, and the span must end there and not at 7680.
        std::size_t n;
        std::vector<SampleSpan> speech;
    } cases[] = {
        {"no speech", probs({{40, 0.01f}}), 40 * F, {}},
        {"one stretch", probs({{10, 0.0f}, {20, 0.9f}, {10, 0.0f}}), 40 * F, {{10 * F, 30 * F}}},
        {"a probability between the two thresholds keeps the speech going",
         probs({{10, 0.0f}, {10, 0.9f}, {10, 0.4f}, {10, 0.9f}, {5, 0.0f}}), 45 * F, {{10 * F, 40 * F}}},
        {"below 0.4 is not enough to begin", probs({{10, 0.0f}, {10, 0.45f}}), 20 * F, {}},
        {"a dip of 64 ms stays inside", probs({{10, 0.9f}, {2, 0.1f}, {10, 0.9f}, {5, 0.0f}}), 27 * F, {{0, 22 * F}}},
        {"a dip of 128 ms parts it", probs({{10, 0.9f}, {4, 0.1f}, {10, 0.9f}, {5, 0.0f}}), 29 * F,
         {{0, 10 * F}, {14 * F, 24 * F}}},
        {"shorter than 0.25 s is left out", probs({{10, 0.0f}, {7, 0.9f}, {10, 0.0f}}), 27 * F, {}},
        {"speech to the end of a recording that ends inside a frame", probs({{5, 0.0f}, {10, 0.9f}}), 15 * F - 100,
         {{5 * F, 15 * F - 100}}},
        {"a last quiet moment too short to end it", probs({{10, 0.9f}, {1, 0.1f}}), 11 * F, {{0, 10 * F}}},
    };
    // The edges are compared exactly, unlike those of the level rule, because the probabilities
    // are given directly and spans begin and end on frame borders or at the end of the recording.
    for (const auto & c : cases) EXPECT_EQ(engine::vad_speech_spans(c.probs, F, c.n), c.speech) << c.name;
}

// A piece of one part, [from, to) of the recording.
Piece one_part(std::size_t from, std::size_t to, SampleSpan speech) { return Piece{{{from, 0, to - from}}, speech}; }

TEST(PlanPieces, TheSpeechWithALittleAroundItAndLongPausesShortened) {
    // The recording is all zeros, so no place is quieter than another and the expected pieces
    // follow from the spans alone.
    const std::vector<float> x(at(60.0), 0.0f);
    const std::size_t lead = engine::kLeadIn, tail = engine::kTail, half = engine::kLongPause / 2;
    const auto span = [](double a, double b) { return SampleSpan{at(a), at(b)}; };
    const struct {
        const char * name;
        // Where two pieces meet at a short gap, both may hold it: with speech ending at 15.05 s
        // and starting again at 15.15 s, the first piece runs to 15.15 and the second starts at
        // 15.05.
        std::vector<SampleSpan> speech;
        // A part is {start in the recording, start in what the model hears, size}. For speech at
        // 2-3 s and 10-11 s, the first part ends at 3.5 s and the second starts at 9.5 s but
        // follows directly in what is heard, so 7 s of pause become 1 s. In the last case 9 + 1 +
        // 10.5 s is too long for one piece, while 10.5 + 1 + 5 s fits although it covers 25 s of
        // the recording.
        std::vector<Piece> pieces;
    } cases[] = {
        {"one stretch", {span(2, 3)}, {one_part(at(2) - lead, at(3) + tail, span(2, 3))}},
        {"at the very start and end", {span(0, 1), span(59.9, 60)},
         {Piece{{{0, 0, at(1) + half}, {at(59.9) - half, at(1) + half, at(60) - at(59.9) + half}}, span(0, 60)}}},
        {"a pause of 1 s is kept", {span(2, 3), span(4, 5)}, {one_part(at(2) - lead, at(5) + tail, span(2, 5))}},
        {"a longer pause keeps 0.5 s on each side",
         {span(2, 3), span(10, 11)},
         {Piece{{{at(2) - lead, 0, at(1) + lead + half}, {at(10) - half, at(1) + lead + half, at(1) + half + tail}},
                span(2, 11)}}},
        {"speech that would make a piece too long starts the next; the lead-in and tail stop at the other's speech",
         {span(1, 15.05), span(15.15, 21)},
         {one_part(at(1) - lead, at(15.15), span(1, 15.05)), one_part(at(15.05), at(21) + tail, span(15.15, 21))}},
        {"shortened pauses count towards the longest piece", {span(1, 10), span(30, 40.5), span(50, 55)},
         {one_part(at(1) - lead, at(10) + tail, span(1, 10)),
          Piece{{{at(30) - lead, 0, at(10.5) + lead + half}, {at(50) - half, at(10.5) + lead + half, at(5) + half + tail}},
                span(30, 55)}}},
    };
    for (const auto & c : cases) EXPECT_EQ(engine::plan_pieces(x, c.speech), c.pieces) << c.name;

    // A long recording in which nothing was found is cut all the same.
    const auto whole = engine::plan_pieces(x, {});
    ASSERT_EQ(whole.size(), 4u);  // cut near the limit: all is equally quiet
    // With no speech found, the pieces must still reach from the first sample to the last.
    EXPECT_EQ(whole.front().parts.front().from, 0u);
    EXPECT_EQ(whole.back().parts.back().from + whole.back().parts.back().size, x.size());
    for (const Piece & p : whole) EXPECT_LE(p.heard_size(), engine::kLongestPiece);
}

TEST(PlanPieces, TimesInWhatTheModelHeardMapBackToTheRecording) {
    // Heard: 1.9-3.5 s of the recording, then 9.5-11.2 s.
    const Piece p{{{at(1.9), 0, at(1.6)}, {at(9.5), at(1.6), at(1.7)}}, {at(2), at(11)}};
    // Within a part the distance from its start is kept: 2.6 s heard is 1.0 s into the second
    // part, so 9.5 + 1.0 = 10.5 s. The border at 1.6 s belongs to the later part. A time past the
    // 3.3 s heard runs on from the last part, so 3.5 s gives 11.4 s.
    const struct {
        double heard, recording;
    } cases[] = {{0, 1.9}, {0.1, 2.0}, {1.599, 3.499}, {1.6, 9.5}, {2.6, 10.5}, {3.3, 11.2}, {3.5, 11.4}};
    for (const auto & c : cases)
        EXPECT_EQ(p.recording_sample(at(c.heard)), at(c.recording)) << c.heard;
}

TEST(PlanPieces, ASecondHearingStartsEarlierButNeverInTheSpeechBefore) {
    const auto span = [](double a, double b) { return SampleSpan{at(a), at(b)}; };
    const std::size_t lead = engine::kSecondLeadIn;
    // Two parts: 1.9-3.2 s, then 9.5-10.2 s of the recording.
    const Piece two{{{at(1.9), 0, at(1.3)}, {at(9.5), at(1.3), at(0.7)}}, span(2, 10)};
    const struct {
        const char * name;
        Piece piece;
        // The earliest sample the piece may grow back to, here the end of the speech before it, or
        // 0 when there is none.
        std::size_t floor;
        // Growing moves only the start of the first part; its end in the recording stays, so its
        // size grows by the same amount. Later parts keep their place and size in the recording
        // and only shift in what is heard, or times would map back wrongly. A lead-in that is
        // already longer, such as 1 s, is not cut down.
        Piece earlier;
    } cases[] = {
        {"grown to the second lead-in", one_part(at(2) - engine::kLeadIn, at(3), span(2, 3)), 0,
         one_part(at(2) - lead, at(3), span(2, 3))},
        {"stops at the end of the speech before", one_part(at(2) - engine::kLeadIn, at(3), span(2, 3)), at(1.85),
         one_part(at(1.85), at(3), span(2, 3))},
        {"stops at the start of the recording", one_part(0, at(1), span(0.05, 1)), 0, one_part(0, at(1), span(0.05, 1))},
        {"a lead-in as long already stays", one_part(at(1), at(3), span(2, 3)), 0, one_part(at(1), at(3), span(2, 3))},
        {"later parts move on in what the model hears", two, 0,
         Piece{{{at(2) - lead, 0, at(3.2) - (at(2) - lead)}, {at(9.5), at(3.2) - (at(2) - lead), at(0.7)}}, span(2, 10)}},
    };
    for (const auto & c : cases) EXPECT_EQ(engine::with_lead_in(c.piece, lead, c.floor), c.earlier) << c.name;
}

TEST(PlanPieces, LongSpeechIsCutWhereItIsQuietest) {
    // 50 s of voice with a quiet dip at 17 s and at 33 s: pieces end in the
    // dips, none is longer than the longest piece, and together they hold
    // every sample of the speech once.
    std::vector<Stretch> s{{1.0, Stretch::Silence}, {16.0, Stretch::Voice, 0.1f}, {0.02, Stretch::Voice, 0.01f},
                           {16.0, Stretch::Voice, 0.1f}, {0.02, Stretch::Voice, 0.01f}, {17.96, Stretch::Voice, 0.1f}};
    const std::vector<float> x = audio(s);
    // The speech is passed as one span of 50 s, so the cuts come from the length limit and not
    // from a pause.
    const auto pieces = engine::plan_pieces(x, {{at(1), x.size()}});
    ASSERT_EQ(pieces.size(), 3u);
    // The first dip lies at 17.00-17.02 s, so this allows the dip and 1 ms more; the next check
    // lets the cut fall up to about 10 ms outside the dip at 33.02-33.04 s.
    EXPECT_NEAR(static_cast<double>(pieces[0].speech.end) / kRate, 17.01, 0.011);
    EXPECT_NEAR(static_cast<double>(pieces[1].speech.end) / kRate, 33.03, 0.021);
    EXPECT_EQ(pieces[0].speech.begin, at(1));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // There is no pause to shorten, so each piece is one unbroken part; parts[0] below relies
        // on it.
        ASSERT_EQ(pieces[i].parts.size(), 1u) << i;
        EXPECT_LE(pieces[i].heard_size(), engine::kLongestPiece) << i;
        if (i > 0) {
            // Together with the checks that the first piece starts at 1 s and the last ends with
            // the recording, this shows that no speech sample is lost or held twice.
            EXPECT_EQ(pieces[i].speech.begin, pieces[i - 1].speech.end) << i;
            EXPECT_EQ(pieces[i].parts[0].from, pieces[i].speech.begin) << i;  // no lead-in into the speech before
        }
    }
    EXPECT_EQ(pieces.back().speech.end, x.size());
}

}  // namespace
}  // namespace engine_test
