/*
 * Turns vocabulary terms and context text into token ids that fit a prompt budget, and rejects
 * text that spells a control token. encode_plain runs the check before the encoding, so every id
 * handed out comes from text that passed it. fit_terms_and_context renders the terms as one text,
 * encodes terms and context separately, then cuts context from its front before it gives up
 * trailing terms. Nothing is kept between calls.
 */
#include "text/prompting.h"

#include <algorithm>
#include <cstdio>

#include "core/log.h"

namespace transcribe::prompting {

namespace {

// Longest text, opener and closer included, that is looked up as a piece.
constexpr size_t k_max_candidate = 48;

// Plain comparisons do not depend on the locale, and the bytes of multi-byte UTF-8 characters
// never match.
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool refused(const Tokenizer & tok, const std::string & candidate, int32_t id) {
    const size_t n = candidate.size();
    // The bar form is refused whatever its id. The length test keeps the two bars distinct: in
    // "<|>" index 1 and index n - 2 are the same character.
    if (n >= 4 && candidate[1] == '|' && candidate[n - 2] == '|') return true;
    return id == tok.bos_id || id == tok.eos_id || tok.is_control(id);
}

transcribe_status encode_into(const Tokenizer & tok, const std::string & text, std::vector<int32_t> & out) {
    out.clear();
    if (text.empty()) return TRANSCRIBE_STATUS_OK;
    return tok.encode(text, out);
}

}  // namespace

std::vector<std::string> terms(const transcribe_run_params * params) {
    std::vector<std::string> out;
    if (params == nullptr || params->vocabulary == nullptr || params->n_vocabulary <= 0) return out;
    for (int32_t i = 0; i < params->n_vocabulary; ++i) {
        const char * term = params->vocabulary[i];
        // Null and empty entries are skipped, so positions in the result may differ from those in
        // params.
        if (term != nullptr && term[0] != '\0') out.emplace_back(term);
    }
    return out;
}

std::string strip(const std::string & text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_c_space(text[begin])) ++begin;
    while (end > begin && is_c_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string terms_text(const std::vector<std::string> & terms, size_t k, const TermsFormat & format) {
    k = std::min(k, terms.size());
    // No terms means no prefix or suffix either, so the text is empty and encodes to no ids.
    if (k == 0) return {};
    std::string text = format.prefix + terms[0];
    for (size_t i = 1; i < k; ++i) {
        text += format.separator;
        text += terms[i];
    }
    text += format.suffix;
    return text;
}

transcribe_status check_plain_text(const Tokenizer & tok, const std::string & text, const char * label) {
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char open = text[i];
        if (open != '<' && open != '[') continue;
        const char close = open == '<' ? '>' : ']';
        // Only a closer within the longest candidate counts.
        const size_t limit = std::min(n, i + k_max_candidate);
        size_t j = i + 1;
        while (j < limit && text[j] != close) ++j;
        // An opener without a near closer is passed over, but the scan resumes at the next
        // character, so an opener nested inside is still tried: "<a <|x|>" is looked up whole,
        // then as "<|x|>".
        if (j >= limit) continue;
        const std::string candidate = text.substr(i, j - i + 1);
        const int32_t id = tok.find(candidate);
        if (id < 0 || !refused(tok, candidate, id)) continue;
        log_msg(TRANSCRIBE_LOG_ERROR,
                "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting text",
                label ? label : "text", candidate.c_str(), id);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status check_plain_text(const Tokenizer & tok, const char * text, const char * label) {
    if (text == nullptr) return TRANSCRIBE_STATUS_OK;
    return check_plain_text(tok, std::string(text), label);
}

transcribe_status encode_plain(const Tokenizer & tok, const std::string & text, std::vector<int32_t> & out,
                               const char * label) {
    const transcribe_status st = check_plain_text(tok, text, label);
    // A refusal leaves out as it was; it is cleared only once encoding begins.
    if (st != TRANSCRIBE_STATUS_OK) return st;
    return encode_into(tok, text, out);
}

// Use out only on an OK status: a refused context returns after term_ids has been filled.
transcribe_status fit_terms_and_context(const Tokenizer & tok, const std::vector<std::string> & terms,
                                        const TermsFormat & format, const std::string & context, int32_t budget_arg,
                                        const char * who, FittedPrompt & out) {
    out = FittedPrompt{};
    const std::string all_terms = terms_text(terms, terms.size(), format);
    if (!terms.empty()) {
        const transcribe_status st = encode_plain(tok, all_terms, out.term_ids, "vocabulary");
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    {
        const transcribe_status st = encode_plain(tok, context, out.context_ids, "prompt");
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }

    const size_t budget = budget_arg < 0 ? 0 : static_cast<size_t>(budget_arg);
    const size_t n_term_ids = out.term_ids.size();
    const size_t n_context_ids = out.context_ids.size();
    size_t kept_terms = terms.size();
    if (n_term_ids + n_context_ids > budget) {
        // Terms take the budget first. With budget 10, 6 term ids and 9 context ids, the last 4
        // context ids stay and the first 5 go. The comparison keeps the unsigned subtraction from
        // wrapping.
        const size_t keep_context = std::min(n_context_ids, budget > n_term_ids ? budget - n_term_ids : 0);
        out.context_ids.erase(out.context_ids.begin(),
                              out.context_ids.begin() + static_cast<std::ptrdiff_t>(n_context_ids - keep_context));

        if (n_term_ids > budget) {
            // The most leading terms whose text fits; all of them do not.
            size_t low = 0;
            size_t high = terms.size();
            std::vector<int32_t> ids;
            // Bisection assumes more terms never give fewer ids. If 3 of 5 terms fit, mid runs 2,
            // 3, 4 and ends with low 3, high 4.
            while (high - low > 1) {
                const size_t mid = low + (high - low) / 2;
                const transcribe_status st = encode_plain(tok, terms_text(terms, mid, format), ids, "vocabulary");
                if (st != TRANSCRIBE_STATUS_OK) return st;
                if (ids.size() <= budget) {
                    low = mid;
                } else {
                    high = mid;
                }
            }
            kept_terms = low;
            // Encoded again because ids holds the last probe, which may be one that was too long.
            // With low 0 this empties term_ids.
            const transcribe_status st = encode_plain(tok, terms_text(terms, low, format), out.term_ids, "vocabulary");
            if (st != TRANSCRIBE_STATUS_OK) return st;
        }

        char terms_part[96] = "";
        char context_part[96] = "";
        if (kept_terms < terms.size()) {
            std::snprintf(terms_part, sizeof terms_part, "dropped %zu of %zu vocabulary terms",
                          terms.size() - kept_terms, terms.size());
        }
        if (keep_context < n_context_ids) {
            std::snprintf(context_part, sizeof context_part, "kept the last %zu of %zu context tokens", keep_context,
                          n_context_ids);
        }
        // At least one part is filled here, since going over budget always drops terms or context.
        const char * join = terms_part[0] != '\0' && context_part[0] != '\0' ? "; " : "";
        log_msg(TRANSCRIBE_LOG_WARN, "%s: %s%s%s (prompt budget: %zu tokens)", who ? who : "prompting", terms_part,
                join, context_part, budget);
    }
    out.n_terms = kept_terms;
    out.terms_text = terms_text(terms, kept_terms, format);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::prompting
