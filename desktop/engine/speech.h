// Where the speech lies in a recording, and the pieces the speech model is
// given. A speech model answers best when what it hears starts and ends near
// speech: a lead-in of silence or noise can make it stop before the first
// word. So a transcription hands the model each stretch of speech with a
// little of its surroundings, and counts the times of its words from the
// start of the whole recording.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace engine {

inline constexpr std::size_t kRate = 16000;

// Samples [begin, end) of 16 kHz audio.
struct SampleSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t size() const { return end - begin; }
    bool operator==(const SampleSpan &) const = default;
};

// One piece for the speech model: the samples it hears, and the stretch of
// speech inside them (the time a result without word times is given). The
// lead-in before the speech fades in and the tail after it fades out.
struct Piece {
    SampleSpan heard;
    SampleSpan speech;
    bool operator==(const Piece &) const = default;
};

// The level rule: speech is where 20 ms frames are louder than a threshold
// set from the recording itself: 12 dB above its floor (the level of the
// quietest tenth of its frames that are not digital silence), kept between 34 dB and 14 dB below the loudest frame and
// never below -54 dBFS. Frames less than 0.3 s apart are joined; blips
// shorter than 60 ms are no speech. Sound of an even level (a tone, speech
// without pauses) is speech throughout; silence gives no stretch.
std::vector<SampleSpan> level_speech(std::span<const float> samples);

// The speech of a voice-activity model's probabilities (one per frame of
// `frame` samples, n samples in all): speech begins at a frame of at least
// 0.5 and ends where the probability stays below 0.35 for 0.1 s; stretches
// shorter than 0.25 s are left out.
std::vector<SampleSpan> vad_speech_spans(const std::vector<float> & probs, std::size_t frame, std::size_t n);

// Lead-in and tail kept around the speech of a piece, the longest pause kept
// inside one piece, and the longest piece.
inline constexpr std::size_t kLeadIn = kRate / 10;     // 0.1 s
inline constexpr std::size_t kTail = kRate / 5;        // 0.2 s
inline constexpr std::size_t kLongPause = kRate;       // 1 s
inline constexpr std::size_t kLongestPiece = 20 * kRate;

// The pieces of a recording of n samples with the given speech stretches (in
// order, not overlapping): stretches less than a long pause apart share a
// piece; each piece gets its lead-in and tail (never reaching into the
// speech of its neighbour); a piece never exceeds the longest piece, and
// speech longer than that is cut at its quietest 20 ms within the last 5 s
// before the limit. Without speech stretches the whole recording counts as
// speech, so that what no rule recognises still reaches the model.
std::vector<Piece> plan_pieces(std::span<const float> samples, const std::vector<SampleSpan> & speech);

}  // namespace engine
