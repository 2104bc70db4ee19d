// The WHRN run extension: which extensions the family takes, and the checks
// the engine makes before a run.
#include <cstring>

#include "arch/whisper/whisper.h"
#include "arch/kit/run_guard.h"
#include "core/log.h"

namespace transcribe::whisper {

// The model plays no part in the answer: the run slot together with the WHRN kind passes, and
// every other pair is refused.
bool whisper_accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind) {
    (void)model;
    return slot == TRANSCRIBE_EXT_SLOT_RUN && kind == TRANSCRIBE_EXT_KIND_WHRN;
}

// Starts from the initialised defaults and overlays the caller's record, so null params or a null
// ext give the defaults. The copy takes the full struct size, so the record must be at least that
// long; whisper_run_validate has transcribe_ext_check look at it with that size before calling
// here.
transcribe_whisper_run_ext run_extension(const transcribe_run_params * params) {
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    // Only the first 80 bytes of a longer record are read.
    if (params && params->ext) std::memcpy(&ext, params->ext, sizeof ext);
    return ext;
}

transcribe_status whisper_run_validate(const transcribe_session * session, const transcribe_run_params * params) {
    const void * ext_ptr = params ? params->ext : nullptr;
    transcribe_status st = transcribe_ext_check(ext_ptr, TRANSCRIBE_EXT_KIND_WHRN, sizeof(transcribe_whisper_run_ext));
    // Null params end here with the extension check's status, so everything below may read params
    // freely.
    if (st != TRANSCRIBE_STATUS_OK || !params) return st;
    // Must come before the cast below, which checks nothing at run time.
    if (!kit::session_of(session, arch)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto & m = static_cast<const WhisperModel &>(*session->model);

    // The translate task of these models gives English, whatever else is asked.
    const char * target = params->target_language;
    // A null or empty target passes. The comparison is exact, so "EN" is refused as well.
    if (params->task == TRANSCRIBE_TASK_TRANSLATE && target && *target && std::strcmp(target, "en") != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "whisper run: translation is into English only; target language '%s' is not available", target);
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }

    if (params->prefix && *params->prefix) {
        if (params->timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        std::vector<int32_t> ids;
        st = whisper_prefix_ids(m, params->prefix, ids);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        const int32_t limit = m.hp.decoder.max_target_positions / 2;
        // The prefix must stay below half of the decoder's positions: with 448 positions the limit
        // is 224, so 223 tokens pass and 224 are refused.
        if (static_cast<int64_t>(ids.size()) >= limit) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: transcript prefix is %zu tokens; the limit is %d", ids.size(),
                    limit - 1);
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
    }

    const bool generic = params->n_vocabulary >= 1 || (params->prompt && *params->prompt);
    if (generic && ext_ptr) {
        const transcribe_whisper_run_ext ext = run_extension(params);
        // The extension conflicts only when it really carries a prompt. One that sets other fields
        // may accompany the generic vocabulary or prompt.
        const bool token_prompt = ext.prompt_tokens && ext.n_prompt_tokens != 0;
        const bool text_prompt = ext.initial_prompt && *ext.initial_prompt;
        if (token_prompt || text_prompt) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                    "initial_prompt/prompt_tokens");
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
