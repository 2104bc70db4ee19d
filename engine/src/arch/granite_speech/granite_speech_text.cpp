// What the Granite decoder writes besides words: "[T:cs]" tags after each
// word (its end time in centiseconds within a 10-second window) and
// "[Speaker n]:" markers before speaker turns; and the result built from the
// decoded text of one utterance.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "arch/granite_speech/granite_speech.h"
#include "arch/kit/decoded_text.h"
#include "audio_lm/whole_text.h"

namespace transcribe::granite {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// A plain range check instead of std::isdigit, so a UTF-8 byte that is negative as a char is
// simply no digit and the locale plays no part.
bool digit(char c) { return c >= '0' && c <= '9'; }


// A complete "[T:" digits "]" tag (blanks allowed around the digits) at `at`:
// its value and the index after the "]"; false otherwise. Values past the
// range of a 64-bit integer are clamped rather than wrapped.
bool read_time_tag(const std::string & s, size_t at, int64_t & value, size_t & next) {
    // A tail shorter than three characters compares unequal here. An index past the end of s would
    // make compare throw, so callers pass one inside the text.
    if (s.compare(at, 3, "[T:") != 0) return false;
    size_t i = at + 3;
    while (i < s.size() && blank(s[i])) ++i;
    if (i >= s.size() || !digit(s[i])) return false;
    int64_t v = 0;
    // The cap leaves headroom twice: v * 10 plus a digit cannot overflow in the loop below, and
    // the caller can still turn the value into milliseconds by multiplying by 10.
    const int64_t cap = std::numeric_limits<int64_t>::max() / 1000;
    while (i < s.size() && digit(s[i])) {
        v = std::min(cap, v * 10 + (s[i] - '0'));
        ++i;
    }
    while (i < s.size() && blank(s[i])) ++i;
    if (i >= s.size() || s[i] != ']') return false;
    // Written only once the whole tag has matched, so a false return leaves both outputs as they
    // were.
    value = v;
    next = i + 1;
    return true;
}

// A complete "[Speaker " n "]" marker (n in 1 .. 2^31 - 1) at `at`, with its
// optional ":" and one optional blank: the speaker and the index after it.
bool read_speaker_marker(const std::string & s, size_t at, int32_t & speaker, size_t & next) {
    static const std::string head = "[Speaker ";
    if (s.compare(at, head.size(), head) != 0) return false;
    size_t i = at + head.size();
    int64_t v = 0;
    const size_t first = i;
    while (i < s.size() && digit(s[i])) {
        v = v * 10 + (s[i] - '0');
        // Checked after each digit, so v is at most 2^31 - 1 before the next multiplication,
        // however many digits follow.
        if (v > std::numeric_limits<int32_t>::max()) return false;
        ++i;
    }
    // Zero is refused because split_speaker_turns uses speaker 0 for text that no marker precedes.
    if (i == first || v < 1 || i >= s.size() || s[i] != ']') return false;
    ++i;
    if (i < s.size() && s[i] == ':') ++i;
    if (i < s.size() && s[i] == ' ') ++i;
    speaker = static_cast<int32_t>(v);
    next = i;
    return true;
}

// Tries word times, then speaker turns, then the text as one whole; the first that yields
// something sets the result. Target needs the same field names in both instantiations.
template <class Target>
void finalize(const GraniteModel & m, const transcribe_run_params * params, const std::string & text,
              int64_t duration, Target & t) {
    t.raw_text = text;
    const bool word_task = params && m.caps.max_timestamps == TRANSCRIBE_TIMESTAMPS_WORD &&
                           params->task == TRANSCRIBE_TASK_TRANSCRIBE &&
                           params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD;
    if (word_task) {
        // The parser appends, and the check below looks at the whole list, so t.words has to be
        // empty on entry. With no words found, control falls through to the later forms.
        t.full_text = parse_granite_word_timestamps(text, duration, t.words, t.segments);
        if (!t.words.empty()) {
            t.timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
            return;
        }
    }
    if (diarize_requested(&m, params) && split_speaker_turns(text, t.segments, t.speaker_segments, t.full_text)) {
        t.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
        return;
    }
    audio_lm::add_whole_text(t, text, duration);
}

}  // namespace

// Text gathered since the last tag becomes one entry, from the previous tag's end to this one's:
// "hello [T:45] world [T:82]" gives hello 0 to 450 ms and world 450 to 820 ms.
std::string parse_granite_word_timestamps(const std::string & text, int64_t duration_ms,
                                          std::vector<transcribe_session::WordEntry> & words,
                                          std::vector<transcribe_session::SegmentEntry> & segments) {
    const size_t first_word = words.size();
    std::string buf;
    int64_t prev_end = 0, prev_value = -1, wraps = 0;
    auto add_word = [&](int64_t end) {
        const std::string w = kit::trim_blanks(buf);
        // A lone "_" is dropped, but its tag still moves prev_end, so the next word starts after
        // that stretch.
        if (!w.empty() && w != "_") {
            transcribe_session::WordEntry e;
            e.text = w;
            e.t0_ms = prev_end;
            e.t1_ms = end;
            words.push_back(e);
        }
        buf.clear();
    };
    size_t i = 0;
    while (i < text.size()) {
        int64_t v = 0;
        size_t next = 0;
        if (text[i] == '[' && read_time_tag(text, i, v, next)) {
            // Tags restart with each window, so a falling value means a new one: 950 followed by
            // 20 ends at (20 + 1000) * 10 = 10200 ms. Equal values do not count as a fall.
            if (prev_value >= 0 && v < prev_value) ++wraps;
            // A value of 1000 or more lies past its window; a later fall
            // must not put a word's end before its start.
            const int64_t end = std::max((v + 1000 * wraps) * 10, prev_end);
            add_word(end);
            // Must follow add_word, which reads prev_end as the start of the word being closed.
            prev_end = end;
            prev_value = v;
            i = next;
            continue;
        }
        // An incomplete tag such as "[T:4" lands here too and stays in the word as text.
        buf += text[i];
        ++i;
    }
    // Text after the last tag has no end time of its own and gets the clip's end. After a closing
    // tag the buffer is empty and nothing is added.
    add_word(std::max(prev_end, duration_ms));

    std::string joined;
    for (size_t k = first_word; k < words.size(); ++k) {
        if (!joined.empty()) joined += ' ';
        joined += words[k].text;
    }
    if (words.size() > first_word) {
        transcribe_session::SegmentEntry seg;
        seg.text = joined;
        seg.t0_ms = words[first_word].t0_ms;
        seg.t1_ms = words.back().t1_ms;
        seg.first_word = 0;
        seg.n_words = static_cast<int32_t>(words.size() - first_word);
        segments.push_back(seg);
    }
    return joined;
}

bool split_speaker_turns(const std::string & text, std::vector<transcribe_session::SegmentEntry> & segments,
                         std::vector<SpeakerSegmentEntry> & speakers, std::string & full_text) {
    struct Turn {
        int32_t speaker;
        std::string text;
    };
    // The first turn, speaker 0, collects whatever comes before the first marker.
    std::vector<Turn> turns = {{0, {}}};
    bool found = false;
    size_t i = 0;
    while (i < text.size()) {
        int32_t n = 0;
        size_t next = 0;
        if (text[i] == '[' && read_speaker_marker(text, i, n, next)) {
            turns.push_back({n, {}});
            found = true;
            i = next;
            continue;
        }
        turns.back().text += text[i];
        ++i;
    }
    // Returning before the clears below keeps the caller's lists and text untouched when there is
    // no marker.
    if (!found) return false;
    segments.clear();
    speakers.clear();
    full_text.clear();
    for (const Turn & t : turns) {
        const std::string s = kit::trim_blanks(t.text);
        // Only the unmarked lead-in is dropped when empty; a marker without words still gives a
        // segment with empty text.
        if (t.speaker == 0 && s.empty()) continue;
        if (!full_text.empty() && !s.empty()) full_text += ' ';
        full_text += s;
        transcribe_session::SegmentEntry seg;
        seg.text = s;
        seg.speaker = t.speaker;
        segments.push_back(seg);
        // An unmarked lead-in gets a segment but no speaker entry, so segments can be one longer
        // than speakers. Repeated markers of one speaker are not merged.
        if (t.speaker > 0) {
            SpeakerSegmentEntry sp;
            sp.speaker = t.speaker;
            // The marker carries no confidence, and NaN says so where 0 would read as a real
            // score.
            sp.confidence = std::numeric_limits<float>::quiet_NaN();
            speakers.push_back(sp);
        }
    }
    return true;
}

void finalize_granite_result(const GraniteModel & m, const transcribe_run_params * params, const std::string & text,
                             int64_t duration_ms, transcribe_session & target) {
    finalize(m, params, text, duration_ms, target);
}

void finalize_granite_result(const GraniteModel & m, const transcribe_run_params * params, const std::string & text,
                             int64_t duration_ms, transcribe_session::ResultSet & target) {
    finalize(m, params, text, duration_ms, target);
}

}  // namespace transcribe::granite
