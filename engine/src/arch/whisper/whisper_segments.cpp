// Cutting one window's tokens into timed segments at the timestamp tokens,
// and the number of mel frames by which the seek moves on.
#include <algorithm>

#include "arch/whisper/whisper.h"

namespace transcribe::whisper {

namespace {

// Text of tokens [a, b): ids above 50256 (negative ones included) and
// timestamps left out.
std::string slice_text(const Tokenizer & tok, const std::vector<int32_t> & tokens, size_t a, size_t b) {
    std::vector<int32_t> ids;
    for (size_t i = a; i < b; ++i) {
        if (static_cast<uint32_t>(tokens[i]) <= 50256u) ids.push_back(tokens[i]);
    }
    if (ids.empty()) return {};
    return trim_blanks(tok.decode(ids.data(), static_cast<int32_t>(ids.size())));
}

}  // namespace

// The slices lie between adjacent timestamp pairs and take their times from the timestamps at
// their ends. seek_advance starts as the whole window and is replaced only when a pair exists and
// the tokens do not end in a lone timestamp.
WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t> & tokens, const Tokenizer & tok,
                                              int64_t window_start_ms, int32_t copied_frames, bool timestamps,
                                              int32_t ts_begin, int64_t vocab) {
    WhisperSegmentResult r;
    r.seek_advance = copied_frames;
    const size_t n = tokens.size();
    auto is_ts = [&](size_t i) { return tokens[i] >= ts_begin && tokens[i] < vocab; };
    auto add_segment = [&](int64_t t0, int64_t t1, std::string text) {
        if (text.empty()) return;
        transcribe_session::SegmentEntry seg;
        seg.text = std::move(text);
        seg.t0_ms = t0;
        seg.t1_ms = t1;
        r.segments.push_back(std::move(seg));
    };

    std::vector<size_t> cuts;
    for (size_t i = 0; i + 1 < n; ++i) {
        // The cut falls inside the pair, so its first timestamp closes one slice and its second
        // opens the next. With offsets from ts_begin, 0 a 50 50 b 100 100 gives cuts 3 and 6.
        if (is_ts(i) && is_ts(i + 1)) cuts.push_back(i + 1);
    }
    const bool single_ending = n >= 2 && !is_ts(n - 2) && is_ts(n - 1);

    if (cuts.empty()) {
        if (n == 0) return r;
        // One timestamp step is 20 ms or two mel frames, so 3000 frames give 1500 steps, or 30000
        // ms.
        int64_t end = copied_frames / 2;
        for (size_t i = n; i-- > 0;) {
            // A zero timestamp is passed over because it would give the segment no length.
            if (is_ts(i) && tokens[i] != ts_begin) {
                end = tokens[i] - ts_begin;
                break;
            }
        }
        if (timestamps) add_segment(window_start_ms, window_start_ms + end * 20, slice_text(tok, tokens, 0, n));
        r.segment_tokens.push_back(tokens);
        return r;
    }

    if (single_ending) {
        cuts.push_back(n);
    } else {
        cuts.back() += 1;  // the last slice keeps the second timestamp of its pair
    }
    size_t a = 0;
    for (size_t c = 0; c < cuts.size(); ++c) {
        const size_t b = cuts[c];
        const bool last = c + 1 == cuts.size();
        const size_t start = a;
        a = b;
        if (b < start + 1) continue;
        // The last cut was moved past its pair, so the closing timestamp is the last but one
        // token: in the example b is 7 and e is 5.
        const size_t e = (last && !single_ending) ? b - 2 : b - 1;
        // A slice without a timestamp at both ends is dropped, yet the next one still starts at b.
        if (e < start || e >= n || !is_ts(start) || !is_ts(e)) continue;
        if (timestamps) {
            const int64_t t0 = window_start_ms + static_cast<int64_t>(tokens[start] - ts_begin) * 20;
            const int64_t t1 =
                tokens[e] < tokens[start] ? t0 : window_start_ms + static_cast<int64_t>(tokens[e] - ts_begin) * 20;
            add_segment(t0, t1, slice_text(tok, tokens, start, b));
        }
        // Tokens are kept even when the text is empty or timestamps are off, so segment_tokens and
        // segments need not match by index.
        r.segment_tokens.emplace_back(tokens.begin() + static_cast<std::ptrdiff_t>(start),
                                      tokens.begin() + static_cast<std::ptrdiff_t>(b));
    }
    if (!single_ending) {
        const size_t last_cut = cuts.back();
        // The seek resumes at the last closed time, so text after that pair is left to the next
        // window: offset 100 gives 200 frames.
        if (last_cut >= 2 && is_ts(last_cut - 2)) r.seek_advance = (tokens[last_cut - 2] - ts_begin) * 2;
    }
    return r;
}

// Both ends are clamped, so a segment wholly past audio_ms stays in the list with zero length.
void whisper_hold_segments_to(WhisperSegmentResult & r, int64_t audio_ms) {
    for (auto & e : r.segments) {
        e.t0_ms = std::min(e.t0_ms, audio_ms);
        e.t1_ms = std::min(e.t1_ms, audio_ms);
    }
}

}  // namespace transcribe::whisper
