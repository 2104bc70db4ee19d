// Sessions and the run entry point with every check made before the
// architecture's own run receives the audio.
#include <cstdio>
#include <cstring>

#include "api/init_common.h"
#include "core/guard.h"
#include "core/log.h"
#include "core/model.h"
#include "api/prompt_check.h"
#include "core/records.h"
#include "core/registry.h"
#include "core/run_checks.h"
#include "transcribe.h"

namespace transcribe {
namespace {

// Prefixes the errors from run_error and names both guarded steps of transcribe_run, the run
// itself and the scratch release.
constexpr const char * k_run = "transcribe_run";

// Rank of a granularity: NONE 0, SEGMENT 1, WORD 2, TOKEN 3; the model value
// AUTO and anything outside 0..4 rank -1.
int granularity_rank(int32_t v) {
    switch (v) {
        case TRANSCRIBE_TIMESTAMPS_NONE: return 0;
        case TRANSCRIBE_TIMESTAMPS_SEGMENT: return 1;
        case TRANSCRIBE_TIMESTAMPS_WORD: return 2;
        case TRANSCRIBE_TIMESTAMPS_TOKEN: return 3;
        default: return -1;
    }
}

// Exact, case-sensitive match. NULL entries are skipped, and a count of zero or less gives false,
// so callers test for an empty list first when empty means "no restriction".
bool in_list(const char * code, const char * const * list, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        if (list[i] && std::strcmp(list[i], code) == 0) return true;
    }
    return false;
}

bool has_feature(const transcribe_model & m, uint64_t bit) { return (m.caps.features & bit) != 0; }

// Logs and hands the same status back, so that a check can refuse in a single return statement.
// The checks that return a bare status leave no log line.
transcribe_status run_error(transcribe_status st, const char * text) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s", k_run, text);
    return st;
}

// Tests the request against the model's capabilities without changing either; the first failing
// test decides the status. The order matters to later code: advisory_warnings relies on the
// toggles being within 0..2, and prepare_prompting on a valid vocabulary array.
transcribe_status common_checks(const transcribe_model & m, const transcribe_run_params & p) {
    // The cast folds both bounds into one comparison: a task of -1 becomes 4294967295, which is
    // above 2 and refused like a task of 3.
    if (static_cast<uint32_t>(p.task) > 2) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (static_cast<uint32_t>(p.timestamps) > 4 || static_cast<uint32_t>(p.pnc) > 2 ||
        static_cast<uint32_t>(p.itn) > 2 || static_cast<uint32_t>(p.diarize) > 2) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // Ranks are compared, not raw enum values. A model limited to SEGMENT (1) refuses WORD (2)
    // because 1 < 2, but accepts NONE (0). AUTO is left out because it has no rank of its own and
    // names no particular granularity.
    if (p.timestamps != TRANSCRIBE_TIMESTAMPS_AUTO &&
        granularity_rank(m.caps.max_timestamps) < granularity_rank(p.timestamps)) {
        return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS;
    }
    // A model that publishes no language list accepts every code here; the list restricts only
    // when it has entries.
    if (p.language && m.caps.n_languages > 0 && m.caps.languages &&
        !in_list(p.language, m.caps.languages, m.caps.n_languages)) {
        return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    // A target language is looked at only for translation. It must be in the model's target list,
    // if there is one, and the pair is checked only when the source is named too, since without a
    // source there is no pair to look up.
    if (p.task == TRANSCRIBE_TASK_TRANSLATE && p.target_language) {
        if (m.caps.n_target_languages > 0 && m.caps.target_languages &&
            !in_list(p.target_language, m.caps.target_languages, m.caps.n_target_languages)) {
            return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
        }
        if (p.language && !m.allows_translation_pair(p.language, p.target_language)) {
            return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
        }
    }
    // A NULL array is fine as long as the count is 0. Together with the loop below, this lets
    // later code index the vocabulary without further tests.
    if (p.n_vocabulary < 0 || (p.n_vocabulary > 0 && !p.vocabulary)) {
        return run_error(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "vocabulary is NULL or n_vocabulary is negative");
    }
    for (int32_t i = 0; i < p.n_vocabulary; ++i) {
        if (!p.vocabulary[i]) return run_error(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "vocabulary has a NULL entry");
    }
    // An empty prefix counts as no prefix, both here and in prepare_prompting.
    const bool has_prefix = p.prefix && *p.prefix;
    // INSTRUCT is exempt from this test because its own block below refuses a prefix whatever the
    // model's features are, with a message that names the task as the cause.
    if (has_prefix && p.task != TRANSCRIBE_TASK_INSTRUCT && !has_feature(m, TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)) {
        return run_error(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                         "this model does not support a transcript prefix (TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX)");
    }
    if (p.task == TRANSCRIBE_TASK_INSTRUCT) {
        if (!has_feature(m, TRANSCRIBE_FEATURE_INSTRUCT)) {
            return run_error(TRANSCRIBE_STATUS_UNSUPPORTED_TASK,
                             "this model does not support TRANSCRIBE_TASK_INSTRUCT (TRANSCRIBE_FEATURE_INSTRUCT)");
        }
        if (!p.prompt || !*p.prompt) {
            return run_error(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "TRANSCRIBE_TASK_INSTRUCT requires a non-empty prompt");
        }
        if (p.target_language) {
            return run_error(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "TRANSCRIBE_TASK_INSTRUCT does not take a target_language");
        }
        // This relies on the enum's order: everything above AUTO is an explicit granularity. A new
        // value that INSTRUCT should accept would have to sort at or below AUTO, or this test must
        // change.
        if (p.timestamps > TRANSCRIBE_TIMESTAMPS_AUTO) {
            return run_error(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                             "TRANSCRIBE_TASK_INSTRUCT supports timestamps NONE or AUTO only");
        }
        if (has_prefix) {
            return run_error(TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                             "a transcript prefix is not supported with TRANSCRIBE_TASK_INSTRUCT");
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// Returns text in every case, because the result goes straight into "%s" in the log messages.
const char * arch_name(const transcribe_model & m) {
    return (m.ops && m.ops->name) ? m.ops->name : "(unknown)";
}

// Warns about output toggles the model cannot honour, but never refuses the run. Asking for OFF
// warns as well as ON, since the model's default behaviour applies either way.
void advisory_warnings(const transcribe_model & m, const transcribe_run_params & p) {
    const char * variant = m.variant.empty() ? "(unknown)" : m.variant.c_str();
    const struct {
        int32_t value;
        uint64_t bit;
        const char * key;
        const char * what;
        const char * feature;
    } toggles[] = {
        {p.pnc, TRANSCRIBE_FEATURE_PNC, "pnc", "pnc control", "TRANSCRIBE_FEATURE_PNC"},
        {p.itn, TRANSCRIBE_FEATURE_ITN, "itn", "itn control", "TRANSCRIBE_FEATURE_ITN"},
        {p.diarize, TRANSCRIBE_FEATURE_DIARIZATION, "diarize", "diarization control", "TRANSCRIBE_FEATURE_DIARIZATION"},
    };
    for (const auto & t : toggles) {
        // Zero means the caller made no request. After common_checks only 1 and 2 remain, so the
        // ON/OFF choice below covers both values.
        if (t.value == 0 || has_feature(m, t.bit)) continue;
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "transcribe_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s; output "
                      "will use the model's default behavior. Use transcribe_model_supports(model, %s) to pre-check.",
                      t.key, t.value == 2 ? "ON" : "OFF", arch_name(m), variant, t.what, t.feature);
        // The finished text is passed as an argument, not as the format, so a percent sign in a
        // model or variant name is printed as it is. Text beyond 511 characters is cut off by
        // snprintf.
        log_msg(TRANSCRIBE_LOG_WARN, "%s", buf);
    }
}

// Drops the prompting inputs the model cannot use, then checks what is left. It edits the engine's
// own copy of the parameters, so the caller's record stays unchanged. Dropping comes first so that
// check_prompting_texts and the architecture's run_validate do not see ignored text.
transcribe_status prepare_prompting(const transcribe_model & m, transcribe_run_params & p) {
    if (p.n_vocabulary > 0 && !has_feature(m, TRANSCRIBE_FEATURE_VOCABULARY)) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "transcribe_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
                "transcribe_model_supports(model, TRANSCRIBE_FEATURE_VOCABULARY) to pre-check.",
                arch_name(m), p.n_vocabulary);
        p.vocabulary = nullptr;
        p.n_vocabulary = 0;
    }
    // An empty prompt becomes NULL without a warning, leaving one form of "no prompt" for the code
    // that follows. INSTRUCT cannot get here with an empty prompt, because common_checks has
    // refused it.
    if (p.prompt && !*p.prompt) {
        p.prompt = nullptr;
    } else if (p.prompt && p.task != TRANSCRIBE_TASK_INSTRUCT && !has_feature(m, TRANSCRIBE_FEATURE_CONTEXT_PROMPT)) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "transcribe_run: model '%s' has no context-prompt slot; ignoring prompt. Use "
                "transcribe_model_supports(model, TRANSCRIBE_FEATURE_CONTEXT_PROMPT) to pre-check, or "
                "TRANSCRIBE_TASK_INSTRUCT on models with TRANSCRIBE_FEATURE_INSTRUCT.",
                arch_name(m));
        p.prompt = nullptr;
    }
    if (p.prefix && !*p.prefix) p.prefix = nullptr;
    return check_prompting_texts(m, p);
}

}  // namespace

// Builds the effective parameters in p and runs each check that comes before the architecture's
// run. The session must not be NULL, as it is read without a test. p is meant for use only after
// an OK status, since a refusal can leave it partly filled. A session without a model skips the
// model checks and still gets OK, so the caller has to test the model itself.
transcribe_status checked_run_params(transcribe_session * s, const transcribe_run_params * params,
                                     transcribe_run_params & p, bool refuse_active_stream) {
    // Defaults go in first, so NULL params means a run with default settings.
    transcribe_run_params_init(&p);
    if (params) {
        if (params->struct_size < 68) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
        const size_t bytes = copy_caller_record(p, *params);
        p.keep_special_tokens = caller_flag(params, bytes, offsetof(transcribe_run_params, keep_special_tokens));
    }
    if (refuse_active_stream && s->stream_state == 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    transcribe_model * m = s->model;
    if (p.ext && m && m->ops) {
        const transcribe_status st = check_ext_slot(*m, TRANSCRIBE_EXT_SLOT_RUN, p.ext);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    if (m) {
        // Hard refusals come before the warnings, so a request with invalid values does not also
        // log advice. Unsupported translation is refused only after both; a bad language is
        // therefore reported ahead of the unsupported task.
        transcribe_status st = common_checks(*m, p);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        advisory_warnings(*m, p);
        if (p.task == TRANSCRIBE_TASK_TRANSLATE && !m->caps.translate) return TRANSCRIBE_STATUS_UNSUPPORTED_TASK;
        st = prepare_prompting(*m, p);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        if (m->ops && m->ops->run_validate) {
            // The architecture sees the cleaned copy, with defaults filled in and unsupported
            // inputs removed, the same record its run receives later.
            st = m->ops->run_validate(s, &p);
            if (st != TRANSCRIBE_STATUS_OK) return st;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

namespace {

// The scratch flag is an output by reference, not part of the status, so that transcribe_run can
// still read it when the architecture's run fails or throws.
transcribe_status run_inner(transcribe_session * s, const float * samples, int32_t n,
                            const transcribe_run_params * params, bool & scratch) {
    if (!s || !samples || n < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_run_params p;
    const transcribe_status checked = checked_run_params(s, params, p, true);
    if (checked != TRANSCRIBE_STATUS_OK) return checked;
    transcribe_model * m = s->model;

    // Only a run that goes ahead replaces the last batch's results: a refused
    // one leaves the session as it was.
    scratch = true;
    s->results.clear();
    s->clear_run_outputs();
    s->aborted = false;
    s->stream_state = 0;
    // This comes after the clearing, so a model without a run operation still loses its earlier
    // results.
    if (!m || !m->ops || !m->ops->run) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    return m->ops->run(s, samples, n, &p);
}

}  // namespace
}  // namespace transcribe

using namespace transcribe;

extern "C" {

transcribe_status transcribe_session_init(transcribe_model * model, const transcribe_session_params * params,
                                          transcribe_session ** out_session) {
    // This record has to outlive the checks: p may point into it or at the caller's record, and it
    // is used until init_context returns.
    transcribe_session_params defaults;
    const transcribe_session_params * p = nullptr;
    const transcribe_status checked = session_init_checks(out_session, model, TRANSCRIBE_ROLE_ASR, params, defaults, p);
    if (checked != TRANSCRIBE_STATUS_OK) return checked;
    if (p->kv_type < TRANSCRIBE_KV_TYPE_DEFAULT || p->kv_type > TRANSCRIBE_KV_TYPE_F16) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // p->n_ctx is read only if the record claims to be at least 20 bytes long; a caller whose
    // struct_size is 16 skips the test. Zero passes, a negative size does not.
    if (p->struct_size >= 20 && p->n_ctx < 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!model->ops || !model->ops->init_context) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;

    transcribe_session * session = nullptr;
    const transcribe_status st = guarded("transcribe_session_init", [&] {
        return model->ops->init_context(model, p, &session);
    });
    return hand_out(st, session, transcribe_session_free, out_session);
}

void transcribe_session_free(transcribe_session * session) {
    if (!session) return;
    // The owned model is read out before the session is deleted, and freed after it, because the
    // session refers to the model while it is being destroyed. Each step has its own teardown
    // guard.
    transcribe_model * owned = session->owns_model ? session->model : nullptr;
    guarded_teardown("transcribe_session_free", [&] { delete session; });
    if (owned) guarded_teardown("transcribe_session_free", [&] { transcribe_model_free(owned); });
}

void transcribe_session_set_abort_callback(transcribe_session * session, transcribe_abort_callback callback,
                                           void * user_data) {
    if (!session) return;
    // Only the two pointers are stored, so whatever user_data points to must stay valid for as
    // long as the callback can be called.
    session->abort_callback = callback;
    session->abort_user_data = user_data;
}

transcribe_status transcribe_run(transcribe_session * session, const float * samples, int32_t n_samples,
                                 const transcribe_run_params * params) {
    // NULL or empty audio passes this line and is refused by run_inner, so the scan never touches
    // a missing buffer.
    if (samples && n_samples >= 1 && !finite_samples(samples, n_samples)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    bool scratch = false;
    transcribe_status st = guarded(k_run, [&] { return run_inner(session, samples, n_samples, params, scratch); });
    // Scratch is released only if the run got past its checks, which also proves the session is
    // not NULL. This happens after failed runs too.
    if (scratch) {
        const transcribe_status rs = guarded(k_run, [&] {
            session->release_scratch();
            return TRANSCRIBE_STATUS_OK;
        });
        // A failed release is reported only when the run itself succeeded; otherwise the run's own
        // error is kept.
        if (st == TRANSCRIBE_STATUS_OK) st = rs;
    }
    return st;
}

}  // extern "C"
