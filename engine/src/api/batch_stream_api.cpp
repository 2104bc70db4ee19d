// Batch runs, per-utterance results and streams of the flat interface. The
// architectures' batch and stream slots are reached only from here.
#include <cstring>

#include "core/guard.h"
#include "core/log.h"
#include "core/model.h"
#include "core/records.h"
#include "core/run_checks.h"
#include "runtime/session_compute.h"
#include "transcribe.h"

// These asserts pin the record layout that callers of the flat interface compile against. Moving
// or resizing a field stops the build instead of silently shifting what a caller reads or writes.
static_assert(sizeof(transcribe_stream_params) == 16 && offsetof(transcribe_stream_params, ext) == 8);
static_assert(offsetof(transcribe_stream_update, text_changed) == 8);
static_assert(offsetof(transcribe_stream_update, audio_ms) == 16);
static_assert(offsetof(transcribe_stream_update, committed_ms) == 24);
static_assert(offsetof(transcribe_stream_update, pending_ms) == 32);
static_assert(sizeof(transcribe_parakeet_stream_ext) == 24);
static_assert(offsetof(transcribe_parakeet_stream_ext, att_context_right) == 16);
static_assert(sizeof(transcribe_parakeet_buffered_ext) == 32);
static_assert(offsetof(transcribe_parakeet_buffered_ext, left_ms) == 16);
static_assert(offsetof(transcribe_parakeet_buffered_ext, chunk_ms) == 20);
static_assert(offsetof(transcribe_parakeet_buffered_ext, right_ms) == 24);

namespace transcribe {
namespace {

// The stream record's size and its extension's header, and whether the
// model takes that extension in the STREAM slot.
transcribe_status check_stream_params(const transcribe_model & m, const transcribe_stream_params * stream) {
    // A null stream record is accepted as it is, so the architecture's stream slots can be handed
    // a null pointer and must cope with one.
    if (!stream) return TRANSCRIBE_STATUS_OK;
    // The size is tested before ext is read, because a shorter record may end before that field at
    // offset 8. A larger record passes.
    if (stream->struct_size < sizeof(transcribe_stream_params)) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    return check_ext_slot(m, TRANSCRIBE_EXT_SLOT_STREAM, stream->ext);
}

// Common checks of validate and begin: 0 with the checked run parameters.
transcribe_status stream_checks(transcribe_session * s, const transcribe_run_params * params,
                                const transcribe_stream_params * stream, transcribe_run_params & p) {
    // Once this passes and the checks return OK, validate and begin dereference
    // session->model->ops without testing it again.
    if (!s || !s->model || !s->model->ops) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_status st = checked_run_params(s, params, p, false);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    return check_stream_params(*s->model, stream);
}

// Reads the session without a null test, so feed and finalize check the pointer first. The state
// is 1 only between a successful begin and whatever ends the stream.
bool stream_active(const transcribe_session * s, const char * entry) {
    if (s->stream_state == 1) return true;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: no active stream on this session; call transcribe_stream_begin first", entry);
    return false;
}

// Releases the scratch under a guard of its own, separate from the run's. The release status
// reaches the caller only when the run itself succeeded; a run that failed keeps its own, more
// useful status.
void release_scratch_guarded(transcribe_session * s, const char * entry, transcribe_status & st) {
    const transcribe_status rs = guarded(entry, [&]() -> transcribe_status {
        s->release_scratch();
        return TRANSCRIBE_STATUS_OK;
    });
    if (st == TRANSCRIBE_STATUS_OK) st = rs;
}

}  // namespace
}  // namespace transcribe

using namespace transcribe;

extern "C" {

transcribe_stream_params * transcribe_stream_params_init(transcribe_stream_params * params) {
    return zeroed_record(params);
}

transcribe_stream_update * transcribe_stream_update_init(transcribe_stream_update * record) {
    return zeroed_record(record);
}

transcribe_parakeet_stream_ext * transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext * ext) {
    // When zeroed_record returns null there is no record to fill, so the kind and the default
    // below are skipped.
    if (!zeroed_record(ext)) return ext;
    ext->kind = TRANSCRIBE_EXT_KIND_PKST;
    // Written after the zeroing, so a field the caller leaves alone reads -1 and can be told from
    // an explicit 0.
    ext->att_context_right = -1;
    return ext;
}

transcribe_parakeet_buffered_ext * transcribe_parakeet_buffered_ext_init(transcribe_parakeet_buffered_ext * ext) {
    if (!zeroed_record(ext)) return ext;
    ext->kind = TRANSCRIBE_EXT_KIND_PKBS;
    // The three lengths start at -1 for the same reason as the stream extension's context: 0 stays
    // distinguishable from a field left alone.
    ext->left_ms = ext->chunk_ms = ext->right_ms = -1;
    return ext;
}

transcribe_status transcribe_run_batch(transcribe_session * session, const float * const * samples,
                                       const int32_t * n_samples, int32_t n_items,
                                       const transcribe_run_params * params) {
    constexpr const char * entry = "transcribe_run_batch";
    if (!session) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Dropped before the other arguments are looked at, so even a refused call leaves
    // transcribe_n_results at 0. The outputs of the last single run survive until
    // clear_run_outputs below.
    session->results.clear();
    if (!samples || !n_samples || n_items < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    for (int32_t i = 0; i < n_items; ++i) {
        // One non-finite sample in any item refuses the whole batch before the model is involved.
        // Items that are null or shorter than one sample are skipped here, not refused: with
        // lengths 16000 and 0 only the first is scanned, and both go on to the architecture's
        // run_batch.
        if (samples[i] && n_samples[i] >= 1 && !finite_samples(samples[i], n_samples[i])) {
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }
    }
    // Tells the code after the guard whether the run got past its checks. It is set before the
    // outputs are cleared, so a failure at any later step still leads to the release, while a
    // refused call leaves the scratch alone.
    bool scratch = false;
    transcribe_status st = guarded(entry, [&]() -> transcribe_status {
        transcribe_run_params p;
        const transcribe_status checked = checked_run_params(session, params, p, true);
        if (checked != TRANSCRIBE_STATUS_OK) return checked;
        transcribe_model * m = session->model;
        // A model that offers no batches is answered before the last run's
        // result is cleared.
        if (!m || !m->ops || !m->ops->run_batch) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
        scratch = true;
        session->clear_run_outputs();
        // An abort seen by an earlier run must not carry over into this one.
        session->aborted = false;
        return m->ops->run_batch(session, samples, n_samples, n_items, &p);
    });
    if (scratch) release_scratch_guarded(session, entry, st);
    return st;
}

int32_t transcribe_n_results(const transcribe_session * session) {
    return session ? static_cast<int32_t>(session->results.size()) : 0;
}

// Makes one stored batch item the session's current result. The return value speaks only of the
// selection: choosing an item whose own run failed still returns OK, and the failure is found in
// item_status. Valid indexes run from 0 to transcribe_n_results minus 1.
transcribe_status transcribe_select_result(transcribe_session * session, int32_t index,
                                           transcribe_status * item_status) {
    if (!session || index < 0 || static_cast<size_t>(index) >= session->results.size()) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    return guarded("transcribe_select_result", [&]() -> transcribe_status {
        const transcribe_session::ResultSet & r = session->results[static_cast<size_t>(index)];
        session->restore_result(r);
        if (item_status) *item_status = r.status;
        return TRANSCRIBE_STATUS_OK;
    });
}

transcribe_status transcribe_stream_validate(const transcribe_session * session, const transcribe_run_params * params,
                                             const transcribe_stream_params * stream) {
    return guarded("transcribe_stream_validate", [&]() -> transcribe_status {
        // The checks and the architecture's slot take a mutable session, since begin shares them.
        // No line of this function assigns a session field, and stream_state in particular stays
        // as it was.
        auto * s = const_cast<transcribe_session *>(session);
        transcribe_run_params p;
        const transcribe_status st = stream_checks(s, params, stream, p);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        if (!s->model->ops->stream_validate) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
        return s->model->ops->stream_validate(s, &p, stream);
    });
}

transcribe_status transcribe_stream_begin(transcribe_session * session, const transcribe_run_params * params,
                                          const transcribe_stream_params * stream) {
    return guarded("transcribe_stream_begin", [&]() -> transcribe_status {
        transcribe_run_params p;
        const transcribe_status st = stream_checks(session, params, stream, p);
        // Refusals here and at the slot test below return before stream_state is cleared, so they
        // do not end an earlier stream.
        if (st != TRANSCRIBE_STATUS_OK) return st;
        const ArchOps & ops = *session->model->ops;
        // All three slots are required up front. Feed and finalize rely on this: they call their
        // slots without a null test, because an active stream proves that begin found them.
        if (!ops.stream_begin || !ops.stream_feed || !ops.stream_finalize) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
        // Any earlier stream ends here, whatever the begin gives.
        session->stream_state = 0;
        // Batch items are dropped as well, so transcribe_n_results gives 0 once a stream has been
        // started.
        session->results.clear();
        session->aborted = false;
        // The timings are zeroed here and not in feed or finalize, so they can cover the whole
        // stream and not just its last chunk.
        session->mel_us = session->encode_us = session->decode_us = 0;
        const transcribe_status begun = ops.stream_begin(session, &p, stream);
        // Set only after the slot reports OK. If begin fails the state stays 0, and later feeds
        // are refused by stream_active.
        if (begun == TRANSCRIBE_STATUS_OK) session->stream_state = 1;
        return begun;
    });
}

transcribe_status transcribe_stream_feed(transcribe_session * session, const float * samples, int32_t n_samples,
                                         transcribe_stream_update * update) {
    constexpr const char * entry = "transcribe_stream_feed";
    // An empty chunk is legal, even with a null pointer; only a positive count needs samples.
    if (!session || n_samples < 0 || (n_samples > 0 && !samples)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!stream_active(session, entry)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // A non-finite chunk is refused before the slot sees it, so the stream stays active and the
    // caller can feed a corrected chunk.
    if (n_samples > 0 && !finite_samples(samples, n_samples)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Stands in for the samples of an empty chunk, so the slot gets a valid pointer together with
    // the count 0.
    static const float none = 0.0f;
    transcribe_status st = guarded(entry, [&]() -> transcribe_status {
        session->aborted = false;
        return session->model->ops->stream_feed(session, n_samples > 0 ? samples : &none, n_samples, update);
    });
    // An aborted chunk does not end the stream: the state stays 1, and the next feed or finalize
    // clears the aborted flag and goes on.
    if (st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_ABORTED) {
        // The stream keeps its compute scratch between feeds; only the pool sleeps.
        guarded_teardown(entry, [&] { pause_session_cpu(*session); });
        return st;
    }
    // The failed chunk may have advanced part of the stream's state: going
    // on would decode against caches that no longer match.
    session->stream_state = 0;
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: the stream ended after a failed chunk (%s); begin a new stream", entry,
            transcribe_status_string(st));
    guarded_teardown(entry, [&] { pause_session_cpu(*session); });
    return st;
}

transcribe_status transcribe_stream_finalize(transcribe_session * session, transcribe_stream_update * update) {
    constexpr const char * entry = "transcribe_stream_finalize";
    if (!session) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!stream_active(session, entry)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_status st = guarded(entry, [&]() -> transcribe_status {
        session->aborted = false;
        return session->model->ops->stream_finalize(session, update);
    });
    // The chunk graph stays for the session's next stream; the pool sleeps.
    guarded_teardown(entry, [&] { pause_session_cpu(*session); });
    // An aborted finalize leaves the stream active, so finalize can be called again. Success and
    // every other failure end it, and a further feed or finalize needs a new begin.
    if (st != TRANSCRIBE_STATUS_ABORTED) session->stream_state = 0;
    return st;
}

transcribe_status transcribe_stream_reset(transcribe_session * session) {
    constexpr const char * entry = "transcribe_stream_reset";
    if (!session || !session->model || !session->model->ops) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!session->model->ops->stream_reset) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    // Any state: a finalized stream, or one a failed chunk ended, still
    // holds its audio (a buffered stream all of it) until a begin or this.
    transcribe_status st = guarded(entry, [&]() -> transcribe_status { return session->model->ops->stream_reset(session); });
    // Cleared whatever the slot returned, so a failed reset also leaves no active stream. A model
    // without the reset slot has returned earlier, with its state unchanged.
    session->stream_state = 0;
    guarded_teardown(entry, [&] { pause_session_cpu(*session); });
    return st;
}

}  // extern "C"
