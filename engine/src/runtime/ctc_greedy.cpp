/*
 * Turns frame-by-frame class scores into a transcript without a language model or beam.
 * greedy_collapse reduces the T x V score matrix to a token list, each with a probability and
 * frame index. build_result then decodes that list into the session, replacing its previous
 * tokens, words, segments and texts, with at most one segment over the whole audio.
 */
#include "runtime/ctc_greedy.h"

#include <cmath>

#include "text/tokenizer.h"

namespace transcribe::ctc {

namespace {

// Softmax probability of class c in a row whose maximum is row[c].
float class_probability(const float * row, int32_t V, int32_t c) {
    const float m = row[c];
    double sum = 0.0;
    // Subtracting the maximum keeps each exponent at or below 0, so large logits cannot overflow;
    // a row {2, 0} gives 1 / (1 + 0.135) = 0.88.
    for (int32_t j = 0; j < V; ++j) sum += std::exp(static_cast<double>(row[j] - m));
    if (!(sum > 0.0)) return 0.0f;
    return static_cast<float>(1.0 / sum);  // exp(l_c - m) = 1
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void greedy_collapse(const float * logits, int32_t T, int32_t V, int32_t blank_id, std::vector<CtcToken> & out) {
    out.clear();
    if (!logits || T < 1 || V < 1) return;
    int32_t prev = -1;
    for (int32_t t = 0; t < T; ++t) {
        const float * row = logits + static_cast<size_t>(t) * static_cast<size_t>(V);
        int32_t c = 0;
        for (int32_t j = 1; j < V; ++j) {
            // Strictly greater, so a tie goes to the lowest class id.
            if (row[j] > row[c]) c = j;
        }
        if (c == prev) continue;
        // Updated for blanks too, so a blank separates equal tokens: with blank 0, frames 5 5 0 5
        // give two tokens, at frames 0 and 3.
        prev = c;
        if (c == blank_id) continue;
        out.push_back({c, class_probability(row, V, c), t});
    }
}

std::string collapse_whitespace(const std::string & text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (char c : text) {
        if (is_space(c)) {
            // Written only before a later character, so leading and trailing whitespace vanish.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.push_back(c);
    }
    return out;
}

void build_result(transcribe_session & s, const Tokenizer & tokenizer, const std::vector<CtcToken> & tokens,
                  int64_t duration_ms) {
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.full_text.clear();
    s.raw_text.clear();
    s.tokens.reserve(tokens.size());
    std::vector<int32_t> ids;
    ids.reserve(tokens.size());
    for (const CtcToken & t : tokens) {
        transcribe_session::TokenEntry e;
        e.id = t.id;
        e.text = tokenizer.decode(&t.id, 1);
        e.p = t.probability;
        e.t0_ms = 0;
        e.t1_ms = 0;
        e.segment = 0;
        e.word = -1;
        s.tokens.push_back(std::move(e));
        ids.push_back(t.id);
    }
    // Set before the empty return: no tokens still counts as a result, with empty text and no
    // segment.
    s.has_result = true;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    if (tokens.empty()) return;

    s.raw_text = tokenizer.decode(ids.data(), static_cast<int32_t>(ids.size()));
    s.full_text = collapse_whitespace(s.raw_text);
    transcribe_session::SegmentEntry seg;
    seg.text = s.full_text;
    seg.t0_ms = 0;
    seg.t1_ms = duration_ms > 0 ? duration_ms : 0;
    seg.first_word = 0;
    seg.n_words = 0;
    seg.first_token = 0;
    seg.n_tokens = static_cast<int32_t>(s.tokens.size());
    seg.speaker = 0;
    s.segments.push_back(std::move(seg));
}

}  // namespace transcribe::ctc
