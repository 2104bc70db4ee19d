// Voice-activity entry points of the flat interface: sessions, reset and
// scoring through the model's voice-activity table.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "api/init_common.h"
#include "core/guard.h"
#include "core/model.h"
#include "core/run_checks.h"
#include "runtime/session_compute.h"
#include "transcribe.h"

namespace {

// Gives NULL for a missing model, a missing table or a model without the voice-activity role. The
// functions below therefore need to test only this one pointer before looking at a single
// operation.
const transcribe::VadOps * ops_of(const transcribe_model * m) {
    return m && m->ops && (m->roles & TRANSCRIBE_ROLE_VAD) ? m->ops->vad_ops : nullptr;
}

}  // namespace

extern "C" {

int32_t transcribe_vad_frame_samples(const transcribe_model * model) {
    const transcribe::VadOps * ops = ops_of(model);
    // Zero stands for "no fixed answer": the model has no voice-activity role or its table does
    // not state a frame size.
    return ops && ops->frame_samples ? ops->frame_samples(model) : 0;
}

transcribe_status transcribe_vad_session_init(transcribe_model * model, const transcribe_session_params * params,
                                              transcribe_vad_session ** out_session) {
    const transcribe::VadOps * ops = ops_of(model);
    transcribe_vad_session * s = nullptr;
    const transcribe_status st = transcribe::open_role_session(
        "transcribe_vad_session_init", model, TRANSCRIBE_ROLE_VAD, params, out_session,
        ops && ops->new_session && ops->reset && ops->score, ops ? ops->new_session : nullptr,
        transcribe_vad_session_free, s);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // A new session is reset before the caller receives it, so scoring can start without a
    // separate transcribe_vad_reset. The reset's status goes to hand_out together with the
    // session.
    const transcribe_status reset = transcribe::guarded("transcribe_vad_session_init", [&] {
        ops->reset(s);
        return TRANSCRIBE_STATUS_OK;
    });
    return transcribe::hand_out(reset, s, transcribe_vad_session_free, out_session);
}

void transcribe_vad_session_free(transcribe_vad_session * session) {
    if (!session) return;
    transcribe::guarded_teardown("transcribe_vad_session_free", [&] { delete session; });
}

transcribe_status transcribe_vad_reset(transcribe_vad_session * session) {
    if (!session) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const transcribe::VadOps * ops = ops_of(session->model);
    if (!ops || !ops->reset) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    return transcribe::guarded("transcribe_vad_reset", [&] {
        ops->reset(session);
        return TRANSCRIBE_STATUS_OK;
    });
}

// n_frames counts frames, not samples: samples must hold n_frames times the model's frame size,
// and probs needs room for n_frames values.
transcribe_status transcribe_vad_score(transcribe_vad_session * session, const float * samples, int64_t n_frames,
                                       float * probs) {
    if (!session) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Nothing to score is a success, even with NULL buffers, but a NULL session is refused first.
    if (n_frames < 1) return TRANSCRIBE_STATUS_OK;
    if (!samples || !probs) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const transcribe::VadOps * ops = ops_of(session->model);
    if (!ops || !ops->score) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    // Samples that are not numbers are refused before they reach the
    // stream, as by every other call that takes audio.
    const int64_t frame = ops->frame_samples ? ops->frame_samples(session->model) : 0;
    // The division comes first so that the product cannot overflow: with a frame of 512, any count
    // above 18014398509481983 is refused before multiplying. An unknown frame size skips the scan,
    // as the buffer's length cannot be derived.
    if (frame > 0 && (n_frames > INT64_MAX / frame || !transcribe::finite_samples(samples, n_frames * frame))) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    std::vector<float> scores;
    const transcribe_status st = transcribe::guarded("transcribe_vad_score", [&] {
        // Clears an abort left by an earlier call, so that it does not count against this one.
        session->aborted = false;
        return ops->score(session, samples, n_frames, scores);
    });
    // Copies no more than the caller's room, and no more than was produced: 3 scores for 5 frames
    // fill probs[0] to probs[2] and leave the rest untouched. This also runs after a failure, so
    // the status has to be checked before probs is used.
    std::copy_n(scores.begin(), std::min<std::size_t>(scores.size(), static_cast<std::size_t>(n_frames)), probs);
    // The scheduler stays for the next call; its workers sleep until then.
    transcribe::pause_session_cpu(*session);
    return st;
}

}  // extern "C"
