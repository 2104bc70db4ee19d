// Diarization entry points of the flat interface: sessions, the run with
// its checks, and the result getters.
#include <cstddef>

#include "api/init_common.h"
#include "core/guard.h"
#include "core/model.h"
#include "core/records.h"
#include "core/results.h"
#include "core/run_checks.h"
#include "runtime/session_compute.h"
#include "transcribe.h"

static_assert(sizeof(transcribe_diarize_params) == 16);
// The extension pointer follows an 8-byte head, and the whole record takes the 16 bytes that
// diarize_inner demands as the smallest struct_size.
static_assert(offsetof(transcribe_diarize_params, ext) == 8);
static_assert(sizeof(transcribe_sortformer_diarize_ext) == 24);
static_assert(offsetof(transcribe_sortformer_diarize_ext, preset) == 16);

namespace {

constexpr const char * k_diarize = "transcribe_diarize";

// The single gate to the diarization table: null for a null model, a model without a table or one
// that lacks the role bit. The family may also leave diarize_ops null, so callers test the result.
const transcribe::DiarizeOps * ops_of(const transcribe_model * m) {
    return m && m->ops && (m->roles & TRANSCRIBE_ROLE_DIARIZE) ? m->ops->diarize_ops : nullptr;
}

// Leaves the session as if it had never run: the frame, speaker and segment counts read 0 and the
// probabilities read null.
void clear(transcribe_diarize_session & s) {
    s.activity = transcribe::SpeakerActivity{};
    s.speaker_segments.clear();
}

// Runs the checks, lets the family fill a local activity, and stores it in the session only once
// its shape is proved. The caller, transcribe_diarize, supplies the guard and clears the session
// on any failure.
transcribe_status diarize_inner(transcribe_diarize_session * s, const float * samples, int32_t n,
                                const transcribe_diarize_params * params) {
    if (!s || !samples || n < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    clear(*s);
    s->aborted = false;
    s->mel_us = s->encode_us = s->decode_us = 0;
    if (!transcribe::finite_samples(samples, n)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const transcribe::DiarizeOps * ops = ops_of(s->model);
    if (!ops || !ops->run) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    // The family gets this local record, never the caller's. Only ext is taken over, and only
    // after the caller's struct_size shows that the field is there.
    transcribe_diarize_params p{};
    transcribe_diarize_params_init(&p);
    if (params) {
        if (params->struct_size < 16) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
        p.ext = params->ext;
    }
    const transcribe_status ext = transcribe::check_ext_slot(*s->model, TRANSCRIBE_EXT_SLOT_DIARIZE, p.ext);
    if (ext != TRANSCRIBE_STATUS_OK) return ext;
    if (ops->run_validate) {
        // The family's own parameter check is optional and comes before any compute, so a bad
        // extension costs no run.
        const transcribe_status st = ops->run_validate(&p);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    transcribe::SpeakerActivity act;
    const transcribe_status st = ops->run(s, samples, n, &p, act);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The table must hold one value per frame and speaker: 100 frames of 4 speakers need exactly
    // 400. Negative counts are refused first, since the casts would turn them into huge sizes.
    // Both factors are widened before multiplying, so the product is not formed in 32 bits. The
    // segment step below and the callers of transcribe_diarize_probs depend on this match.
    if (act.speakers < 0 || act.frames < 0 ||
        act.probs.size() != static_cast<size_t>(act.frames) * static_cast<size_t>(act.speakers)) {
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s->activity = std::move(act);
    // Reads from the session's copy because act has just been moved from.
    transcribe::probs_to_segments(s->activity.probs.data(), s->activity.frames, s->activity.speakers,
                                  s->activity.ms_per_frame, s->speaker_segments);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

extern "C" {

transcribe_diarize_params * transcribe_diarize_params_init(transcribe_diarize_params * p) {
    return transcribe::zeroed_record(p);
}

transcribe_sortformer_diarize_ext * transcribe_sortformer_diarize_ext_init(transcribe_sortformer_diarize_ext * e) {
    if (!transcribe::zeroed_record(e)) return e;
    e->kind = TRANSCRIBE_EXT_KIND_SFDR;
    e->preset = TRANSCRIBE_SORTFORMER_PRESET_MODEL;
    return e;
}

// Gives 0 both for a model that does not diarize and for a family that offers no max_speakers
// function.
int32_t transcribe_diarize_max_speakers(const transcribe_model * model) {
    const transcribe::DiarizeOps * ops = ops_of(model);
    return ops && ops->max_speakers ? ops->max_speakers(model) : 0;
}

transcribe_status transcribe_diarize_session_init(transcribe_model * model, const transcribe_session_params * params,
                                                  transcribe_diarize_session ** out_session) {
    const transcribe::DiarizeOps * ops = ops_of(model);
    transcribe_diarize_session * s = nullptr;
    // The table may be null here. open_role_session tests the out pointer, the model and the role
    // first, so a null model gives INVALID_ARGUMENT and not NOT_IMPLEMENTED, and it never calls a
    // null new_session.
    const transcribe_status st = transcribe::open_role_session(
        "transcribe_diarize_session_init", model, TRANSCRIBE_ROLE_DIARIZE, params, out_session,
        ops && ops->new_session, ops ? ops->new_session : nullptr, transcribe_diarize_session_free, s);
    // After a failure s is already null, as open_role_session freed what was made; the second free
    // then does nothing, and the caller's pointer stays null.
    return transcribe::hand_out(st, s, transcribe_diarize_session_free, out_session);
}

void transcribe_diarize_session_free(transcribe_diarize_session * session) {
    // Needed by the init path too, which calls this with null whenever no session was made.
    if (!session) return;
    transcribe::guarded_teardown("transcribe_diarize_session_free", [&] { delete session; });
}

void transcribe_diarize_session_set_abort_callback(transcribe_diarize_session * session,
                                                   transcribe_abort_callback callback, void * user_data) {
    if (!session) return;
    // Both pointers are stored as given, so user_data must outlive the runs that may use the
    // callback.
    session->abort_callback = callback;
    session->abort_user_data = user_data;
}

transcribe_status transcribe_diarize(transcribe_diarize_session * session, const float * samples, int32_t n_samples,
                                     const transcribe_diarize_params * params) {
    const transcribe_status st =
        transcribe::guarded(k_diarize, [&] { return diarize_inner(session, samples, n_samples, params); });
    if (session) {
        // Also covers failures that returned before diarize_inner cleared anything, such as null
        // samples, and one that strikes after the activity was stored. The getters never show an
        // older or partial result after a failed run.
        if (st != TRANSCRIBE_STATUS_OK) clear(*session);
        // The scheduler stays for the next run; its workers sleep until then.
        transcribe::pause_session_cpu(*session);
    }
    return st;
}

int32_t transcribe_diarize_n_frames(const transcribe_diarize_session * s) { return s ? s->activity.frames : 0; }
int32_t transcribe_diarize_n_speakers(const transcribe_diarize_session * s) { return s ? s->activity.speakers : 0; }
double transcribe_diarize_frame_ms(const transcribe_diarize_session * s) { return s ? s->activity.ms_per_frame : 0.0; }
const float * transcribe_diarize_probs(const transcribe_diarize_session * s) {
    // The pointer is borrowed from the session: the next run or the free invalidates it. It covers
    // frames times speakers values.
    return s && !s->activity.probs.empty() ? s->activity.probs.data() : nullptr;
}
int32_t transcribe_diarize_n_segments(const transcribe_diarize_session * s) {
    return s ? static_cast<int32_t>(s->speaker_segments.size()) : 0;
}

transcribe_status transcribe_diarize_get_segment(const transcribe_diarize_session * s, int32_t index,
                                                 transcribe_speaker_segment * out) {
    const bool found = s && index >= 0 && static_cast<size_t>(index) < s->speaker_segments.size();
    // A bad index or a null session becomes a null source, and fill_speaker_segment decides what
    // the caller's record and status look like.
    return transcribe::fill_speaker_segment(found ? &s->speaker_segments[static_cast<size_t>(index)] : nullptr, out);
}

float transcribe_diarize_ms(const transcribe_diarize_session * s) {
    // Only the encode time is reported, converted from microseconds: 2500000 gives 2500.0.
    return s ? static_cast<float>(s->encode_us) / 1000.0f : 0.0f;
}

}  // extern "C"
