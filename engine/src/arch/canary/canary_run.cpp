// Canary sessions, the single run and the batch run over the shared base;
// the family adds its language and pair checks and its prompt layouts.
#include <memory>

#include "arch/canary/canary.h"
#include "arch/kit/open_session.h"
#include "arch/kit/run_guard.h"
#include "core/log.h"

namespace transcribe::canary {

// The callback receives the session and model already typed as canary's own and only has to set up
// the shared encoder-decoder state.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session) {
    return kit::open_session<CanarySession, CanaryModel>(
        model, arch, out_session, [&](CanarySession & s, CanaryModel & m) { encdec::init_session(s, m, params); });
}

namespace {

// The source and target ids and the pair check; `quiet` leaves the
// refusals unlogged (the batched path).
transcribe_status languages(const CanaryModel & m, const Request & r, bool quiet, int32_t & source_id,
                            int32_t & target_id) {
    const CanaryHParams & hp = m.hp;
    // Both ids are looked up before anything is refused; callers start them at -1 and use them
    // only after an OK status.
    source_id = find_language_id(hp, r.source.c_str());
    target_id = find_language_id(hp, r.target.c_str());
    const char * refusal = nullptr;
    if (source_id < 0) {
        // The two missing-language messages take the same arguments, a code and the language
        // count, so one log call below serves both. The pair message takes two codes and is
        // therefore logged in its own branch. The pair list is consulted for translation only, so
        // it cannot block a transcription.
        refusal = "canary run: source language '%s' has no token id (model supports %zu langs)";
    } else if (target_id < 0) {
        refusal = "canary run: target language '%s' has no token id (model supports %zu langs)";
    } else if (r.translate && !translation_pair_allowed(hp, r.source.c_str(), r.target.c_str())) {
        if (!quiet) {
            log_msg(TRANSCRIBE_LOG_ERROR, "canary run: translation pair '%s>%s' is not advertised", r.source.c_str(),
                    r.target.c_str());
        }
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (!refusal) return TRANSCRIBE_STATUS_OK;
    if (!quiet) {
        log_msg(TRANSCRIBE_LOG_ERROR, refusal, (source_id < 0 ? r.source : r.target).c_str(),
                hp.language_codes.size());
    }
    return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
}

}  // namespace

// The prompt is built in a callback that encdec::run calls, so language and prefix errors surface
// as the status of the run. The callback refers to locals of this function, req among them, and is
// valid only during that call.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    CanaryModel * m = kit::model_of<CanaryModel>(session, arch);
    if (!m) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Derived once, outside the callback; the request holds its own copies of the language
    // strings.
    const Request r = derive_request(params);
    encdec::RunRequest req;
    req.strip_specials = !(params && params->keep_special_tokens);
    req.build_prompt = [&](std::vector<int32_t> & prompt) -> transcribe_status {
        int32_t source_id = -1, target_id = -1;
        transcribe_status st = languages(*m, r, false, source_id, target_id);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        prompt.clear();
        if (m->hp.prompt_format == "canary2") {
            // The ids are kept in req.raw_prefix as well as in the prompt, because the prefix also
            // belongs to the output: a run with prefix "a" returns raw text that begins with " a".
            // Models with the older layout never reach this line and ignore the prefix.
            st = encode_canary2_prefix(*m, params ? params->prefix : nullptr, r.target, req.raw_prefix);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            prompt = build_prompt_canary2(*m, m->hp, source_id, target_id, r.task, r.punctuation, req.raw_prefix);
        } else if (m->hp.prompt_format == "canary") {
            prompt = build_prompt_canary(m->hp, source_id, target_id, r.task, r.punctuation);
        }
        // Empty means that a token the layout needs is missing from the model, or that the format
        // matched neither branch.
        if (prompt.empty()) {
            log_msg(TRANSCRIBE_LOG_ERROR, "canary run: failed to build prompt for format='%s'",
                    m->hp.prompt_format.c_str());
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
        return TRANSCRIBE_STATUS_OK;
    };
    return encdec::run(static_cast<CanarySession &>(*session), samples, n_samples, req);
}

// Supplies both ways of working, and encdec::run_batch picks one: run_one for utterances decoded
// alone, build_prompt for a batched decode.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params) {
    CanaryModel * m = kit::model_of<CanaryModel>(session, arch);
    if (!m) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const Request r = derive_request(params);
    encdec::BatchRequest req;
    req.strip_specials = !(params && params->keep_special_tokens);
    // A complete single run with the caller's params, so the serial path honours the transcript
    // prefix and logs its refusals as run does.
    req.run_one = [&](const float * pcm, int32_t n) { return run(session, pcm, n, params); };
    req.build_prompt = [&](std::vector<int32_t> & prompt) -> transcribe_status {
        int32_t source_id = -1, target_id = -1;
        // Quiet, so an unsupported language in the batched path comes back as a status without an
        // error line.
        const transcribe_status st = languages(*m, r, true, source_id, target_id);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        prompt.clear();
        if (m->hp.prompt_format == "canary2") {
            // The callback is not told which utterance it serves, so one prompt stands for the
            // whole batch. The prefix is passed as empty, which is why a batched decode does not
            // continue params->prefix.
            prompt = build_prompt_canary2(*m, m->hp, source_id, target_id, r.task, r.punctuation, {});
        } else if (m->hp.prompt_format == "canary") {
            prompt = build_prompt_canary(m->hp, source_id, target_id, r.task, r.punctuation);
        }
        return prompt.empty() ? TRANSCRIBE_STATUS_INVALID_ARGUMENT : TRANSCRIBE_STATUS_OK;
    };
    return encdec::run_batch(static_cast<CanarySession &>(*session), samples, n_samples, n_items, req);
}

}  // namespace transcribe::canary
