/*
 * Puts the vocabulary terms, prompt and prefix of a run through one tokenizer check and stops at
 * the first text refused.
 */
#include "api/prompt_check.h"

#include "text/prompting.h"

namespace transcribe {

transcribe_status check_prompting_texts(const transcribe_model & model, const transcribe_run_params & params) {
    const Tokenizer * tok = model.tokenizer();
    if (!tok) return TRANSCRIBE_STATUS_OK;
    // The count is read only beside a non-null list, so a count without a list is ignored.
    if (params.vocabulary) {
        for (int32_t i = 0; i < params.n_vocabulary; ++i) {
            const transcribe_status st = prompting::check_plain_text(*tok, params.vocabulary[i], "vocabulary");
            if (st != TRANSCRIBE_STATUS_OK) return st;
        }
    }
    if (params.prompt) {
        const transcribe_status st = prompting::check_plain_text(*tok, params.prompt, "prompt");
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    if (params.prefix) {
        const transcribe_status st = prompting::check_plain_text(*tok, params.prefix, "prefix");
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
