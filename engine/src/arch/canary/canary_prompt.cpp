// How run parameters become a canary decoder prompt: language ids,
// translation pairs, the two prompt layouts, the transcript prefix of
// canary2 models and the run validation of that prefix.
#include <algorithm>

#include "arch/canary/canary.h"
#include "arch/encdec/encdec.h"
#include "arch/kit/run_guard.h"
#include "core/log.h"
#include "text/prompting.h"

namespace transcribe::canary {

// Accepts null params and cannot fail: the result is then English transcription with punctuation.
// A target language counts only for the translate task, so language "de" with target "en" and
// plain transcription gives de for both. Translation without a target also falls back to the
// source.
Request derive_request(const transcribe_run_params * params) {
    Request r;
    r.source = params && params->language ? params->language : "en";
    r.translate = params && params->task == TRANSCRIBE_TASK_TRANSLATE;
    if (r.translate) {
        r.task = "translate";
        r.target = params->target_language ? params->target_language : r.source;
    } else {
        r.task = "asr";
        r.target = r.source;
    }
    // Only the value 1 turns punctuation off; every other value, the default included, leaves it
    // on.
    r.punctuation = !(params && params->pnc == 1);
    return r;
}

// Returns -1 for null and for unknown codes. The comparison is exact, so "EN" does not match "en".
int32_t find_language_id(const CanaryHParams & hp, const char * code) {
    if (!code) return -1;
    for (size_t i = 0; i < hp.language_codes.size(); ++i) {
        if (hp.language_codes[i] == code) return hp.language_ids[i];
    }
    return -1;
}

// An empty list means the model states no restriction, so that test comes first and allows even
// empty codes. Otherwise the direction matters: "de>en" in the list does not allow en to de.
bool translation_pair_allowed(const CanaryHParams & hp, const char * source, const char * target) {
    if (hp.translation_pairs.empty()) return true;
    if (!source || !target || !*source || !*target) return false;
    const std::string pair = std::string(source) + ">" + target;
    return std::find(hp.translation_pairs.begin(), hp.translation_pairs.end(), pair) != hp.translation_pairs.end();
}

// The language is the target, since the prefix is the start of the output text. No prefix is a
// success with an empty result, and out is cleared first so that a failure leaves no old ids in
// it.
transcribe_status encode_canary2_prefix(const CanaryModel & m, const char * prefix, const std::string & language,
                                        std::vector<int32_t> & out) {
    out.clear();
    if (!prefix || !*prefix) return TRANSCRIBE_STATUS_OK;
    const transcribe_status refused = prompting::check_plain_text(m.tok, prefix, "prefix");
    if (refused != TRANSCRIBE_STATUS_OK) return refused;
    const CanaryHParams & hp = m.hp;
    if (hp.single_sp) return m.tok.encode_sentencepiece_bpe(prefix, out, 0, -1, false);
    int32_t first = -1, count = 0;
    for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
        if (hp.lang_codes[i] == language) {
            first = hp.lang_offsets[i];
            count = hp.lang_sizes[i];
        }
    }
    // Still -1 when no code matched; a negative offset stored in the table is refused the same
    // way.
    if (first < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary run: no tokenizer for prefix language '%s'", language.c_str());
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    // The pieces are limited to the language's slice of the joint vocabulary: offset 100 and size
    // 50 give the bounds 100 and 150. A negative size counts as 0, so the end cannot fall below
    // the start.
    return m.tok.encode_sentencepiece_bpe(prefix, out, first, first + std::max(count, 0), true);
}

// Differing languages select the translate token even when the task says otherwise; a model
// without that token falls back to the transcribe token. An empty result means a needed token is
// missing. The language ids are not checked here, because languages() has already refused negative
// ones.
std::vector<int32_t> build_prompt_canary(const CanaryHParams & hp, int32_t source_id, int32_t target_id,
                                         const std::string & task, bool punctuation) {
    int32_t task_id = hp.transcribe_id;
    if ((task == "translate" || target_id != source_id) && hp.translate_id >= 0) task_id = hp.translate_id;
    const int32_t pnc_id = punctuation ? hp.pnc_id : hp.nopnc_id;
    if (hp.startoftranscript_id < 0 || task_id < 0 || pnc_id < 0) return {};
    return {hp.startoftranscript_id, source_id, task_id, target_id, pnc_id};
}

// Nine fixed tokens, preceded by one extra piece for single_sp models and followed by the prefix.
// A negative id among the fixed ones gives an empty prompt. run_validate counts these tokens by
// number, so a change to the list must be made there too.
std::vector<int32_t> build_prompt_canary2(const CanaryModel & m, const CanaryHParams & hp, int32_t source_id,
                                          int32_t target_id, const std::string & task, bool punctuation,
                                          const std::vector<int32_t> & prefix) {
    (void) task;  // the two language ids express the task
    const int32_t emotion = m.tok.find("<|emo:undefined|>");
    std::vector<int32_t> ids;
    if (hp.single_sp) ids.push_back(m.tok.find("\xE2\x96\x81"));
    const int32_t pnc_id = punctuation ? hp.pnc_id : hp.nopnc_id;
    for (int32_t id : {hp.startofcontext_id, hp.startoftranscript_id, emotion, source_id, target_id, pnc_id,
                       hp.noitn_id, hp.notimestamp_id, hp.nodiarize_id}) {
        ids.push_back(id);
    }
    if (std::any_of(ids.begin(), ids.end(), [](int32_t id) { return id < 0; })) return {};
    ids.insert(ids.end(), prefix.begin(), prefix.end());
    return ids;
}

transcribe_status run_validate(const transcribe_session * session, const transcribe_run_params * params) {
    // Anything that is not a prefix question passes, including a session of another family; run
    // checks the session itself.
    if (!kit::session_of(session, arch) || !params || !params->prefix ||
        !*params->prefix) {
        return TRANSCRIBE_STATUS_OK;
    }
    const auto & m = static_cast<const CanaryModel &>(*session->model);
    if (m.hp.prompt_format != "canary2") return TRANSCRIBE_STATUS_OK;
    std::vector<int32_t> prefix;
    const transcribe_status st = encode_canary2_prefix(m, params->prefix, derive_request(params).target, prefix);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Must match the length build_prompt_canary2 produces. With single_sp and a five-piece prefix
    // it is 9 + 1 + 5 = 15, which a context of 12 refuses.
    const int32_t length = 9 + (m.hp.single_sp ? 1 : 0) + static_cast<int32_t>(prefix.size());
    const int32_t cap = m.hp.dec_max_position > 0 ? m.hp.dec_max_position : 1024;
    // The session can lower the limit but not raise it: with a cap of 1024, n_ctx 0 or 2000 gives
    // 1024 and n_ctx 12 gives 12. A prompt exactly as long as the context still passes.
    const int32_t context = (session->n_ctx > 0 && session->n_ctx < cap) ? session->n_ctx : cap;
    if (length > context) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
                "transcript prefix or raise transcribe_session_params.n_ctx",
                length, context);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::canary
