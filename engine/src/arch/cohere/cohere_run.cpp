// Cohere sessions, the single run and the batch run over the shared base;
// the family adds its ten-token prompt.
#include <memory>

#include "arch/cohere/cohere.h"
#include "arch/kit/open_session.h"
#include "arch/kit/run_guard.h"
#include "core/log.h"

namespace transcribe::cohere {

// Returns either all ten ids or none, so callers can take an empty result as failure. The order of
// the texts is the order the decoder sees them in.
std::vector<int32_t> build_prompt(const CohereModel & m, const transcribe_run_params * params, std::string & missing) {
    // The language is put between the marks as given: "de" becomes "<|de|>", and null parameters
    // or a null language give "<|en|>". There is no detection, so "auto" becomes "<|auto|>" and is
    // looked up like any other text.
    const std::string lang = std::string("<|") + (params && params->language ? params->language : "en") + "|>";
    const std::string texts[k_prompt_tokens] = {
        "\xE2\x96\x81",       "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang,
        lang,                 "<|pnc|>",            "<|noitn|>",             "<|notimestamp|>",   "<|nodiarize|>",
    };
    std::vector<int32_t> ids;
    for (const std::string & text : texts) {
        const int32_t id = m.tok.find(text);
        // The first text not found ends the search, and the ids gathered so far are dropped.
        if (id < 0) {
            missing = text;
            return {};
        }
        ids.push_back(id);
    }
    return ids;
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session) {
    return kit::open_session<CohereSession, CohereModel>(
        model, arch, out_session, [&](CohereSession & s, CohereModel & m) { encdec::init_session(s, m, params); });
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    CohereModel * m = kit::model_of<CohereModel>(session, arch);
    if (!m) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    encdec::RunRequest req;
    // Captures by reference, so it is valid only while this call is running.
    req.build_prompt = [&](std::vector<int32_t> & prompt) -> transcribe_status {
        std::string missing;
        prompt = build_prompt(*m, params, missing);
        if (!prompt.empty()) return TRANSCRIBE_STATUS_OK;
        log_msg(TRANSCRIBE_LOG_ERROR, "cohere run: unknown prompt token '%s'", missing.c_str());
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    };
    return encdec::run(static_cast<CohereSession &>(*session), samples, n_samples, req);
}

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params) {
    CohereModel * m = kit::model_of<CohereModel>(session, arch);
    if (!m) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    encdec::BatchRequest req;
    // Goes through run above, so an utterance decoded alone gets the same prompt and checks as a
    // single run.
    req.run_one = [&](const float * pcm, int32_t n) { return run(session, pcm, n, params); };
    // Unlike the callback in run, this one drops the missing text and logs nothing; the caller
    // sees only the status.
    req.build_prompt = [&](std::vector<int32_t> & prompt) -> transcribe_status {
        std::string missing;
        prompt = build_prompt(*m, params, missing);
        return prompt.empty() ? TRANSCRIBE_STATUS_INVALID_ARGUMENT : TRANSCRIBE_STATUS_OK;
    };
    return encdec::run_batch(static_cast<CohereSession &>(*session), samples, n_samples, n_items, req);
}

}  // namespace transcribe::cohere
