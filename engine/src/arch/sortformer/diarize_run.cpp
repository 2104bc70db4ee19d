/*
 * Runs a recording through the streaming diarizer and returns a frame-by-speaker probability
 * matrix. After diarize_new_session has made a session, diarize_run turns the samples into mel
 * features, resolves the stream settings from the preset and lets the streaming core fill the
 * session's scratch state, from which the result is copied. Features, scheduler and scratch stay
 * in the session between calls. The preset is read from the extension without a size check, so
 * diarize_run_validate has to accept the parameters first.
 */
#include "arch/sortformer/diarize_run.h"

#include <algorithm>
#include <cstring>

#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/parakeet/encoder_graph.h"
#include "arch/sortformer/sortformer_model.h"
#include "backend/transcribe_backend.h"
#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::sortformer {

extern const ArchOps arch;

namespace {

// The cast yields null for a null model as well as for one of another architecture, so callers
// test one pointer for both.
const SortformerModel * model_of(const transcribe_model * m) { return dynamic_cast<const SortformerModel *>(m); }

// Without an extension the preset is 0. Four bytes are read at offset 16, so the record must hold
// at least 20; diarize_run_validate asks for 24.
int32_t preset_of(const transcribe_diarize_params * params) {
    if (!params || !params->ext) return 0;
    int32_t preset = 0;
    std::memcpy(&preset, static_cast<const unsigned char *>(params->ext) + 16, sizeof preset);
    return preset;
}

transcribe_status ensure_scheduler(SortformerSession & s, const SortformerModel & m) {
    if (s.sched) return TRANSCRIBE_STATUS_OK;
    // The offline graph and the streaming graphs share this scheduler, so it is sized for the
    // larger of the two node limits.
    const int32_t nodes = std::max(kDiarGraphNodes, parakeet::kEncoderGraphNodes);
    return ensure_session_sched(s, m.plan, static_cast<size_t>(nodes), "sortformer") ? TRANSCRIBE_STATUS_OK
                                                                                      : TRANSCRIBE_STATUS_BACKEND_ERROR;
}

// A whole-input forward for comparing intermediate values; its output is
// not used.
transcribe_status offline_dump(SortformerSession & s, const SortformerModel & m, int32_t n_mels, int32_t T) {
    // The 16 MiB hold only tensor and graph records. The last field, no_alloc, leaves tensor data
    // to the scheduler, which is why the inputs are filled after allocation.
    ggml_init_params ip = {size_t(16) << 20, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    if (!ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    struct Free {
        ggml_context * c;
        ~Free() { ggml_free(c); }
    } guard{ctx};
    parakeet::EncoderBuild b = parakeet::build_encoder_graph(ctx, m.enc, m.enc_hp, T, blocks::KvCast::Auto,
                                                             m.enc_choices, 1, false);
    if (!b.mel_in || !b.output || !b.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_tensor * enc_out = conformer::named(b.output, "enc.fastconformer.out");
    // Marking a tensor as output keeps the allocator from reusing its memory for later nodes;
    // without that the dumps below could read overwritten values.
    ggml_set_output(enc_out);
    ggml_tensor * probs = build_forward_network(ctx, m.hp, m.w, enc_out);
    // The lookup by name gives null when the graph holds no such tensor, hence the tests before
    // marking and dumping.
    ggml_tensor * proj = ggml_get_tensor(ctx, "enc.encoder_proj.out");
    ggml_tensor * tf = ggml_get_tensor(ctx, "enc.transformer.out");
    for (ggml_tensor * t : {probs, proj, tf}) {
        if (t) ggml_set_output(t);
    }
    // Expanding backwards from probs takes in the encoder nodes too, so one compute fills each
    // dumped tensor.
    ggml_cgraph * g = ggml_new_graph_custom(ctx, parakeet::kEncoderGraphNodes, false);
    if (!g) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_build_forward_expand(g, probs);
    const transcribe_status st = ensure_scheduler(s, m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The reset drops the allocation of the graph that ran before. mel_in has no buffer until the
    // next call succeeds, so its data can only be set after that.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g, "sortformer", __LINE__, T)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_backend_tensor_set(b.mel_in, s.features.data(), 0, ggml_nbytes(b.mel_in));
    std::vector<float> scratch;
    parakeet::fill_attention_inputs(b, m.enc_hp.d_model, scratch);
    configure_session_threads(s, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, g) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sortformer offline forward: graph_compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    const int64_t shape[2] = {n_mels, T};
    debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(n_mels) * T, shape, 2, "diarize.offline");
    debug::dump_tensor("enc.fastconformer.out", enc_out, "diarize.offline");
    if (proj) debug::dump_tensor("enc.encoder_proj.out", proj, "diarize.offline");
    if (tf) debug::dump_tensor("enc.transformer.out", tf, "diarize.offline");
    debug::dump_tensor("diar.preds_offline", probs, "diarize.offline");
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

int32_t diarize_max_speakers(const transcribe_model * model) {
    const SortformerModel * m = model_of(model);
    return m ? m->hp.max_speakers : 0;
}

transcribe_status diarize_new_session(transcribe_model * model, transcribe_diarize_session ** out) {
    if (!out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    // *out is already null here, so a refused model leaves the caller no stale pointer.
    if (!model_of(model)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto * s = new SortformerSession();
    s->model = model;
    *out = s;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status diarize_run_validate(const transcribe_diarize_params * params) {
    if (!params || !params->ext) return TRANSCRIBE_STATUS_OK;
    const transcribe_status st = transcribe_ext_check(params->ext, TRANSCRIBE_EXT_KIND_SFDR, kSfdrMinSize);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The cast to unsigned lets one comparison refuse both ends: -1 becomes 4294967295, which is
    // above 3 just as 4 is.
    return static_cast<uint32_t>(preset_of(params)) > 3 ? TRANSCRIBE_STATUS_INVALID_ARGUMENT : TRANSCRIBE_STATUS_OK;
}

bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind) {
    return model && slot == TRANSCRIBE_EXT_SLOT_DIARIZE && kind == TRANSCRIBE_EXT_KIND_SFDR;
}

transcribe_status diarize_run(transcribe_diarize_session * session, const float * samples, int32_t n_samples,
                              const transcribe_diarize_params * params, SpeakerActivity & out) {
    auto * s = dynamic_cast<SortformerSession *>(session);
    if (!s || !samples || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const SortformerModel * m = model_of(s->model);
    if (!m || m->plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // An abort requested before the call ends it here, before the features are computed.
    if (kit::stop_asked(*s)) return TRANSCRIBE_STATUS_ABORTED;
    const int32_t preset = preset_of(params);
    debug::init();
    if (!m->mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    int32_t n_mels = 0, T = 0;
    transcribe_status st = m->mel->compute(samples, static_cast<size_t>(n_samples), s->features, n_mels, T, 0, 0);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    // The offline pass needs the features just computed, and its failure ends the call before any
    // streaming is done.
    if (debug::enabled() && switches::sortformer_offline_dump.value()) {
        st = offline_dump(*s, *m, n_mels, T);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }

    // Settings are resolved anew on each call, so one session can run with different presets.
    const SortformerStreamParams sp = resolve_stream_params(m->hp, preset);
    st = ensure_scheduler(*s, *m);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const auto t0 = stage_clock::Clock::now();
    st = run_diar_streaming_core(s->scratch, m->hp, m->enc_hp, m->enc, m->w, m->enc_choices, s->sched,
                                 s->n_threads, sp, s->features.data(), n_mels, T, s);
    // The times are stored before the status is tested, so a failed run still leaves its duration.
    // Encoding happens inside the core, so both fields carry the same figure.
    s->diarize_us = stage_clock::us_since(t0);
    s->encode_us = s->diarize_us;
    if (st != TRANSCRIBE_STATUS_OK) return st;

    const int32_t S = m->hp.max_speakers;
    // At least 1, so the division below cannot be by zero.
    const int32_t sub = std::max(m->enc_hp.subsampling_factor, 1);
    const SortformerStreamState & state = s->scratch.state;
    // Rounds up, so a partly filled last frame counts: with a subsampling factor of 8, 50 mel
    // frames give (50 + 7) / 8 = 7. The minimum keeps N within the rows the core stored, so the
    // copy below stays inside state.output.
    const int32_t N = std::min((T + sub - 1) / sub, state.output_frames);
    out.probs.assign(state.output.begin(), state.output.begin() + static_cast<std::ptrdiff_t>(N) * S);
    out.frames = N;
    out.speakers = S;
    // frame_hop counts samples per output frame: 1280 at 16000 Hz would give 80 ms.
    out.ms_per_frame = m->hp.sample_rate > 0 ? m->hp.frame_hop * 1000.0 / m->hp.sample_rate : 0.0;
    if (debug::enabled()) {
        const int64_t shape[2] = {N, S};
        debug::dump_host_f32("diar.probs", out.probs.data(), static_cast<int64_t>(out.probs.size()), shape, 2, "diarize");
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::sortformer
