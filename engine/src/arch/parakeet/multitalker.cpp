// The multi-speaker run: diarize, pick the active speakers, transcribe once
// per speaker, merge.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arch/parakeet/multitalker.h"
#include "arch/parakeet/parakeet_run.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/sortformer/diar_streaming.h"
#include "core/log.h"
#include "core/results.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"

namespace transcribe::parakeet {

namespace {

using stage_clock::Clock;
using stage_clock::us_since;

// The diarizer's stream settings, aligned with the recogniser's chunks.
sortformer::SortformerStreamParams aligned_params(const ParakeetModel & m) {
    // Starts from the diarizer's own settings and overrides the lengths that must match the
    // recogniser's, so both advance by the same chunks.
    sortformer::SortformerStreamParams p = sortformer::resolve_stream_params(m.diarizer->hp, 0);
    const ParakeetHParams & hp = m.hp;
    // Counted in encoder frames: a right context of 6 gives chunks of 7.
    p.chunk_len = hp.att_context_right + 1;
    p.lc = 0;
    p.rc = 0;
    p.fifo_len = 188;
    p.spkcache_len = 188;
    p.spkcache_update_period = 188;
    // Counted in mel frames: with 1 first frame, subsampling 8 and right context 6, this is 1 + 8
    // * 6 = 49.
    p.first_chunk_mel = hp.sampling_frames_first + hp.subsampling_factor * hp.att_context_right;
    p.context_mel = hp.pre_encode_cache_size;
    p.drop_frames = hp.drop_extra_pre_encoded;
    return p;
}

}  // namespace

// Lists the frames to keep for one speaker, in whole chunks of g frames; probs holds Q rows of S
// speakers. With Q = 10 and g = 4 there are 3 chunks, the last one short. Empty when g < 1 or Q is
// 0.
std::vector<int32_t> kept_frames(const float * probs, int32_t Q, int32_t S, int32_t speaker, int32_t g) {
    std::vector<int32_t> keep;
    if (g < 1) return keep;
    const int32_t n_chunks = (Q + g - 1) / g;
    for (int32_t i = 0; i < n_chunks; ++i) {
        float best = 0.0f;
        // The window covers the previous chunk as well as this one, so the chunk after the
        // speaker's last active one is also kept.
        for (int32_t f = std::max((i - 1) * g, 0); f < std::min((i + 1) * g, Q); ++f) {
            best = std::max(best, probs[static_cast<size_t>(f) * S + speaker]);
        }
        if (!(best > 0.5f)) continue;
        // The last chunk runs to Q inclusive, so the list can hold index Q, which has no row in
        // probs; do not index probs with it.
        const int32_t end = i == n_chunks - 1 ? Q + 1 : std::min((i + 1) * g, Q);
        for (int32_t f = i * g; f < end; ++f) keep.push_back(f);
    }
    return keep;
}

namespace {

// Moves the texts and lists out of the session but leaves its timings, which the caller still
// reads. The session needs clear_result before its next pass.
SpeakerDecode take_result(ParakeetSession & s, int32_t speaker) {
    SpeakerDecode d;
    d.speaker = speaker;
    d.tokens = std::move(s.tokens);
    d.words = std::move(s.words);
    d.segments = std::move(s.segments);
    d.full_text = std::move(s.full_text);
    d.raw_text = std::move(s.raw_text);
    return d;
}

}  // namespace

// Diarizes the whole audio once, then decodes it for each active speaker and merges the results
// into the session. All passes share the session's scheduler, so they run one after another.
transcribe_status run_multitalker(ParakeetSession & s, const ParakeetModel & m, const float * samples,
                                  int64_t n_samples, const transcribe_run_params & params) {
    if (!m.diarizer || !m.diar_mel || !m.mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    const char * mode = switches::multitalker_mode.value();
    // Only the exact value "masked" turns kernel mode off; an unset switch or another value leaves
    // it on.
    const bool kernel_mode = !(mode && std::strcmp(mode, "masked") == 0);
    const bool offline = switches::multitalker_offline.set();
    const sortformer::SortformerEmbedded & diar = *m.diarizer;

    // Diarize.
    std::vector<float> feats;
    int32_t n_mels = 0, T = 0;
    transcribe_status st = m.diar_mel->compute(samples, static_cast<size_t>(n_samples), feats, n_mels, T, 0, 0);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (!ensure_session_sched(s, m.plan, kEncoderGraphNodes, "parakeet multitalker",
                              "parakeet multitalker: ggml_backend_sched_new failed")) {
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Made on the first run and kept in the session, so later runs reuse it.
    if (!s.diar_scratch) s.diar_scratch = std::make_shared<sortformer::DiarStreamScratch>();
    const auto t_diar = Clock::now();
    debug::push_name_prefix("mt.diar");
    st = sortformer::run_diar_streaming_core(*s.diar_scratch, diar.hp, diar.enc_hp, diar.enc, diar.w,
                                             m.choices, s.sched, s.n_threads, aligned_params(m),
                                             feats.data(), n_mels, T, &s);
    debug::pop_name_prefix();
    // Comes before the status check so that it also runs after a failed stream; the state in the
    // scratch is still read below.
    s.diar_scratch->free_ctx();
    const int64_t diar_us = us_since(t_diar);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    const int32_t sub = diar.hp.enc_subsampling_factor > 0 ? diar.hp.enc_subsampling_factor : 8;
    const int32_t N = diar.hp.max_speakers;
    const sortformer::SortformerStreamState & state = s.diar_scratch->state;
    // Mel frames divided by the subsampling, rounded up (1001 / 8 gives 126), but no more than the
    // rows the diarizer really produced.
    const int32_t Q = std::min((T + sub - 1) / sub, state.output_frames);
    const std::vector<float> probs(state.output.begin(), state.output.begin() + static_cast<std::ptrdiff_t>(Q) * N);
    if (debug::enabled()) {
        const int64_t shape[2] = {Q, N};
        debug::dump_host_f32("mt.diar.probs", probs.data(), static_cast<int64_t>(probs.size()), shape, 2, "diarize");
    }

    // One frame above 0.5 makes a speaker active. The list is in ascending order without
    // duplicates.
    std::vector<int32_t> active;
    for (int32_t k = 0; k < N; ++k) {
        for (int32_t f = 0; f < Q; ++f) {
            if (probs[static_cast<size_t>(f) * N + k] > 0.5f) {
                active.push_back(k);
                break;
            }
        }
    }
    // No active speaker is a valid outcome: the result is empty, the status OK, and only the
    // diarization time is reported.
    if (active.empty()) {
        s.mel_us = 0;
        s.encode_us = diar_us;
        s.decode_us = 0;
        s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
        s.has_result = true;
        return TRANSCRIBE_STATUS_OK;
    }
    // Milliseconds per diarizer frame: a hop of 1280 at 16000 Hz gives 80. Without a sample rate
    // it is 0.
    const double frame_ms =
        diar.hp.sample_rate > 0 ? static_cast<double>(diar.hp.frame_hop) * 1000.0 / diar.hp.sample_rate : 0.0;

    // One pass per active speaker.
    std::vector<SpeakerDecode> decodes;
    decodes.reserve(active.size());
    int64_t mel_us = 0, encode_us = 0, decode_us = 0;
    if (!offline) {
        st = run_streaming_passes(s, m, samples, n_samples, params, probs.data(), Q, N, active, kernel_mode, decodes,
                                  mel_us, encode_us, decode_us);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    } else {
        const int32_t g = m.hp.att_context_right + 1;
        for (int32_t k : active) {
            // The pass carries two masks of Q frames: the speaker's own probabilities as they are,
            // and a 0 or 1 flag for frames where another active speaker is above 0.5.
            MultitalkerPass pass;
            pass.kernel_mode = kernel_mode;
            pass.spk_mask.resize(static_cast<size_t>(Q));
            pass.bg_mask.assign(static_cast<size_t>(Q), 0.0f);
            for (int32_t f = 0; f < Q; ++f) {
                pass.spk_mask[static_cast<size_t>(f)] = probs[static_cast<size_t>(f) * N + k];
                for (int32_t o : active) {
                    if (o != k && probs[static_cast<size_t>(f) * N + o] > 0.5f) pass.bg_mask[static_cast<size_t>(f)] = 1.0f;
                }
            }
            if (kernel_mode) {
                pass.keep = kept_frames(probs.data(), Q, N, k, g);
                // An active speaker has a frame above 0.5, so the list can be empty only when g is
                // below 1; that speaker then gets no decode.
                if (pass.keep.empty()) continue;
            }
            // Each pass runs with automatic timestamps; the caller's choice is applied after the
            // merge.
            transcribe_run_params p = params;
            p.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
            s.clear_result();
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "mt.spk%d", k);
            debug::push_name_prefix(prefix);
            st = run_one_shot_inner(s, m, samples, n_samples, p, &pass);
            debug::pop_name_prefix();
            if (st != TRANSCRIBE_STATUS_OK) return st;
            SpeakerDecode d = take_result(s, k);
            // Only kernel mode fills pass.keep, so only its times need mapping through that list.
            // The frame length is cut to whole milliseconds.
            if (kernel_mode) map_kept_times(d, static_cast<int32_t>(frame_ms), pass.keep);
            decodes.push_back(std::move(d));
            // take_result left these in the session; they must be added up before the next
            // clear_result.
            mel_us += s.mel_us;
            encode_us += s.encode_us;
            decode_us += s.decode_us;
        }
    }

    // Merge, speaker segments, granularity.
    merge_speaker_decodes(s, decodes);
    // Speaker segments come from the diarizer's probabilities, not from the decoded tokens, and
    // cover all N columns.
    probs_to_segments(probs.data(), Q, N, frame_ms, s.speaker_segments);
    // An automatic request resolves to the finest kind the model's capabilities name in
    // max_timestamps.
    const int32_t g = params.timestamps == TRANSCRIBE_TIMESTAMPS_AUTO ? m.caps.max_timestamps : params.timestamps;
    apply_granularity(s, g);
    s.has_result = true;
    s.mel_us = mel_us;
    // Diarization is booked as encoder time; its mel features were computed before that clock
    // started and are not counted.
    s.encode_us = encode_us + diar_us;
    s.decode_us = decode_us;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
