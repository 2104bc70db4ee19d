// The moss transcript: speaker tags "[S<n>]" open speaker turns and time
// markers "[<seconds>]" mark where turns start and end. The parser turns
// the decoded text into one segment and one speaker segment per turn; the
// result policy keeps speakers only when diarization was asked for and
// times only when timestamps were.
#include <cmath>

#include "arch/kit/decoded_text.h"
#include "arch/kit/sample_time.h"
#include "arch/moss/moss.h"
#include "audio_lm/whole_text.h"

namespace transcribe::moss {

namespace {

// A plain range test also works for the bytes of UTF-8 text that are negative where char is
// signed; std::isdigit is undefined for those.
bool digit(char c) { return c >= '0' && c <= '9'; }

// A speaker tag "[S<n>]" at i, 1 <= n < 2^31.
bool try_speaker(const std::string & t, size_t i, int32_t & speaker, size_t & next) {
    if (i + 2 >= t.size() || t[i] != '[' || t[i + 1] != 'S' || !digit(t[i + 2])) return false;
    int64_t v = 0;
    size_t j = i + 2;
    while (j < t.size() && digit(t[j])) {
        v = v * 10 + (t[j] - '0');
        // Checking after each digit keeps v far below the int64 limit however long the digit run
        // is. "[S2147483647]" passes, "[S2147483648]" does not.
        if (v >= 2147483648LL) return false;
        ++j;
    }
    if (j >= t.size() || t[j] != ']' || v < 1) return false;
    speaker = static_cast<int32_t>(v);
    next = j + 1;
    return true;
}

}  // namespace

// Reads a time marker "[<seconds>]" or "[<seconds>.<fraction>]" at i into milliseconds. ms and
// next are written only on success, so a failed try leaves the caller's values alone. A result is
// never negative, which leaves -1 free to mean "unknown" in the parser.
bool try_time(const std::string & t, size_t i, int64_t & ms, size_t & next) {
    if (i + 1 >= t.size() || t[i] != '[' || !digit(t[i + 1])) return false;
    int64_t seconds = 0;
    size_t j = i + 1;
    while (j < t.size() && digit(t[j])) {
        // At this bound the next step gives at most 9223372036854775799, still inside int64.
        if (seconds > 922337203685477579LL) return false;
        seconds = seconds * 10 + (t[j] - '0');
        ++j;
    }
    if (j >= t.size()) return false;
    int64_t frac = 0, extra = 0;
    if (t[j] == '.') {
        if (j + 1 >= t.size() || !digit(t[j + 1])) return false;
        ++j;
        int n = 0;
        while (j < t.size() && digit(t[j])) {
            // Three digits make the milliseconds, the fourth rounds and later ones are skipped:
            // "1.2345" gives frac 234 and extra 1, so 1235 ms.
            if (n < 3) {
                frac = frac * 10 + (t[j] - '0');
            } else if (n == 3 && t[j] >= '5') {
                extra = 1;
            }
            ++n;
            ++j;
        }
        // Short fractions are scaled up: "0.4" has n = 1, and frac goes from 4 to 400.
        for (int k = n; k < 3; ++k) frac *= 10;
    }
    if (j >= t.size() || t[j] != ']') return false;
    // The limit is one below the int64 maximum, which leaves room for the rounding millisecond in
    // extra.
    if (seconds > (9223372036854775806LL - frac) / 1000) return false;
    ms = seconds * 1000 + frac + extra;
    next = j + 1;
    return true;
}

// Scans once for markers and collects turns, then fills in missing times, then writes the outputs.
// Returns false, with the outputs untouched, when no speaker tag was found, so that the caller can
// fall back to plain text.
bool parse_diarized_transcript(const std::string & text, int64_t duration_ms,
                               std::vector<transcribe_session::SegmentEntry> & segments,
                               std::vector<SpeakerSegmentEntry> & speakers, std::string & full_text) {
    std::vector<Turn> turns;
    std::string preamble;
    Turn cur;
    bool open = false;
    // Text before the first turn, or after a closed one, goes to the preamble.
    auto buffer = [&]() -> std::string & { return open ? cur.text : preamble; };
    auto close = [&](int64_t end) {
        if (!open) return;
        cur.end = end;
        turns.push_back(cur);
        open = false;
    };
    auto start = [&](int64_t at, int32_t speaker) {
        cur = Turn{};
        cur.start = at;
        cur.speaker = speaker;
        open = true;
    };
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '[') {
            buffer() += text[i++];
            continue;
        }
        int64_t t1 = 0, t2 = 0;
        size_t j = 0, k = 0, after = 0;
        int32_t n = 0;
        if (try_time(text, i, t1, j)) {
            if (try_speaker(text, j, n, after)) {
                close(t1);
                start(t1, n);
                i = after;
            } else if (try_time(text, j, t2, k) && try_speaker(text, k, n, after)) {
                if (open) {
                    close(t1);
                    start(t2, n);
                    i = after;
                } else {
                    // With no turn to close, the first time is kept as text; the next pass sees
                    // the second time directly before the tag and opens the turn there.
                    preamble += text.substr(i, j - i);
                    i = j;
                }
            } else if (j == text.size() && open) {
                // A lone time closes the turn only where the text ends; anywhere else it stays in
                // the text.
                close(t1);
                i = j;
            } else {
                buffer() += text.substr(i, j - i);
                i = j;
            }
        } else if (try_speaker(text, i, n, after)) {
            // A tag without a time leaves both the old end and the new start unknown, to be
            // settled below.
            close(-1);
            start(-1, n);
            i = after;
        } else {
            buffer() += text[i++];
        }
    }
    close(-1);
    if (turns.empty()) return false;

    if (turns[0].start < 0) turns[0].start = 0;
    // Going forward means that the previous start is already known. For "[1.00][S1]a[S2]b" turn 2
    // has no start and turn 1 no end, so turn 2 starts at 1000 ms and turn 1 then ends there too.
    for (size_t t = 1; t < turns.size(); ++t) {
        if (turns[t].start != -1) continue;
        const Turn & p = turns[t - 1];
        turns[t].start = std::max<int64_t>(p.end != -1 ? p.end : p.start, 0);
    }
    // Needs the starts settled above, since an unknown end becomes the next turn's start, or the
    // audio's duration for the last turn. The clamp keeps a start past that end from giving a
    // negative length.
    for (size_t t = turns.size(); t-- > 0;) {
        Turn & u = turns[t];
        if (u.end == -1) u.end = t + 1 < turns.size() ? turns[t + 1].start : duration_ms;
        if (u.end < u.start) u.end = u.start;
    }

    segments.clear();
    speakers.clear();
    full_text.clear();
    const std::string pre = kit::trim_blanks(preamble);
    if (!pre.empty()) {
        transcribe_session::SegmentEntry seg;
        seg.text = pre;
        seg.t0_ms = 0;
        // The preamble spans from 0 to the first turn, whose start is no longer -1 here.
        seg.t1_ms = turns[0].start;
        segments.push_back(seg);
        full_text = pre;
    }
    for (const Turn & u : turns) {
        const std::string txt = kit::trim_blanks(u.text);
        if (!txt.empty()) {
            if (!full_text.empty()) full_text += ' ';
            full_text += txt;
        }
        // A turn without text still gets its segment and its speaker segment, so the two lists
        // differ at most by the leading preamble segment.
        transcribe_session::SegmentEntry seg;
        seg.text = txt;
        seg.t0_ms = u.start;
        seg.t1_ms = u.end;
        seg.speaker = u.speaker;
        segments.push_back(seg);
        SpeakerSegmentEntry sp;
        sp.t0_ms = u.start;
        sp.t1_ms = u.end;
        sp.speaker = u.speaker;
        // The markers carry no confidence, and NAN says so where a number would look like a score.
        sp.confidence = NAN;
        speakers.push_back(sp);
    }
    return true;
}

// Null params count as neither diarization nor timestamps. With diarization but no timestamps the
// speaker entries stay, with both times 0.
void apply_result_policy(const transcribe_run_params * params, std::vector<transcribe_session::SegmentEntry> & segments,
                         std::vector<SpeakerSegmentEntry> & speakers) {
    const bool diarize = params && params->diarize == TRANSCRIBE_TOGGLE_ON;
    const bool times = params && params->timestamps != TRANSCRIBE_TIMESTAMPS_NONE;
    if (!diarize) {
        speakers.clear();
        // Tags start at 1, so 0 cannot be mistaken for a parsed speaker.
        for (auto & s : segments) s.speaker = 0;
    }
    if (!times) {
        for (auto & s : segments) s.t0_ms = s.t1_ms = 0;
        for (auto & s : speakers) s.t0_ms = s.t1_ms = 0;
    }
}

int32_t returned_timestamp_kind(const transcribe_run_params * params) {
    // Times exist per turn only, so any request other than none is reported as segment times.
    return !params || params->timestamps == TRANSCRIBE_TIMESTAMPS_NONE ? TRANSCRIBE_TIMESTAMPS_NONE
                                                                       : TRANSCRIBE_TIMESTAMPS_SEGMENT;
}

namespace {

// The parsed (or plain) transcript into the result fields of a session or
// of a result set.
template <class R>
void fill(R & r, const transcribe_run_params * params, const std::string & text, int64_t duration_ms) {
    // Kept before parsing, so the markers stay readable here even when full_text has lost them.
    r.raw_text = text;
    if (parse_diarized_transcript(text, duration_ms, r.segments, r.speaker_segments, r.full_text)) {
        apply_result_policy(params, r.segments, r.speaker_segments);
        r.timestamp_kind = returned_timestamp_kind(params);
        return;
    }
    audio_lm::add_whole_text(r, text, duration_ms);
}

}  // namespace

void install_transcript(transcribe_session & s, const transcribe_run_params * params, const std::string & text,
                        int64_t duration_ms) {
    fill(s, params, text, duration_ms);
    s.has_result = true;
}

transcribe_session::ResultSet finalize_utterance(const MossModel & m, const transcribe_run_params * params,
                                                 std::vector<int32_t> ids, int32_t n_samples) {
    transcribe_session::ResultSet r;
    // The end token is no part of the transcript. A decode that stopped for another reason lacks
    // it, and ids may be empty, hence both checks.
    if (!ids.empty() && ids.back() == m.hp.eos_token_id) ids.pop_back();
    const std::string text = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    const int64_t duration = kit::samples_ms(n_samples, m.hp.sample_rate);
    fill(r, params, text, duration);
    r.has_result = true;
    r.status = TRANSCRIBE_STATUS_OK;
    return r;
}

}  // namespace transcribe::moss
