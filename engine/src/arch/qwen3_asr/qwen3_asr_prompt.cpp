// The qwen3_asr chat prompt: language hint, system context from vocabulary
// terms and the context prompt, the token layout around the audio span, and
// the transcript and language read back from the decoded text.
#include <cstring>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "core/log.h"
#include "text/prompting.h"

namespace transcribe::qwen3_asr {

// Read in both directions: encode_language_prefix goes from code to name, extract_transcript from
// name to code. The names must match the model's own spelling exactly. The size is fixed at 30,
// and a shorter list would leave null codes for strcmp to read, so change the two together.
const LanguageName k_qwen3_asr_language_names[30] = {
    {"zh", "Chinese"},   {"en", "English"},    {"yue", "Cantonese"}, {"ar", "Arabic"},   {"de", "German"},
    {"fr", "French"},    {"es", "Spanish"},    {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},    {"ru", "Russian"},    {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"},   {"hi", "Hindi"},      {"ms", "Malay"},      {"nl", "Dutch"},    {"sv", "Swedish"},
    {"da", "Danish"},    {"fi", "Finnish"},    {"pl", "Polish"},     {"cs", "Czech"},    {"fil", "Filipino"},
    {"fa", "Persian"},   {"el", "Greek"},      {"ro", "Romanian"},   {"hu", "Hungarian"}, {"mk", "Macedonian"},
};

namespace {

constexpr const char * kAsrText = "<asr_text>";

}  // namespace

// Builds the start of the answer for the model: "de" becomes the tokens of "language German"
// followed by the <asr_text> marker, so that decoding goes on directly with the transcript.
transcribe_status encode_language_prefix(const Tokenizer & tok, const char * language, std::vector<int32_t> & out) {
    out.clear();
    if (!language || !*language) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const char * name = nullptr;
    // The match is exact and case-sensitive, so "DE" or "de-DE" finds nothing. Codes are unique in
    // the table, so running on after a match changes nothing.
    for (const LanguageName & l : k_qwen3_asr_language_names) {
        if (std::strcmp(l.code, language) == 0) name = l.name;
    }
    if (!name) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", language);
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (!tok.has_encoder()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The marker is looked up as one vocabulary entry and appended by id, so the hint is sure to
    // end in that single token.
    const int32_t marker = tok.find(kAsrText);
    if (marker < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const transcribe_status st = tok.encode(std::string("language ") + name, out);
    if (st) return st;
    out.push_back(marker);
    return TRANSCRIBE_STATUS_OK;
}

// Terms come first, then the context prompt, fitted together into at most budget tokens. Null
// params or nothing to say give an empty result, which is not an error.
transcribe_status encode_system_context(const Tokenizer & tok, const transcribe_run_params * params, int32_t budget,
                                        std::vector<int32_t> & out) {
    out.clear();
    if (!params) return TRANSCRIBE_STATUS_OK;
    const std::vector<std::string> terms = prompting::terms(params);
    std::string context = params->prompt ? params->prompt : "";
    // The joining space belongs to the context and is added only if there are terms before it:
    // "alpha", "beta" and "meeting" read "alpha beta meeting", while a prompt alone gets no
    // leading space.
    if (!terms.empty() && !context.empty()) context = " " + context;
    prompting::TermsFormat format;
    format.separator = " ";
    prompting::FittedPrompt fitted;
    const transcribe_status st =
        prompting::fit_terms_and_context(tok, terms, format, context, budget < 0 ? 0 : budget, "qwen3_asr run", fitted);
    if (st) return st;
    out = fitted.term_ids;
    out.insert(out.end(), fitted.context_ids.begin(), fitted.context_ids.end());
    return TRANSCRIBE_STATUS_OK;
}

// Lays down 15 fixed tokens besides the system text, the audio span and the hint; run() counts on
// that number in its room checks. Nine of them stand before the audio, so with two system tokens
// the first placeholder is at position 11.
void build_prompt_tokens(const QwenAsrHParams & hp, const ChatTokens & c, int32_t n_audio,
                         const std::vector<int32_t> & system_ids, const std::vector<int32_t> * hint_ids,
                         std::vector<int32_t> & out, std::vector<int64_t> & audio_positions) {
    out.clear();
    audio_positions.clear();
    out.insert(out.end(), {c.im_start, c.system, c.newline});
    out.insert(out.end(), system_ids.begin(), system_ids.end());
    out.insert(out.end(), {c.im_end, c.newline, c.im_start, c.user, c.newline, hp.audio_start_token_id});
    for (int32_t i = 0; i < n_audio; ++i) {
        audio_positions.push_back(static_cast<int64_t>(out.size()));
        out.push_back(hp.audio_token_id);
    }
    out.insert(out.end(), {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline});
    // The hint follows the opened assistant turn, as if the model had already written it. Without
    // one the prompt ends in a newline and the model may name the language itself.
    if (hint_ids) out.insert(out.end(), hint_ids->begin(), hint_ids->end());
}

std::string extract_transcript(const std::string & raw, bool detect, std::string & language) {
    language.clear();
    const size_t p = raw.find(kAsrText);
    if (p == std::string::npos) return raw;
    if (detect) {
        const size_t q = raw.find("language ");
        if (q != std::string::npos && q < p) {
            // The 9 is the length of "language ". In "language English<asr_text>Hi" q is 0 and p
            // is 16, which leaves the 7 letters of the name. The length cannot go negative, since
            // the searched phrase shares no character with the start of the marker and so ends at
            // or before p.
            std::string name = raw.substr(q + 9, p - (q + 9));
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) {
                name.pop_back();
            }
            // A name outside the table leaves language empty; the transcript is returned all the
            // same.
            for (const LanguageName & l : k_qwen3_asr_language_names) {
                if (name == l.name) language = l.code;
            }
        }
    }
    return raw.substr(p + std::strlen(kAsrText));
}

}  // namespace transcribe::qwen3_asr
