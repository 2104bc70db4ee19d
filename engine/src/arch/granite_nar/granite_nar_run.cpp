// granite_nar sessions and the transcription run: features, the encoder with
// its BPE windows, the hypothesis, the projector, the slotted text, one
// decoder pass and the collapsed argmax as text. No decoding loop.
#include <algorithm>
#include <memory>

#include "arch/granite_nar/granite_nar.h"
#include "arch/kit/open_session.h"
#include "arch/kit/out_of_memory.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/session_graph.h"
#include "arch/kit/try.h"
#include "audio_lm/decode.h"
#include "core/stage_clock.h"
#include "backend/transcribe_backend.h"
#include "core/env.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"

namespace transcribe::granite_nar {

namespace {

using stage_clock::now_us;

// A no-alloc graph context freed with its owner.
struct Ctx {
    // Null when ggml_init fails, so each user checks ctx before building a graph in it.
    ggml_context * ctx = nullptr;
    explicit Ctx(size_t bytes) {
        // The last field turns on no_alloc: `bytes` has to cover tensor and graph records only,
        // and tensor data gets its memory later from the scheduler.
        ggml_init_params ip = {bytes, nullptr, true};
        ctx = ggml_init(ip);
    }
    ~Ctx() {
        if (ctx) ggml_free(ctx);
    }
    // The destructor frees ctx, so a copy would free the same context twice.
    Ctx(const Ctx &) = delete;
    Ctx & operator=(const Ctx &) = delete;
};

// A null tensor is skipped because a graph builder leaves out inputs it has no use for, such as
// the projector's padding when T fills its last window. The byte count comes from the vector, not
// from the tensor, so v must hold exactly as many values, of the same element type, as the tensor.
template <class T>
void upload(ggml_tensor * t, const std::vector<T> & v) {
    if (t) ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

// Freshly allocated graph memory holds leftovers, so a padding input must be written even though
// its values are zero.
void upload_zeros(ggml_tensor * t) {
    if (t) upload(t, std::vector<float>(static_cast<size_t>(ggml_nelements(t)), 0.0f));
}

// Concatenated I32 outputs, in order.
std::vector<int32_t> read_ids(const std::vector<ggml_tensor *> & parts) {
    std::vector<int32_t> ids;
    for (ggml_tensor * t : parts) {
        // The offset is taken before the resize, so each part lands behind the previous one: parts
        // of 3 and 2 ids fill places 0 to 2 and then 3 to 4.
        const size_t off = ids.size();
        ids.resize(off + static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, ids.data() + off, 0, ggml_nbytes(t));
    }
    return ids;
}

bool allocate(GraniteNarSession & s, ggml_cgraph * graph) {
    // One scheduler serves the encoder, projector and decoder graphs in turn. The reset drops the
    // allocation of the graph before, so whatever a later step needs from that graph must already
    // be copied to host memory.
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, k_name, __LINE__, -1);
}

ggml_status compute(GraniteNarSession & s, ggml_cgraph * graph) {
    configure_session_threads(s, s.n_threads);
    return ggml_backend_sched_graph_compute(s.sched, graph);
}

// Null stands for a tensor the graph was built without, such as the decoder logits outside debug
// runs.
void dump(const char * name, ggml_tensor * t, const char * stage) {
    if (t) debug::dump_tensor(name, t, stage);
}

}  // namespace

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    return kit::open_session<GraniteNarSession, GraniteNarModel>(
        model, arch, out,
        [&](GraniteNarSession & s, GraniteNarModel & m) { kit::start_session(s, m, params, false, true); });
}

transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    (void)params;  // no language, task, timestamp or prompt choice
    // 1.
    if (!samples || n_samples < 1 || !kit::session_of(session, arch)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // These unchecked casts rely on the session_of test above having accepted the session for this
    // architecture.
    auto & s = static_cast<GraniteNarSession &>(*session);
    const auto & m = static_cast<const GraniteNarModel &>(*s.model);
    const GraniteNarHParams & hp = m.hp;
    // A stop is read before the run and before each graph (encoder,
    // projector, decoder): each one is long on a long recording.
    if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    // 2.
    if (!m.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: model has no MelFrontend");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    if (m.plan.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // 3.
    const int64_t t_mel = now_us();
    // T comes back as the number of stacked rows, half the mel frames with an odd last frame
    // dropped: 101 frames give T = 50. Both later graphs over audio frames are sized by it.
    transcribe_status st = compute_mel_encoder_input(*m.mel, samples, n_samples, s.n_threads, s.features, s.T);
    if (st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: mel/stack failed (%s)", transcribe_status_string(st));
        return st;
    }
    s.mel_us = now_us() - t_mel;
    if (debug::enabled()) {
        const int64_t shape[2] = {s.T, hp.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                             "encoder");
    }
    const int32_t T = s.T;
    if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    // 4.
    TRANSCRIBE_TRY(kit::fresh_compute_ctx(s, k_encoder_ctx_bytes,
                                          "granite_nar run: compute context allocation failed — out of memory."));
    // 5.
    GraniteNarEncoderGraph enc = build_encoder_graph(s.compute_ctx, m.w, hp, T, s.enc_flash);
    // A builder reports failure through null members, so they are tested before anything is
    // allocated.
    if (!enc.graph || !enc.cat_out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // 6.
    if (!ensure_session_sched(s, m.plan, k_sched_nodes, k_name, "granite_nar run: sched_new failed")) {
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Inputs can be uploaded only after this succeeds; until then the graph's tensors have no
    // memory behind them.
    if (!allocate(s, enc.graph)) {
        return kit::oom("granite_nar run", "encoder graph allocation failed");
    }
    // 7.
    upload(enc.mel_in, s.features);
    upload(enc.pos_rows, precompute_pos_rows(hp.enc_context_size, hp.enc_max_pos_emb));
    {
        // The mask holds one square of enc_context_size by enc_context_size values per block and
        // starts as zeros. Only a partly filled last block gets its own square: with a context of
        // 4 and 3 blocks there are 48 values, and the copy lands on 32 to 47. When t_last equals
        // the context size the last block is full and stays zero too.
        const size_t cc = size_t(hp.enc_context_size) * size_t(hp.enc_context_size);
        std::vector<float> mask(cc * size_t(enc.n_blocks), 0.0f);
        if (enc.t_last >= 1 && enc.t_last < hp.enc_context_size) {
            const std::vector<float> last = precompute_last_block_mask(hp.enc_context_size, enc.t_last);
            std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(cc));
        }
        upload(enc.block_mask, mask);
    }
    upload_zeros(enc.zero_pad);
    // 8.
    const int64_t t_enc = now_us();
    const ggml_status es = compute(s, enc.graph);
    if (es != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: encoder compute failed (%d)", static_cast<int>(es));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.encode_us = now_us() - t_enc;
    // 9.
    if (debug::enabled()) {
        for (ggml_tensor * t : enc.taps) dump(ggml_get_name(t), t, "encoder");
    }
    // 10.
    s.captured.resize(static_cast<size_t>(ggml_nelements(enc.cat_out)));
    ggml_backend_tensor_get(enc.cat_out, s.captured.data(), 0, ggml_nbytes(enc.cat_out));

    // 11. The BPE hypothesis.
    std::vector<int32_t> hypothesis;
    if (enc.window_mass && enc.n_windows >= 1) {
        // One mass per window, while the ids arrive in several tensors; the collapse below refuses
        // the pair if the counts differ.
        std::vector<float> masses(static_cast<size_t>(enc.n_windows));
        ggml_backend_tensor_get(enc.window_mass, masses.data(), 0, masses.size() * sizeof(float));
        const std::vector<int32_t> ids = read_ids(enc.bpe_ids);
        // Repeats merge unless a blank lies between them, and with blank id 0 the other classes
        // move down by one. With enough mass in each window, classes 5 5 0 5 become the tokens 4
        // 4.
        if (!collapse_bpe_window_ids(ids, masses, hp.enc_bpe_blank_id, hypothesis)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: BPE head emitted %zu window ids but %zu window masses",
                    ids.size(), masses.size());
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
    }
    // The hypothesis goes to the decoder's embedding as token ids: a head with
    // classes past the decoder's vocabulary (a damaged file) must not reach it.
    for (const int32_t id : hypothesis) {
        if (id < 0 || id >= hp.dec_vocab_size) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "granite_nar run: the BPE head named token %d, past the decoder's %d-token vocabulary", id,
                    hp.dec_vocab_size);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // Also reached when every window was blank. It counts as success and saves the projector and
    // decoder passes.
    if (hypothesis.empty()) {
        // 21. Silence (or no BPE head): the empty result.
        audio_lm::set_text_result(s, "", "", n_samples, hp.sample_rate);
        return TRANSCRIBE_STATUS_OK;
    }

    // 12, 13. Projector.
    if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    {
        // The context lives only for this block; audio_embd is what remains of the projector once
        // it closes.
        Ctx pc(k_projector_ctx_bytes);
        if (!pc.ctx) {
            return kit::oom("granite_nar run", "projector compute context allocation failed");
        }
        GraniteNarProjectorGraph prj = build_projector_graph(pc.ctx, m.w, hp, T);
        // build_projector_graph returns early with a null graph for settings it can't use, for
        // instance a width that the head count doesn't divide.
        if (!prj.graph || !prj.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!allocate(s, prj.graph)) {
            return kit::oom("granite_nar run", "projector graph allocation failed");
        }
        // The encoder's captured output must have as many values as enc_in: T rows holding all
        // captured layers side by side.
        upload(prj.enc_in, s.captured);
        upload_zeros(prj.t_pad_zero);
        const ggml_status ps = compute(s, prj.graph);
        if (ps != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: projector compute failed (%d)", static_cast<int>(ps));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        if (debug::enabled()) {
            dump("proj.qformer.out", prj.qformer_out, "projector");
            dump("proj.out", prj.out, "projector");
        }
        // 14. Only the windows the audio covers.
        s.n_audio = std::min(prj.tokens, T / hp.prj_downsample_rate);
        // Rows of prj.out run in time order, so reading a prefix drops the tokens made from
        // padding. With windows of 15 frames, a rate of 5 and T = 32, the projector makes 9
        // tokens, but 32 / 5 keeps 6; the seventh would mix 2 real frames with 3 padded ones.
        s.audio_embd.resize(size_t(s.n_audio) * size_t(hp.prj_llm_dim));
        ggml_backend_tensor_get(prj.out, s.audio_embd.data(), 0, s.audio_embd.size() * sizeof(float));
    }
    // Happens when T is below the downsample rate, for example 3 frames at a rate of 5. The
    // hypothesis is then dropped as well.
    if (s.n_audio < 1) {
        audio_lm::set_text_result(s, "", "", n_samples, hp.sample_rate);
        return TRANSCRIBE_STATUS_OK;
    }

    // 15. The hypothesis with insertion slots, within the context.
    std::vector<int32_t> slotted;
    // The end token fills the slots, and there are at least 8 positions: tokens a b become e a e b
    // e e e e, with e the end token. Slots the decoder leaves as e vanish in the final collapse.
    add_insertion_slots(hypothesis, hp.dec_eos_id, slotted);
    const int32_t n_text = static_cast<int32_t>(slotted.size());
    // The session's n_ctx can only lower the model's limit; zero, negative or larger values leave
    // the model's own.
    const int32_t limit =
        s.n_ctx > 0 && s.n_ctx < hp.dec_max_position_embeddings ? s.n_ctx : hp.dec_max_position_embeddings;
    // Added in 64 bits so that a very long input can't overflow the sum and slip under the limit.
    if (int64_t(s.n_audio) + n_text > limit) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten "
                "audio or see transcribe_capabilities.max_audio_ms.",
                s.n_audio, n_text, limit);
        return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
    }
    // 16. The decoder scales its whole input; the audio part is pre-divided.
    if (hp.dec_embedding_multiplier > 0.0f) {
        // With a multiplier of 12, a value of 6 is stored as 0.5 and is 6 again inside the
        // decoder. This changes audio_embd in place, so it must run exactly once after each read
        // from the projector.
        const float inv = 1.0f / hp.dec_embedding_multiplier;
        for (float & v : s.audio_embd) v *= inv;
    }

    // 17 to 19. Decoder.
    if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    std::vector<int32_t> final_ids;
    {
        Ctx dc(k_decoder_ctx_bytes);
        if (!dc.ctx) {
            return kit::oom("granite_nar run", "decoder compute context allocation failed");
        }
        // Debug runs ask for the full text logits so they can be dumped; otherwise the class ids
        // suffice and far less is read back.
        const bool logits = debug::enabled();
        GraniteNarDecoderGraph dec = build_forward_graph(dc.ctx, m.w, hp, s.n_audio, n_text, s.dec_flash, logits);
        if (!dec.graph || (!dec.text_logits && dec.argmax_ids.empty())) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        if (!allocate(s, dec.graph)) {
            return kit::oom("granite_nar run", "decoder graph allocation failed");
        }
        upload(dec.audio_in, s.audio_embd);
        upload(dec.text_ids, slotted);
        // Audio and text share one count without a restart: 6 audio rows and 8 text tokens take
        // positions 0 to 13.
        std::vector<int32_t> positions(static_cast<size_t>(dec.n_total));
        for (int32_t i = 0; i < dec.n_total; ++i) positions[static_cast<size_t>(i)] = i;
        upload(dec.positions, positions);
        const int64_t t_dec = now_us();
        const ggml_status ds = compute(s, dec.graph);
        if (ds != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar run: decoder compute failed (%d)", static_cast<int>(ds));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        s.decode_us = now_us() - t_dec;
        if (debug::enabled()) {
            dump("dec.flat_embeds", dec.flat_embeds, "decoder");
            dump("dec.text_logits", dec.text_logits, "decoder");
        }
        if (dec.text_logits) {
            // The argmax reads n_text rows of dec_vocab_size floats from this buffer, so the
            // tensor must have that shape.
            std::vector<float> lg(static_cast<size_t>(ggml_nelements(dec.text_logits)));
            ggml_backend_tensor_get(dec.text_logits, lg.data(), 0, ggml_nbytes(dec.text_logits));
            argmax_collapse_drop_eos(lg.data(), hp.dec_vocab_size, n_text, hp.dec_eos_id, final_ids);
        } else {
            // An end token separates repeats before it is dropped: e 7 7 e 7 gives 7 7, while 7 7
            // alone gives a single 7.
            collapse_drop_eos(read_ids(dec.argmax_ids), hp.dec_eos_id, final_ids);
        }
    }

    // 20.
    const std::string text = m.tok.decode(final_ids.data(), static_cast<int32_t>(final_ids.size()));
    // The same string serves for both text arguments, as this path makes no second variant of it.
    audio_lm::set_text_result(s, text, text, n_samples, hp.sample_rate);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::granite_nar
