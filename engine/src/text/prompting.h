// Vocabulary terms, context prompt and transcript prefix as token ids.
//
// The run checks refuse control tokens in every prompting text before an
// architecture runs; families that take prompts encode them here and fit
// terms and context into a token budget of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::prompting {

// The text of the first k terms: prefix, term 1, then separator and the next
// term for each further term, then suffix; empty for k = 0.
struct TermsFormat {
    std::string prefix;
    std::string separator;
    std::string suffix;
};

struct FittedPrompt {
    std::vector<int32_t> term_ids;     // ids of the kept terms' text
    std::vector<int32_t> context_ids;  // kept context ids (the newest)
    size_t n_terms = 0;                // kept terms, counted from the first
    std::string terms_text;            // text of the kept terms
};

// The vocabulary terms of full-size run parameters in order, without null or
// empty entries; empty for null parameters.
std::vector<std::string> terms(const transcribe_run_params * params);

// Without leading and trailing space, tab, LF, VT, FF and CR.
std::string strip(const std::string & text);

// The first k terms in the given format.
std::string terms_text(const std::vector<std::string> & terms, size_t k, const TermsFormat & format);

// 1 when the text holds a control token of the vocabulary (a "<|...|>" or
// "[|...|]" piece, the bos or eos piece, or a piece of control type) written
// between "<" and ">" or "[" and "]"; the label names the input in the logged
// message. A null text passes.
transcribe_status check_plain_text(const Tokenizer & tok, const std::string & text, const char * label);
transcribe_status check_plain_text(const Tokenizer & tok, const char * text, const char * label);

// check_plain_text, then Tokenizer::encode; an empty text gives no ids.
transcribe_status encode_plain(const Tokenizer & tok, const std::string & text, std::vector<int32_t> & out,
                               const char * label);

// Encodes the terms and the context and fits them into `budget` ids (a
// negative budget counts as 0): the oldest context goes first, then terms from
// the end. Dropping is logged as one warning under `who`; it is not a failure.
transcribe_status fit_terms_and_context(const Tokenizer & tok, const std::vector<std::string> & terms,
                                        const TermsFormat & format, const std::string & context, int32_t budget,
                                        const char * who, FittedPrompt & out);

}  // namespace transcribe::prompting
