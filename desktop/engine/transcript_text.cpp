/*
 * Turns a transcription's raw output into one tidy string and a timed word list. clean() cuts
 * markers and spans out of a whole string first and splits at white space last, so the gaps the
 * cuts leave collapse into single spaces. words_of() shares only the splitter with it and drops
 * whole tokens through dropped_word() instead. Nothing is kept between calls.
 */
#include "engine/transcript_text.h"

#include <algorithm>

#include "platform/text.h"

namespace engine {

namespace {

// The pieces of well-formed UTF-8 text between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        // next_char moves i past the character, so its start is saved first: a piece must end
        // before the white space.
        const std::size_t at = i;
        const char32_t c = platform::next_char(text, i);
        if (platform::is_white_space(c)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

// Every occurrence of `what` replaced by one space.
std::string blank_out(std::string_view text, std::string_view what) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0;;) {
        const std::size_t hit = text.find(what, at);
        if (hit == std::string_view::npos) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, hit - at));
        out += ' ';
        // Resumes behind the match; `what` must not be empty, or the search would never advance.
        at = hit + what.size();
    }
}

}  // namespace

std::string strip_spans(std::string_view text, char open, char close) {
    std::string s(text);
    for (;;) {
        const std::size_t a = s.find(open);
        if (a == std::string::npos) break;
        // Starting at a + 1 keeps a star from closing itself when both marks are equal. The first
        // close wins, so "(a (b) c)" leaves " c)".
        const std::size_t b = s.find(close, a + 1);
        if (b == std::string::npos) break;
        s.erase(a, b - a + 1);
    }
    return s;
}

std::string clean(std::string_view text) {
    std::string s(text);
    for (std::string_view marker : {"[BLANK_AUDIO]", "[MUSIC]", "[SOUND]", "[NOISE]", "[SILENCE]"})
        s = blank_out(s, marker);
    s = strip_spans(s, '(', ')');
    s = strip_spans(s, '*', '*');
    std::string out;
    for (std::string_view piece : split_white_space(s)) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

bool dropped_word(std::string_view w) {
    if (w.empty()) return true;
    // Must precede the tests below: a lone "*" is both its own front and back.
    if (platform::char_count(w) == 1) return false;
    const auto enclosed = [&](char open, char close) { return w.front() == open && w.back() == close; };
    return enclosed('[', ']') || enclosed('(', ')') || enclosed('*', '*');
}

std::vector<DecodedWord> words_of(const harlune::Transcript & t) {
    std::vector<DecodedWord> out;
    if (!t.words.empty()) {
        for (const auto & w : t.words) {
            const std::string_view text = platform::trim_white_space(w.text);
            if (!dropped_word(text)) out.push_back({std::string(text), w.t0_ms, w.t1_ms});
        }
        return out;
    }
    for (const auto & seg : t.segments) {
        const auto tokens = split_white_space(seg.text);
        const int64_t n = static_cast<int64_t>(tokens.size());
        // At least 1 ms, so a segment with equal or reversed times never yields words that run
        // backwards.
        const int64_t span = std::max<int64_t>(seg.t1_ms - seg.t0_ms, 1);
        for (int64_t i = 0; i < n; ++i) {
            const std::string_view token = tokens[static_cast<std::size_t>(i)];
            // A dropped token still uses up its share of the time, since n counts it.
            if (dropped_word(token)) continue;
            // Multiplying before dividing makes neighbours meet exactly: three tokens over 1000 to
            // 2000 get 1000-1333, 1333-1666 and 1666-2000.
            out.push_back({std::string(token), seg.t0_ms + i * span / n, seg.t0_ms + (i + 1) * span / n});
        }
    }
    return out;
}

}  // namespace engine
