/*
 * Screens the caller's free text against the model's tokenizer: vocabulary entries first, then the
 * prompt, then the prefix, returning the status of the first one refused. In a build without the
 * prompting header, the whole check reduces to OK.
 */
#include "core/prompt_check.h"

#if __has_include("text/prompting.h")
#include "text/prompting.h"
#define TRANSCRIBE_HAVE_PROMPTING 1
#else
#define TRANSCRIBE_HAVE_PROMPTING 0
#endif

namespace transcribe {

transcribe_status check_prompting_texts(const transcribe_model & model, const transcribe_run_params & params) {
    const Tokenizer * tok = model.tokenizer();
    // Without a tokenizer there is nothing to check the texts against.
    if (!tok) return TRANSCRIBE_STATUS_OK;
#if TRANSCRIBE_HAVE_PROMPTING
    if (params.vocabulary) {
        // A zero or negative count skips the loop.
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
#else
    (void)params;
#endif
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
