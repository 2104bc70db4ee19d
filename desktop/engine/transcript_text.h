// What a transcription answers: the engine's text cleaned of non-speech
// markers, and its words with times in milliseconds from the audio start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harlune.h"

namespace engine {

struct DecodedWord {
    std::string text;
    int64_t t0 = 0;  // ms from the start of the transcribed audio
    int64_t t1 = 0;
    bool operator==(const DecodedWord &) const = default;
};

struct Decoded {
    std::string text;
    std::vector<DecodedWord> words;
};

// Removes every span from an `open` byte through the next `close` byte
// after it; an `open` without a `close` after it leaves the rest as it is.
std::string strip_spans(std::string_view text, char open, char close);

// The five non-speech markers ([BLANK_AUDIO], [MUSIC], [SOUND], [NOISE],
// [SILENCE]) become spaces, round-bracket and star spans go, and the rest is
// joined with single spaces. Other bracketed text stays.
std::string clean(std::string_view text);

// Whether a (trimmed) word is left out of the word list: empty, a tag in
// square or round brackets, or a span between stars. A single character is
// always a word.
bool dropped_word(std::string_view word);

// The words of a result: the engine's own words when it gave any, else each
// segment's text split at white space with the segment's time shared out
// evenly; dropped words are left out.
std::vector<DecodedWord> words_of(const harlune::Transcript & t);

}  // namespace engine
