// Host side of a sensevoice run: the query rows chosen from the run
// parameters, and the greedy CTC decoding with language-tag detection.
#include <cmath>
#include <cstring>

#include "arch/sensevoice/sensevoice.h"
#include "arch/kit/decoded_text.h"
#include "core/stage_clock.h"
#include "runtime/ctc_greedy.h"

namespace transcribe::sensevoice {

namespace {

using stage_clock::now_us;

bool is_auto(const char * language) { return !language || !*language || std::strcmp(language, "auto") == 0; }

// The language of a tag piece "<|xx|>" when it names one the model detects.
std::string language_of_tag(const std::string & piece) {
    // Four characters are the two marks, so five is the shortest tag with a name inside. The
    // length test comes first because size() - 2 would wrap round on a shorter piece. For
    // "<|yue|>" (7 characters) the substring starts at 2, takes 3 and gives "yue".
    if (piece.size() < 5 || piece.compare(0, 2, "<|") != 0 || piece.compare(piece.size() - 2, 2, "|>") != 0) {
        return {};
    }
    const std::string inner = piece.substr(2, piece.size() - 4);
    for (const char * code : {"zh", "en", "yue", "ja", "ko"}) {
        if (inner == code) return inner;
    }
    return {};
}

}  // namespace

// The comparison is exact and case-sensitive, so "EN" or "en-US" falls through to lang_auto just
// as an unknown code does.
int32_t resolve_lid_idx(const SenseVoiceHParams & hp, const char * language) {
    if (is_auto(language)) return hp.lang_auto;
    const struct {
        const char * code;
        int32_t row;
    } rows[] = {{"zh", hp.lang_zh}, {"en", hp.lang_en}, {"yue", hp.lang_yue},
                {"ja", hp.lang_ja}, {"ko", hp.lang_ko}, {"nospeech", hp.lang_nospeech}};
    for (const auto & r : rows) {
        if (std::strcmp(language, r.code) == 0) return r.row;
    }
    return hp.lang_auto;
}

int32_t resolve_textnorm_idx(const SenseVoiceHParams & hp, const transcribe_run_params * params) {
    // Null params and any toggle value other than OFF select withitn.
    return params && params->itn == TRANSCRIBE_TOGGLE_OFF ? hp.woitn : hp.withitn;
}

void decode_and_populate(SenseVoiceSession & s, const SenseVoiceModel & m, const transcribe_run_params * params,
                         const float * log_probs, int32_t frames, int32_t vocab, const char * language,
                         int32_t n_samples) {
    const int64_t t0 = now_us();
    const Tokenizer & tok = m.tok;

    // 1. Greedy CTC, blank 0.
    std::vector<ctc::CtcToken> collapsed;
    ctc::greedy_collapse(log_probs, frames, vocab, 0, collapsed);
    s.token_ids.clear();
    for (const ctc::CtcToken & t : collapsed) s.token_ids.push_back(t.id);
    const std::vector<int32_t> & ids = s.token_ids;

    // 2.
    if (ids.empty()) {
        // When the collapse leaves no token, only token_ids and decode_us have been written;
        // ids[0] below relies on this return.
        s.decode_us = now_us() - t0;
        return;
    }

    // 3. The leading tag names the language when the caller asked for none.
    if (is_auto(language) && tok.is_control(ids[0])) {
        // A leading control token that is not one of the five language tags sets the language to
        // an empty string.
        s.language = language_of_tag(kit::strip_leading_space(tok.decode(ids.data(), 1)));
    }

    // 4.
    s.tokens.clear();
    s.tokens.reserve(ids.size());
    for (int32_t id : ids) {
        transcribe_session::TokenEntry e;
        e.id = id;
        e.text = tok.decode(&id, 1);
        // The collapse result is used for its ids alone, so every entry gets probability 0 and
        // word index -1.
        e.p = 0.0f;
        e.word = -1;
        s.tokens.push_back(std::move(e));
    }

    // 5, 6.
    const bool keep_special = params && params->keep_special_tokens;
    // The filter affects full_text only; raw_text and the token list keep the control tokens.
    std::vector<int32_t> kept;
    kept.reserve(ids.size());
    for (int32_t id : ids) {
        if (keep_special || !tok.is_control(id)) kept.push_back(id);
    }
    s.full_text = kit::strip_leading_space(tok.decode(kept.data(), static_cast<int32_t>(kept.size())));
    s.raw_text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));

    // 7.
    transcribe_session::SegmentEntry seg;
    seg.text = s.full_text;
    seg.t0_ms = 0;
    // Rounded to the nearest millisecond: 24008 samples at 16000 Hz are 1500.5 ms and give 1501. A
    // rate of 0 gives 0 instead of a division by zero.
    seg.t1_ms = m.hp.sample_rate > 0
                    ? std::llround(static_cast<double>(n_samples) * 1000.0 / static_cast<double>(m.hp.sample_rate))
                    : 0;
    seg.first_token = 0;
    // Counts all tokens, control tokens included, so it can exceed what seg.text shows.
    seg.n_tokens = static_cast<int32_t>(s.tokens.size());
    s.segments.assign(1, seg);

    // 8.
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
    s.decode_us = now_us() - t0;
}

}  // namespace transcribe::sensevoice
