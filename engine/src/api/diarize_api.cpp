// Diarization entry points of the flat interface: sessions, the run with
// its checks, and the result getters.
#include <cstddef>
#include <cstring>

#include "core/guard.h"
#include "core/model.h"
#include "core/results.h"
#include "runtime/session_compute.h"
#include "transcribe.h"

static_assert(sizeof(transcribe_diarize_params) == 16);
static_assert(offsetof(transcribe_diarize_params, ext) == 8);
static_assert(sizeof(transcribe_sortformer_diarize_ext) == 24);
static_assert(offsetof(transcribe_sortformer_diarize_ext, preset) == 16);

namespace {

constexpr const char * k_diarize = "transcribe_diarize";

const transcribe::DiarizeOps * ops_of(const transcribe_model * m) {
    return m && m->ops && (m->roles & TRANSCRIBE_ROLE_DIARIZE) ? m->ops->diarize_ops : nullptr;
}

bool finite(const float * samples, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        if ((bits & 0x7FFFFFFFu) > 0x7F7FFFFFu) return false;
    }
    return true;
}

void clear(transcribe_diarize_session & s) {
    s.activity = transcribe::SpeakerActivity{};
    s.speaker_segments.clear();
}

transcribe_status diarize_inner(transcribe_diarize_session * s, const float * samples, int32_t n,
                                const transcribe_diarize_params * params) {
    if (!s || !samples || n < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    clear(*s);
    s->aborted = false;
    s->mel_us = s->encode_us = s->decode_us = 0;
    if (!finite(samples, n)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const transcribe::DiarizeOps * ops = ops_of(s->model);
    if (!ops || !ops->run) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    transcribe_diarize_params p{};
    transcribe_diarize_params_init(&p);
    if (params) {
        if (params->struct_size < 16) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
        p.ext = params->ext;
    }
    if (p.ext) {
        transcribe_ext_header h;
        std::memcpy(&h, p.ext, 12);
        if (h.struct_size < 16) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
        const auto accepts = s->model->ops->accepts_ext_kind;
        if (!accepts || !accepts(s->model, TRANSCRIBE_EXT_SLOT_DIARIZE, h.kind)) {
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
    }
    if (ops->run_validate) {
        const transcribe_status st = ops->run_validate(&p);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    transcribe::SpeakerActivity act;
    const transcribe_status st = ops->run(s, samples, n, &p, act);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (act.speakers < 0 || act.frames < 0 ||
        act.probs.size() != static_cast<size_t>(act.frames) * static_cast<size_t>(act.speakers)) {
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s->activity = std::move(act);
    transcribe::probs_to_segments(s->activity.probs.data(), s->activity.frames, s->activity.speakers,
                                  s->activity.ms_per_frame, s->speaker_segments);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

extern "C" {

transcribe_diarize_params * transcribe_diarize_params_init(transcribe_diarize_params * p) {
    if (!p) return p;
    std::memset(p, 0, sizeof *p);
    p->struct_size = sizeof *p;
    return p;
}

transcribe_sortformer_diarize_ext * transcribe_sortformer_diarize_ext_init(transcribe_sortformer_diarize_ext * e) {
    if (!e) return e;
    std::memset(e, 0, sizeof *e);
    e->struct_size = sizeof *e;
    e->kind = TRANSCRIBE_EXT_KIND_SFDR;
    e->preset = TRANSCRIBE_SORTFORMER_PRESET_MODEL;
    return e;
}

int32_t transcribe_diarize_max_speakers(const transcribe_model * model) {
    const transcribe::DiarizeOps * ops = ops_of(model);
    return ops && ops->max_speakers ? ops->max_speakers(model) : 0;
}

transcribe_status transcribe_diarize_session_init(transcribe_model * model, const transcribe_session_params * params,
                                                  transcribe_diarize_session ** out_session) {
    if (!out_session) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out_session = nullptr;
    if (!model) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!(model->roles & TRANSCRIBE_ROLE_DIARIZE)) return TRANSCRIBE_STATUS_ROLE_NOT_SERVED;
    transcribe_session_params defaults;
    transcribe_session_params_init(&defaults);
    const transcribe_session_params * p = params ? params : &defaults;
    if (p->struct_size < 16) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    if (p->n_threads < 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const transcribe::DiarizeOps * ops = ops_of(model);
    if (!ops || !ops->new_session) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    transcribe_diarize_session * s = nullptr;
    const transcribe_status st =
        transcribe::guarded("transcribe_diarize_session_init", [&] { return ops->new_session(model, &s); });
    if (st != TRANSCRIBE_STATUS_OK || !s) {
        transcribe_diarize_session_free(s);
        return st != TRANSCRIBE_STATUS_OK ? st : TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s->model = model;
    s->n_threads = p->n_threads;
    *out_session = s;
    return TRANSCRIBE_STATUS_OK;
}

void transcribe_diarize_session_free(transcribe_diarize_session * session) {
    if (!session) return;
    transcribe::guarded_teardown("transcribe_diarize_session_free", [&] { delete session; });
}

void transcribe_diarize_session_set_abort_callback(transcribe_diarize_session * session,
                                                   transcribe_abort_callback callback, void * user_data) {
    if (!session) return;
    session->abort_callback = callback;
    session->abort_user_data = user_data;
}

transcribe_status transcribe_diarize(transcribe_diarize_session * session, const float * samples, int32_t n_samples,
                                     const transcribe_diarize_params * params) {
    const transcribe_status st =
        transcribe::guarded(k_diarize, [&] { return diarize_inner(session, samples, n_samples, params); });
    if (session) {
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
    return s && !s->activity.probs.empty() ? s->activity.probs.data() : nullptr;
}
int32_t transcribe_diarize_n_segments(const transcribe_diarize_session * s) {
    return s ? static_cast<int32_t>(s->speaker_segments.size()) : 0;
}

transcribe_status transcribe_diarize_get_segment(const transcribe_diarize_session * s, int32_t index,
                                                 transcribe_speaker_segment * out) {
    if (!out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < 32) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    std::memset(reinterpret_cast<unsigned char *>(out) + 8, 0, 24);
    if (!s || index < 0 || static_cast<size_t>(index) >= s->speaker_segments.size()) return TRANSCRIBE_STATUS_OK;
    const transcribe::SpeakerSegmentEntry & e = s->speaker_segments[static_cast<size_t>(index)];
    out->t0_ms = e.t0_ms;
    out->t1_ms = e.t1_ms;
    out->speaker = e.speaker;
    out->confidence = e.confidence;
    return TRANSCRIBE_STATUS_OK;
}

float transcribe_diarize_ms(const transcribe_diarize_session * s) {
    return s ? static_cast<float>(s->encode_us) / 1000.0f : 0.0f;
}

}  // extern "C"
