// Greedy CTC decoding of medasr logits on the host and the session result
// built from it: token entries with their frame times, the decoded text and
// the text without its leading space.
#include "arch/medasr/medasr.h"

namespace transcribe::medasr {

void decode_ctc_greedy(const float * logits, int32_t T, int32_t V, int32_t blank_id, std::vector<int32_t> & ids,
                       std::vector<int32_t> & frames) {
    ids.clear();
    frames.clear();
    if (!logits) return;
    int32_t prev = -1;
    for (int32_t t = 0; t < T; ++t) {
        // 1. First maximum wins.
        const float * row = logits + static_cast<size_t>(t) * static_cast<size_t>(V);
        int32_t c = 0;
        for (int32_t j = 1; j < V; ++j) {
            if (row[j] > row[c]) c = j;
        }
        // 2. A blank lets the same class be emitted again after it.
        if (c == blank_id) {
            prev = -1;
            continue;
        }
        // 3.
        if (c == prev) continue;
        // 4. Classes 1 to 3 are never text, but still suppress their repeats.
        prev = c;
        if (c >= 1 && c <= 3) continue;
        ids.push_back(c);
        frames.push_back(t);
    }
}

void fill_result(transcribe_session & s, const MedAsrModel & m, const std::vector<int32_t> & ids,
                 const std::vector<int32_t> & frames) {
    s.raw_text = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    s.full_text = strip_leading_space(s.raw_text);
    s.has_result = true;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    // Token times follow the model's encoder frame length (40 ms for a
    // 10 ms hop and two stride-2 convolutions).
    int64_t ms = medasr_ms_per_encoder_frame(m.hp);
    if (ms < 1) ms = k_token_ms;
    s.tokens.clear();
    for (size_t i = 0; i < ids.size(); ++i) {
        transcribe_session::TokenEntry e;
        e.id = ids[i];
        e.text = m.tok.token(ids[i]);
        e.p = 0.0f;
        e.t0_ms = ms * frames[i];
        e.t1_ms = ms * frames[i] + ms;
        s.tokens.push_back(std::move(e));
    }
}

}  // namespace transcribe::medasr
