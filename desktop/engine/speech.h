// Where the speech lies in a recording, and the pieces the speech model is
// given. A speech model answers best when what it hears starts and ends near
// speech: a lead-in of silence or noise can make it stop before the first
// word. So a transcription hands the model the speech with a little of its
// surroundings, pauses longer than a second shortened to a second, and
// counts the times of its words from the start of the whole recording.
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

// A stretch of the recording inside a piece: `size` samples from sample
// `from` of the recording, at sample `at` of what the model hears.
struct Part {
    std::size_t from = 0;
    std::size_t at = 0;
    std::size_t size = 0;
    bool operator==(const Part &) const = default;
};

// One piece for the speech model: the stretches of the recording it hears
// one after another (a long pause between two of them is left out), and
// the speech inside them (the time a result without word times is given).
// The lead-in before the speech fades in, the tail after it fades out, and
// so do the two sides of a shortened pause.
struct Piece {
    std::vector<Part> parts;
    SampleSpan speech;
    bool operator==(const Piece &) const = default;

    std::size_t heard_size() const { return parts.empty() ? 0 : parts.back().at + parts.back().size; }
    // The sample of the recording that the model heard at `heard` (past the
    // end, as far past the end of the last part).
    std::size_t recording_sample(std::size_t heard) const;
};

// The level rule: speech is where 20 ms frames are louder than a threshold
// set from the recording itself: 12 dB above its floor (the level of the
// quietest tenth of its frames that are not digital silence), kept between
// 34 dB and 14 dB below the loudest frame and never below -54 dBFS. Frames less than 0.3 s apart are joined; blips
// shorter than 60 ms are no speech. Sound of an even level (a tone, speech
// without pauses) is speech throughout; silence gives no stretch.
std::vector<SampleSpan> level_speech(std::span<const float> samples);

// The speech of a voice-activity model's probabilities (one per frame of
// `frame` samples, n samples in all): speech begins at a frame of at least
// 0.5 and ends where the probability stays below 0.35 for 0.1 s; stretches
// shorter than 0.25 s are left out.
std::vector<SampleSpan> vad_speech_spans(const std::vector<float> & probs, std::size_t frame, std::size_t n);

// Lead-in and tail kept around the speech of a piece, the longest pause kept
// as it is (a longer one keeps half of this after the speech before it and
// half before the speech after it), and the longest piece.
inline constexpr std::size_t kLeadIn = kRate / 10;     // 0.1 s
inline constexpr std::size_t kTail = kRate / 5;        // 0.2 s
inline constexpr std::size_t kLongPause = kRate;       // 1 s
inline constexpr std::size_t kLongestPiece = 20 * kRate;

// The pieces of a recording with the given speech stretches (in order, not
// overlapping): one piece holds as many stretches as fit into the longest
// piece, with their pauses shortened; each piece gets its lead-in and tail
// (never reaching into the speech of its neighbour). Speech longer than a
// piece is cut at its quietest 20 ms within the last 5 s before the limit.
// Without speech stretches the whole recording counts as speech, so that
// what no rule recognises still reaches the model.
std::vector<Piece> plan_pieces(std::span<const float> samples, const std::vector<SampleSpan> & speech);

// A small speech model can end its answer at once on some cuts of clear
// speech and answer nothing; heard from a little earlier it mostly does not.
// The lead-in of a second hearing, and the shortest speech worth one.
inline constexpr std::size_t kSecondLeadIn = kRate / 5;  // 0.2 s
inline constexpr std::size_t kSecondHearingSpeech = kRate / 2;

// The piece with its lead-in grown to `lead_in` samples before its speech,
// never starting before sample `floor` (the end of the speech before it).
// The piece as it is when its lead-in is as long already.
Piece with_lead_in(const Piece & piece, std::size_t lead_in, std::size_t floor);

}  // namespace engine
