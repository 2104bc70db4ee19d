// The prompt part of a decoder prompt: the caller's token or text prompt,
// the engine's generic prompting, the transcript prefix and the tokens of
// earlier windows, each checked and cut to the prompt budget.
#include <algorithm>
#include <stdexcept>

#include "arch/whisper/whisper.h"
#include "core/log.h"
#include "text/prompting.h"

namespace transcribe::whisper {

namespace {

// Keeps the newest ids by cutting at the front: ids 1 2 3 4 5 with a budget of 3 give 3 4 5. A
// budget of zero or less, as when a long prefix has used up the first window's share, gives an
// empty list. The test must come before the cast, since a negative budget cast to size_t would
// become huge and keep everything.
std::vector<int32_t> last_n(const std::vector<int32_t> & ids, int64_t budget) {
    if (budget <= 0) return {};
    const size_t keep = std::min(ids.size(), static_cast<size_t>(budget));
    return std::vector<int32_t>(ids.end() - static_cast<std::ptrdiff_t>(keep), ids.end());
}

// The extension's own prompt ids (token prompt, else text prompt). `loud`
// logs each refusal; the batch run asks quietly.
transcribe_status extension_prompt_ids(const WhisperModel & m, const transcribe_whisper_run_ext & ext, int32_t prev,
                                       int32_t eot, bool loud, std::vector<int32_t> & out) {
    out.clear();
    // Token ids win over text: once this branch is entered, initial_prompt is not looked at. A
    // pointer with a count of zero falls through to the text.
    if (ext.prompt_tokens && ext.n_prompt_tokens != 0) {
        // The start token is put in front later, so one supplied here would stand twice. Only
        // index 0 is compared.
        if (prev >= 0 && ext.prompt_tokens[0] == prev) {
            if (loud) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                        "prepends it. See transcribe_whisper_run_ext docs.",
                        prev);
            }
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        // The bound here is the vocabulary size, not end of text, so token prompts may carry
        // special ids that the text path below refuses.
        const int32_t V = m.hp.decoder.vocab_size;
        for (uint64_t i = 0; i < ext.n_prompt_tokens; ++i) {
            const int32_t id = ext.prompt_tokens[i];
            // An id outside the embedding table would be read past its end.
            if (id < 0 || id >= V) {
                if (loud) {
                    log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: prompt_tokens[%llu]=%d is outside the vocabulary [0, %d)",
                            static_cast<unsigned long long>(i), id, V);
                }
                out.clear();
                return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            }
            out.push_back(id);
        }
        return TRANSCRIBE_STATUS_OK;
    }
    if (!ext.initial_prompt) return TRANSCRIBE_STATUS_OK;
    const std::string trimmed = trim_blanks(ext.initial_prompt);
    if (trimmed.empty()) return TRANSCRIBE_STATUS_OK;
    // The vocabulary has different tokens for a word with a space before it and for one without,
    // so the space makes the first word encode as it would in running text.
    const std::string text = " " + trimmed;
    // A special token spelled out in the text is refused as a whole.
    for (size_t pos = text.find("<|"); pos != std::string::npos; pos = text.find("<|", pos + 2)) {
        // The search resumes just after the opening marker, not after the closing one, so a marker
        // nested in a longer span is still seen. In "<|a <|en|>" the first span is the whole
        // string and is unknown; the second pass finds "<|en|>".
        const size_t end = text.find("|>", pos + 2);
        if (end == std::string::npos) break;
        const std::string span = text.substr(pos, end + 2 - pos);
        const int32_t id = m.tok.find(span);
        if (id >= eot) {
            if (loud) {
                log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                        span.c_str(), id);
            }
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
    }
    transcribe_status st;
    try {
        st = m.tok.encode(text, out);
    } catch (const std::invalid_argument &) {
        st = TRANSCRIBE_STATUS_INVALID_ARGUMENT;  // malformed UTF-8
    }
    if (st != TRANSCRIBE_STATUS_OK) {
        if (loud) log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: tokenizer.encode failed on initial_prompt");
        out.clear();
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Second guard, on the encoder's own output: ids from end of text upwards count as special,
    // whatever spelling led to them.
    for (int32_t id : out) {
        if (id >= eot) {
            if (loud) log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: initial_prompt contains disallowed special token id %d", id);
            out.clear();
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// Tests the raw prompt before any stripping, so a prompt made of blanks alone still selects the
// generic path.
bool wants_generic(const transcribe_run_params * params) {
    return params && (params->n_vocabulary >= 1 || (params->prompt && *params->prompt));
}

// Timestamps fill the ids after the no-timestamps token up to the end of the vocabulary: with that
// token at 100 and 150 entries, ids 101 to 149 count.
bool is_timestamp(const WhisperModel & m, int32_t id) {
    return id >= m.hp.no_timestamps_token_id + 1 && id < m.hp.decoder.vocab_size;
}

}  // namespace

// The callers use this id as the border between plain text tokens below it and special tokens from
// it upwards, so it needs a value even when the tokenizer names no end token.
int32_t end_of_text_id(const WhisperModel & m) { return m.tok.eos_id >= 0 ? m.tok.eos_id : 50257; }

// The id from the hyperparameters comes first, then a lookup by spelling. A negative result means
// the model has no such token, and callers must test for that before they build a prompt.
int32_t prev_text_token(const WhisperModel & m) {
    if (m.hp.prev_sot_token_id >= 0) return m.hp.prev_sot_token_id;
    return m.tok.find("<|startofprev|>");
}

// A null or blank prefix is valid and gives no ids. On every failure the list is emptied, so a
// caller cannot pick up a half-checked prefix. Special ids are refused because the prefix is
// placed inside the transcript itself, where one would act as a control token.
transcribe_status whisper_prefix_ids(const WhisperModel & m, const char * text, std::vector<int32_t> & out) {
    out.clear();
    if (!text) return TRANSCRIBE_STATUS_OK;
    const std::string stripped = prompting::strip(text);
    if (stripped.empty()) return TRANSCRIBE_STATUS_OK;
    transcribe_status st;
    try {
        st = prompting::encode_plain(m.tok, " " + stripped, out, "prefix");
    } catch (const std::invalid_argument &) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: the transcript prefix is not valid UTF-8");
        st = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (st != TRANSCRIBE_STATUS_OK) {
        out.clear();
        return st;
    }
    const int32_t eot = end_of_text_id(m);
    for (int32_t id : out) {
        if (id >= eot) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: prefix encodes to special token id %d", id);
            out.clear();
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status whisper_generic_prompt_ids(const WhisperModel & m, const transcribe_run_params * params,
                                             int32_t budget, int32_t eot, std::vector<int32_t> & out) {
    out.clear();
    // The separating space is added only to a non-empty context, so that an absent prompt does not
    // turn into a lone space token.
    std::string context = prompting::strip(params && params->prompt ? params->prompt : "");
    if (!context.empty()) context = " " + context;
    const std::vector<std::string> terms = prompting::terms(params);
    const prompting::TermsFormat format{" Glossary: ", ", ", ""};
    prompting::FittedPrompt fitted;
    transcribe_status st;
    try {
        st = prompting::fit_terms_and_context(m.tok, terms, format, context, budget, "whisper run", fitted);
    } catch (const std::invalid_argument &) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: the prompting text is not valid UTF-8");
        st = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Terms and context have been fitted to one shared budget; the context goes last and so stands
    // nearest to the transcript.
    out = fitted.term_ids;
    out.insert(out.end(), fitted.context_ids.begin(), fitted.context_ids.end());
    for (int32_t id : out) {
        if (id >= eot) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: prompting text encodes to special token id %d", id);
            out.clear();
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status prepare_prompt_pieces(const WhisperModel & m, const transcribe_run_params * params,
                                        const transcribe_whisper_run_ext & ext, PromptPieces & out) {
    out = PromptPieces{};
    out.condition = ext.prompt_condition;
    if (ext.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    out.prev_token = prev_text_token(m);
    const bool token_prompt = ext.prompt_tokens && ext.n_prompt_tokens != 0;
    const bool text_prompt = ext.initial_prompt && *ext.initial_prompt;
    // Without the start token no earlier text can be marked as such, so each option that needs it
    // is refused up front. A plain run on such a model goes on.
    if (out.prev_token < 0 && (token_prompt || text_prompt || ext.condition_on_prev_tokens)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The default is half the context less one: 448 positions give 223, and the start token in
    // front brings the prompt part to 224.
    out.budget = ext.max_prompt_tokens >= 1 ? ext.max_prompt_tokens : m.hp.decoder.max_target_positions / 2 - 1;
    const int32_t eot = end_of_text_id(m);
    transcribe_status st = extension_prompt_ids(m, ext, out.prev_token, eot, true, out.ext_ids);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = whisper_prefix_ids(m, params ? params->prefix : nullptr, out.prefix_ids);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    // The prefix shares the first window's prompt budget: with 223 and a prefix of 20 ids, 203
    // remain. The result can be negative, which last_n turns into an empty list.
    const int32_t first_budget = out.budget - static_cast<int32_t>(out.prefix_ids.size());
    // Generic prompting takes the place of the extension's ids, though those have already been
    // checked above and can still fail the run.
    if (wants_generic(params)) {
        if (out.prev_token < 0) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: model has no <|startofprev|> token; prompting unavailable");
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        st = whisper_generic_prompt_ids(m, params, out.budget, eot, out.fitted);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        // Without a prefix both budgets are equal, so one fitting serves the first window and the
        // later ones.
        if (out.prefix_ids.empty()) {
            out.fitted_first = out.fitted;
        } else {
            st = whisper_generic_prompt_ids(m, params, first_budget, eot, out.fitted_first);
            if (st != TRANSCRIBE_STATUS_OK) return st;
        }
    } else {
        out.fitted = last_n(out.ext_ids, out.budget);
        out.fitted_first = out.prefix_ids.empty() ? out.fitted : last_n(out.ext_ids, first_budget);
    }
    // In this mode the prompt becomes the oldest history entry. Conditioned windows then see it
    // until newer words push it out of the budget, whereas ALL_SEGMENTS repeats it in front of
    // each window.
    if (out.condition == TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT && !out.fitted_first.empty()) {
        out.history.push_back(out.fitted_first);
    }
    return TRANSCRIBE_STATUS_OK;
}

std::vector<int32_t> window_prompt_part(const WhisperModel & m, const PromptPieces & p, bool first_window,
                                        bool conditioning) {
    const std::vector<int32_t> & fitted = first_window ? p.fitted_first : p.fitted;
    std::vector<int32_t> part;
    if (conditioning && !p.history.empty() && p.prev_token >= 0) {
        part.push_back(p.prev_token);
        // The budget holds the whole prompt part: a prompt said before every
        // window leaves the earlier windows' words what it does not take, so
        // that the decoder prompt never grows past the budget (twice the
        // budget fills a 448-position context before anything is said).
        int64_t history_budget = p.budget;
        if (p.condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS) {
            part.insert(part.end(), fitted.begin(), fitted.end());
            history_budget -= static_cast<int64_t>(fitted.size());
        }
        // Joining before cutting lets the budget run across segment borders and drop the oldest
        // words first. With a budget of 223 and a repeated prompt of 50 ids, the last 173 history
        // ids remain.
        std::vector<int32_t> all;
        for (const auto & entry : p.history) {
            size_t n = entry.size();
            // A segment that closes with a timestamp pair loses its last timestamp.
            if (n >= 3 && is_timestamp(m, entry[n - 2])) --n;
            all.insert(all.end(), entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(n));
        }
        const std::vector<int32_t> tail = last_n(all, history_budget);
        part.insert(part.end(), tail.begin(), tail.end());
        return part;
    }
    // Reached when there is no history or when conditioning is off for this window. A fitted list
    // that is empty adds no start token here, so the decoder prompt then begins directly at the
    // start of transcript.
    if (!fitted.empty() && p.prev_token >= 0 &&
        (first_window || p.condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS)) {
        part.push_back(p.prev_token);
        part.insert(part.end(), fitted.begin(), fitted.end());
    }
    return part;
}

// False means that the prompt cannot be used, with no log line to say why. True with an empty list
// means that there is no prompt to add.
bool batch_extension_prompt_ids(const WhisperModel & m, const transcribe_whisper_run_ext & ext,
                                std::vector<int32_t> & out) {
    out.clear();
    const int32_t prev = prev_text_token(m);
    const bool token_prompt = ext.prompt_tokens && ext.n_prompt_tokens != 0;
    const bool text_prompt = ext.initial_prompt && *ext.initial_prompt;
    if (!token_prompt && !text_prompt) return true;
    if (prev < 0) return false;
    std::vector<int32_t> ids;
    if (extension_prompt_ids(m, ext, prev, end_of_text_id(m), false, ids) != TRANSCRIBE_STATUS_OK) return false;
    const int32_t budget = ext.max_prompt_tokens >= 1 ? ext.max_prompt_tokens : m.hp.decoder.max_target_positions / 2 - 1;
    ids = last_n(ids, budget);
    if (!ids.empty()) {
        // The returned list already carries the start token, unlike the lists in PromptPieces,
        // where window_prompt_part adds it. The budget does not count it.
        out.push_back(prev);
        out.insert(out.end(), ids.begin(), ids.end());
    }
    return true;
}

}  // namespace transcribe::whisper
