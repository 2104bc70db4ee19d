// The granite_speech prompt: one instruction per task (transcription,
// translation, word-end tags, speaker attribution) with optional keywords,
// in the model's chat form or the plain "USER: ... ASSISTANT:" form, split
// into the ids before and after the audio rows; and the expected output
// length that sizes the decode.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "arch/granite_speech/granite_speech.h"
#include "core/log.h"
#include "text/prompting.h"

namespace transcribe::granite {

namespace {

// Turns the run's request into the token ids that surround the audio, and estimates how many
// tokens the answer needs. One task is settled first, because it decides the instruction sentence,
// whether keywords may be added and whether a transcript prefix is accepted. The finished
// instruction is then tokenized into the chat form when the model's template and role tokens allow
// it, otherwise into the plain form. The caller puts the audio positions between the two id lists.
// The length estimate is separate and depends on the audio row count and on whether word
// timestamps apply.
constexpr const char * k_variant_2b = "granite-speech-4.1-2b";
constexpr const char * k_variant_plus = "granite-speech-4.1-2b-plus";

constexpr const char * k_word_instruction =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
    "e.g. hello [T:45] world [T:82]";
constexpr const char * k_saa_instruction =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags before "
    "speaker turns.";
constexpr const char * k_prefix_refused =
    "granite: a transcript prefix is supported in plain transcription only (not word timestamps or speaker "
    "attribution)";

// The sentences go to the tokenizer as they stand, so a leading space or a change of case can
// change the ids. The plus variant differs from the fallback only by its leading space.
const char * base_instruction(const std::string & variant) {
    if (variant == k_variant_2b) return "transcribe the speech with proper punctuation and capitalization.";
    if (variant == k_variant_plus) return " can you transcribe the speech into a written format?";
    return "can you transcribe the speech into a written format?";
}

const char * system_text(bool plus) {
    return plus ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by "
                  "IBM. You are a helpful AI assistant"
                : "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
}

// The task gates the later steps: a transcript prefix needs Plain, and keywords need Plain or, on
// the k_variant_2b model only, Translate.
enum class Task { Plain, Translate, Words, Speakers };

// Appends the ids of `text` to `out`.
transcribe_status append(const Tokenizer & tok, const std::string & text, std::vector<int32_t> & out) {
    std::vector<int32_t> ids;
    const transcribe_status st = tok.encode(text, ids);
    // Encoding into a scratch vector first means a failed encode leaves `out` as it was.
    if (st == TRANSCRIBE_STATUS_OK) out.insert(out.end(), ids.begin(), ids.end());
    return st;
}

}  // namespace

// Matches the whole lowercased string against codes and English names, so "DE" and "German" both
// give "German", while "pt-br" equals no entry and gives null. The result points to a string
// literal, so the caller never frees it.
const char * translation_target_name(const char * target) {
    if (!target) return nullptr;
    std::string t = target;
    // Going through unsigned char matters: std::tolower has undefined behaviour for negative
    // values, which plain char can hold for non-ASCII bytes.
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const struct {
        const char * names[5];
        const char * name;
    } table[] = {
        {{"de", "ger", "deu", "german"}, "German"},
        {{"fr", "fra", "fre", "french"}, "French"},
        {{"es", "spa", "spanish"}, "Spanish"},
        {{"pt", "por", "portuguese"}, "Portuguese"},
        {{"ja", "jpn", "japanese"}, "Japanese"},
        {{"it", "ita", "italian"}, "Italian"},
        {{"zh", "zh-cn", "cmn", "mandarin", "chinese"}, "Mandarin"},
        {{"en", "eng", "english"}, "English"},
    };
    for (const auto & row : table) {
        for (const char * n : row.names) {
            // Rows with fewer than five names end in null pointers, and comparing a std::string
            // with null is undefined, so the null test must come first.
            if (n && t == n) return row.name;
        }
    }
    return nullptr;
}

// Both vectors are emptied on entry and filled piece by piece, so after an error they may hold
// part of a prompt and must not be used. `keyword_budget` limits the keyword text, in tokens;
// `keyword_tokens` may be null and otherwise stays 0 when keywords are absent or ignored.
transcribe_status build_granite_affixes(const GraniteModel & m, const transcribe_run_params * params,
                                        int32_t keyword_budget, std::vector<int32_t> & prefix,
                                        std::vector<int32_t> & suffix, int32_t * keyword_tokens) {
    prefix.clear();
    suffix.clear();
    if (keyword_tokens) *keyword_tokens = 0;
    const GraniteHParams & hp = m.hp;
    const bool plus = hp.variant == k_variant_plus;

    // 1.-2. Task and instruction.
    std::string instruction = base_instruction(hp.variant);
    Task task = Task::Plain;
    // Translation is tested first, so a translate request never reaches the word timestamp or
    // diarization branches. A missing, empty or unknown target is an error instead of falling back
    // to a default language.
    if (params && params->task == TRANSCRIBE_TASK_TRANSLATE) {
        if (!params->target_language || !*params->target_language) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite: translate task requires --target-language");
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        const char * name = translation_target_name(params->target_language);
        if (!name) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite: target_language '%s' is not advertised", params->target_language);
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        instruction = std::string("translate the speech to ") + name + ".";
        task = Task::Translate;
    } else if (params && params->task == TRANSCRIBE_TASK_TRANSCRIBE &&
               m.caps.max_timestamps == TRANSCRIBE_TIMESTAMPS_WORD && params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
        // Each of the two tasks has its own instruction and output tags, and a prompt carries one
        // instruction, so asking for both is refused.
        if (diarize_requested(&m, params)) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the other");
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        instruction = k_word_instruction;
        task = Task::Words;
    } else if (diarize_requested(&m, params)) {
        instruction = k_saa_instruction;
        task = Task::Speakers;
    }

    // 3. Keywords.
    const std::vector<std::string> terms = prompting::terms(params);
    if (!terms.empty()) {
        // Keywords that the task cannot use cost only a warning: the run goes on with the
        // instruction unchanged.
        if (task == Task::Translate && hp.variant != k_variant_2b) {
            log_msg(TRANSCRIBE_LOG_WARN, "granite: vocabulary is not supported with translation on this variant; ignoring %zu term(s)",
                    terms.size());
        } else if (task == Task::Words || task == Task::Speakers) {
            log_msg(TRANSCRIBE_LOG_WARN,
                    "granite: vocabulary applies to plain transcription only (not word timestamps or speaker "
                    "attribution); ignoring %zu term(s)",
                    terms.size());
        } else {
            static const prompting::TermsFormat format = {" Keywords: ", ", ", ""};
            prompting::FittedPrompt fitted;
            const transcribe_status st =
                prompting::fit_terms_and_context(m.tok, terms, format, "", keyword_budget, k_tag, fitted);
            if (st) return st;
            // When no term fits the budget, the instruction keeps its base wording, with no
            // dangling " Keywords: " label. With terms "foo" and "bar" fitted, the format yields "
            // Keywords: foo, bar" at its end.
            if (fitted.n_terms > 0) {
                if (plus && task != Task::Translate) instruction = " Can you transcribe the speech into a written format?";
                instruction += fitted.terms_text;
            }
            if (keyword_tokens) {
                *keyword_tokens = static_cast<int32_t>(fitted.term_ids.size() + fitted.context_ids.size());
            }
        }
    }

    // 4. Chat form.
    const ChatTokens & c = m.chat;
    // Both the template marker and the two role ids are required, since a negative id pushed into
    // the prompt would not be a real token. If one is lacking, the plain form below is used.
    if (m.chat_template.find("<|start_of_role|>") != std::string::npos && c.start_of_role >= 0 &&
        c.end_of_role >= 0) {
        transcribe_status st;
        prefix.push_back(c.start_of_role);
        if ((st = append(m.tok, "system", prefix))) return st;
        prefix.push_back(c.end_of_role);
        if ((st = append(m.tok, system_text(plus), prefix))) return st;
        prefix.push_back(c.end_of_text);
        if ((st = append(m.tok, "\n", prefix))) return st;
        prefix.push_back(c.start_of_role);
        if ((st = append(m.tok, "user", prefix))) return st;
        prefix.push_back(c.end_of_role);

        // The user turn opened in `prefix` is still open here: the audio comes first in it, then
        // the instruction, and the end-of-text token closes it.
        if ((st = append(m.tok, instruction, suffix))) return st;
        suffix.push_back(c.end_of_text);
        if ((st = append(m.tok, "\n", suffix))) return st;
        suffix.push_back(c.start_of_role);
        if ((st = append(m.tok, "assistant", suffix))) return st;
        suffix.push_back(c.end_of_role);
        // The transcript prefix goes last, after the opened assistant turn, so decoding continues
        // from it as if the model had already written it. The other tasks refuse it.
        if (params && params->prefix) {
            if (task != Task::Plain) {
                log_msg(TRANSCRIBE_LOG_ERROR, "%s", k_prefix_refused);
                return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            }
            std::vector<int32_t> ids;
            if ((st = prompting::encode_plain(m.tok, params->prefix, ids, "prefix"))) return st;
            suffix.insert(suffix.end(), ids.begin(), ids.end());
        }
        return TRANSCRIBE_STATUS_OK;
    }

    // 5. The plain form: no end-of-text token, no transcript prefix.
    transcribe_status st = append(m.tok, "USER: ", prefix);
    if (st) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite: tokenize(prefix) failed");
        return st;
    }
    if ((st = append(m.tok, instruction + "\n ASSISTANT:", suffix))) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite: tokenize(suffix) failed");
        return st;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Estimates 12 tokens per second of audio. With 100 ms per audio token and 50 rows, that is 5
// seconds and 60 tokens, or 180 with word timestamps. When the duration per token is not known (0
// or less), the row count itself is the estimate.
int32_t granite_predicted_tokens(const GraniteModel & m, const transcribe_run_params * params, int32_t n_audio) {
    if (n_audio <= 0) return 0;
    const double ms = m.decoder_context.audio_ms_per_token;
    int64_t n = n_audio;
    if (ms > 0) {
        const double x = ms * n_audio / 1000.0 * 12.0;
        // Clamping before the cast keeps a huge product from overflowing the conversion; the
        // 64-bit type then leaves room for the tripling below, and the final min brings the value
        // back into int32 range.
        n = static_cast<int64_t>(std::clamp(x, 0.0, 2147483647.0));
    }
    if (params && m.caps.max_timestamps == TRANSCRIBE_TIMESTAMPS_WORD && params->task == TRANSCRIBE_TASK_TRANSCRIBE &&
        params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD) {
        // A time tag follows each word in this mode, so the output is much longer than the bare
        // transcript. The condition matches the one that picks the word instruction.
        n *= 3;
    }
    return static_cast<int32_t>(std::min<int64_t>(n, 2147483647));
}

}  // namespace transcribe::granite
