// Decoding one utterance's encoder output with the model's head and turning
// the token ids into the session's result: text, raw text and one token
// entry per token at 40 ms per encoder frame.
#include <algorithm>
#include <cstdio>

#include "arch/gigaam/gigaam.h"
#include "arch/kit/decoded_text.h"
#include "core/stage_clock.h"
#include "debug/transcribe_debug.h"

namespace transcribe::gigaam {

transcribe_status decode_and_populate(GigaamSession & s, const GigaamModel & m, const float * enc, int32_t T,
                                      int32_t width, int32_t batch_index, int64_t audio_ms) {
    // 1.
    const auto t0 = stage_clock::Clock::now();
    if (debug::enabled() && enc && T > 0 && width > 0) {
        char name[48];
        if (batch_index < 0) {
            std::snprintf(name, sizeof name, "dec.enc_out");
        } else {
            std::snprintf(name, sizeof name, "dec.enc_out.b%d", batch_index);
        }
        const int64_t shape[2] = {T, width};
        debug::dump_host_f32(name, enc, int64_t(T) * width, shape, 2, "decoder.enc_out");
    }
    // 2.
    std::vector<int32_t> ids, frames;
    const transcribe_status st = m.hp.head_kind == HEAD_CTC
                                     ? decode_ctc_greedy(m.host, m.hp, enc, T, ids, frames)
                                     : decode_rnnt_greedy(m.host, m.hp, enc, T, k_max_symbols, ids, frames);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // 3.
    s.decode_us = stage_clock::us_since(t0);
    // 4.
    s.raw_text = m.tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
    s.full_text = kit::strip_leading_space(s.raw_text);
    // 5.
    s.has_result = true;
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
    // 6.
    s.tokens.clear();
    s.tokens.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        transcribe_session::TokenEntry e;
        e.id = ids[i];
        e.text = m.tok.token(ids[i]);
        e.p = 0.0f;
        // The last frame may reach past the end of the audio: its token ends
        // with the audio.
        e.t1_ms = std::min(int64_t(k_ms_per_frame) * (frames[i] + 1), audio_ms);
        e.t0_ms = std::min(int64_t(k_ms_per_frame) * frames[i], e.t1_ms);
        e.segment = 0;
        e.word = -1;
        s.tokens.push_back(std::move(e));
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::gigaam
