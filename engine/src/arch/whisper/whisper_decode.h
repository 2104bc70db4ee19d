// Pieces the single run and the batch run share: the token ids a run works
// with, one pick from a logits row, language detection and host timing.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "arch/whisper/whisper.h"
#include "core/stage_clock.h"

namespace transcribe::whisper {

using stage_clock::now_us;

using kit::k_mib;

// The ids of the model that decoding needs.
struct TokenIds {
    int32_t vocab = 0;
    int32_t eot = 0;
    int32_t sot = 0;
    int32_t no_timestamps = 0;
    int32_t ts_begin = 0;

    static TokenIds of(const WhisperModel & m) {
        TokenIds t;
        t.vocab = m.hp.decoder.vocab_size;
        t.eot = end_of_text_id(m);
        t.sot = m.hp.decoder_start_token_id;
        t.no_timestamps = m.hp.no_timestamps_token_id;
        t.ts_begin = m.hp.no_timestamps_token_id + 1;
        return t;
    }
    bool is_timestamp(int32_t id) const { return id >= ts_begin && id < vocab; }
    // A token of the result text.
    bool is_text(int32_t id) const { return id >= 0 && id <= 50256 && !is_timestamp(id); }
};

// Host work of one pick, split as the perf summary shows it.
struct PickTimes {
    int64_t suppress = 0, ts = 0, sample = 0, logprob = 0;
};

// One token from a logits row: the suppress lists (the begin list only for
// the first token), the timestamp rules over `tokens`, then the greedy pick
// at temperature <= 0 or a sample above. `logprob` receives its score.
int32_t pick_token(std::vector<float> & row, const WhisperModel & m, const TokenIds & ids,
                   const std::vector<int32_t> & tokens, bool first, bool timestamps, int32_t max_initial,
                   float temperature, std::mt19937 & gen, std::vector<double> * scratch, float & logprob,
                   PickTimes * times);

// Detects the language from one window's encoder output (host copy, d x
// T_enc): the decoder over the start-of-transcript token alone, then the
// language token with the greatest raw logit. Statuses 7, 4 and 8 for
// context or allocation, graph and compute failures (none logged).
transcribe_status detect_language(WhisperSession & s, const WhisperModel & m, const std::vector<float> & enc_host,
                                  int32_t T_enc, int32_t & token, std::string & code);

// Reads the host copy of the session's encoder output.
void copy_encoder_output(const WhisperSession & s, std::vector<float> & out);

}  // namespace transcribe::whisper
