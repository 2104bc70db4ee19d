// The moss prompt: the file's prefix ids, the audio span (placeholders with
// a decimal time marker after every marker interval of audio), and the
// file's suffix ids, or the hotword suffix that puts the vocabulary terms
// into the file's instruction.
#include <algorithm>
#include <string>

#include "arch/moss/moss.h"
#include "text/prompting.h"

namespace transcribe::moss {

// Writes the placeholders and marker digits into span, and the index of each placeholder into
// positions. Digits get no position, because they keep their own embeddings. The indices count
// from the start of the span; build_prompt_tokens shifts them.
void build_audio_span(const MossHParams & hp, int32_t T_enc, std::vector<int32_t> & span,
                      std::vector<int32_t> & positions) {
    span.clear();
    positions.clear();
    if (T_enc <= 0) return;
    auto place = [&](int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            // The position is taken before the push, so it is the index of the id about to be
            // added.
            positions.push_back(static_cast<int32_t>(span.size()));
            span.push_back(hp.audio_token_id);
        }
    };
    const int32_t a = hp.time_marker_every_seconds;
    const float r = hp.audio_tokens_per_second;
    // Placeholders per marker interval, rounded down: 12.5 tokens per second and 5 seconds give
    // 62, not 62.5.
    const int32_t tpm = static_cast<int32_t>(r * static_cast<float>(a));
    // Without usable markers the span is placeholders alone. An interval of zero would also make
    // the loop below endless.
    if (!hp.enable_time_marker || a <= 0 || tpm < 1) {
        place(T_enc);
        return;
    }
    const int64_t secs = static_cast<int64_t>(static_cast<float>(T_enc) / r);
    int64_t emitted = 0;
    // With 375 tokens, 12.5 per second and a marker every 5 seconds, secs is 30 and markers follow
    // placeholders 62, 124, 186, 248, 310 and 372. The marker for 10 seconds is two ids, one for
    // each digit.
    for (int64_t c = a; c <= secs; c += a) {
        const int64_t target = (c / a) * tpm;
        if (target > emitted) {
            place(static_cast<int32_t>(target - emitted));
            emitted = target;
        }
        for (char ch : std::to_string(c)) span.push_back(hp.digit_tokens[static_cast<size_t>(ch - '0')]);
    }
    // Places what is left after the last marker, 3 in the example of 375, so that the placeholders
    // add up to T_enc. run() checks that total.
    if (emitted <= T_enc) place(static_cast<int32_t>(T_enc - emitted));
}

void build_prompt_tokens(const MossHParams & hp, int32_t T_enc, std::vector<int32_t> & prompt,
                         std::vector<int32_t> & positions, const std::vector<int32_t> * suffix) {
    std::vector<int32_t> span;
    build_audio_span(hp, T_enc, span, positions);
    const int32_t shift = static_cast<int32_t>(hp.prompt_prefix_tokens.size());
    // Makes the indices relative to the whole prompt: after a prefix of 10 ids, the first
    // placeholder moves from 0 to 10.
    for (int32_t & p : positions) p += shift;
    const std::vector<int32_t> & tail = suffix ? *suffix : hp.prompt_suffix_tokens;
    prompt = hp.prompt_prefix_tokens;
    prompt.insert(prompt.end(), span.begin(), span.end());
    prompt.insert(prompt.end(), tail.begin(), tail.end());
}

// Starts with the file's own suffix and replaces it only when at least one term fits the budget.
// With no terms, or none that fit, the run goes on with the standard prompt.
transcribe_status moss_prompt_suffix(const MossModel & m, const transcribe_run_params * params, int32_t budget,
                                     std::vector<int32_t> & suffix, uint64_t & term_tokens) {
    const MossHParams & hp = m.hp;
    suffix = hp.prompt_suffix_tokens;
    term_tokens = 0;
    const std::vector<std::string> terms = prompting::terms(params);
    if (terms.empty()) return TRANSCRIBE_STATUS_OK;
    // A Chinese instruction gets a Chinese header.
    const std::string & ins = hp.prompt_instruction;
    bool cjk = false;
    // In UTF-8 the lead bytes E4 to E9 start the three-byte characters U+4000 to U+9FFF.
    // Continuation bytes lie between 80 and BF, so stepping byte by byte cannot mistake one for a
    // lead byte.
    for (size_t i = 0; ins.size() >= 3 && i + 3 <= ins.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(ins[i]);
        if (c >= 0xE4 && c <= 0xE9) cjk = true;
    }
    prompting::TermsFormat format;
    format.prefix = cjk ? "热词提示：" : " Hotwords: ";  // "hotword hint: "
    format.separator = ", ";
    prompting::FittedPrompt fit;
    transcribe_status st = prompting::fit_terms_and_context(m.tok, terms, format, std::string(), budget, "moss run", fit);
    if (st) return st;
    term_tokens = fit.term_ids.size() + fit.context_ids.size();
    if (fit.n_terms == 0) return TRANSCRIBE_STATUS_OK;
    std::vector<int32_t> ids;
    // Instruction and terms are encoded as one string, so the tokenizer sees the text across the
    // join. This relies on the check in moss_supports_hotwords.
    if ((st = m.tok.encode(ins + fit.terms_text, ids))) return st;
    suffix = hp.prompt_instruction_head_tokens;
    suffix.insert(suffix.end(), ids.begin(), ids.end());
    suffix.insert(suffix.end(), hp.prompt_instruction_tail_tokens.begin(), hp.prompt_instruction_tail_tokens.end());
    return TRANSCRIBE_STATUS_OK;
}

// Allows two tokens per audio token, at least 128, plus 128 spare, limited by the room left in the
// context. 375 audio tokens want 878; with room for 500 the result is 500, and a prompt longer
// than the context gives 0 rather than a negative count.
int32_t max_new_tokens(int32_t T_enc, int32_t n_ctx, int32_t T_prompt) {
    const int64_t want = std::max<int64_t>(2 * static_cast<int64_t>(T_enc), 128) + 128;
    return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(want, static_cast<int64_t>(n_ctx) - T_prompt)));
}

}  // namespace transcribe::moss
