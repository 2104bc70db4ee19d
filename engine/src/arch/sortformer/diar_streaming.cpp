/*
 * Turns a mel matrix into speaker probabilities chunk by chunk, carrying a speaker cache and a
 * FIFO of earlier frames from one chunk to the next. The stream parameters are resolved first; the
 * core then runs two graphs per chunk, one that subsamples the mel window and one that runs cache,
 * FIFO and chunk through the encoder and heads. Results pass between the graphs through host
 * buffers in the scratch, and streaming_update_sync folds them into the state that the next chunk
 * reads, so chunks must run in order. Both graphs share one ggml context, replaced at every chunk,
 * while the host buffers are reused.
 */
#include "arch/sortformer/diar_streaming.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "arch/parakeet/encoder_graph.h"
#include "arch/kit/out_of_memory.h"
#include "backend/transcribe_backend.h"
#include "blocks/heads_attention.h"
#include "blocks/pre_encode.h"
#include "core/log.h"
#include "core/model.h"
#include "core/stop_asked.h"
#include "core/switches.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::sortformer {

namespace {

// 32 MiB for tensor and graph records only: the context is created with no_alloc set, so tensor
// data lives in the scheduler's buffers.
constexpr size_t kChunkCtxBytes = size_t(32) << 20;

struct Preset {
    const char * name;
    int32_t chunk_len, rc, fifo_len, update_period, spkcache_len;
};
// The order matters: resolve_stream_params picks the first three rows by preset number 1 to 3.
// "small" can be reached only by name, through the switch.
constexpr Preset kPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

// An unknown name matches no row and leaves `p` as it was. The left context `lc` is not part of a
// preset and keeps its value.
void apply_preset(SortformerStreamParams & p, const char * name) {
    for (const Preset & q : kPresets) {
        if (std::strcmp(q.name, name) != 0) continue;
        p.chunk_len = q.chunk_len;
        p.rc = q.rc;
        p.fifo_len = q.fifo_len;
        p.spkcache_update_period = q.update_period;
        p.spkcache_len = q.spkcache_len;
    }
}

// The switch's decimal value replaces `field` when at least one digit parses.
void override_int(const switches::Text & value, int32_t & field) {
    const char * v = value.value();
    if (!v) return;
    char * end = nullptr;
    // Parsing stops at the first character that is not a digit, so "12abc" gives 12, while "abc"
    // leaves `end` at `v` and the field unchanged. Negative numbers pass here; the core checks the
    // range of the chunk and context lengths.
    const long x = std::strtol(v, &end, 10);
    if (end != v) field = static_cast<int32_t>(x);
}

// Allocates and computes one graph on the scheduler.
transcribe_status compute(ggml_backend_sched_t sched, ggml_cgraph * g, int32_t n_threads, SessionCore * session,
                          const char * failure, long long extent, const std::function<void()> & fill) {
    // The reset gives up the previous graph's allocation, so its results must have been copied out
    // before the next call.
    ggml_backend_sched_reset(sched);
    if (!alloc_sched_graph(sched, g, "sortformer", __LINE__, extent)) {
        return kit::oom("sortformer streaming: graph allocation failed");
    }
    // Inputs are written only now because their tensors have no backend memory until the graph is
    // allocated.
    fill();
    if (session) {
        configure_session_threads(*session, n_threads);
    } else {
        configure_sched_n_threads(sched, n_threads);
    }
    if (ggml_backend_sched_graph_compute(sched, g) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s", failure);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

DiarStreamScratch::~DiarStreamScratch() { free_ctx(); }

void DiarStreamScratch::free_ctx() {
    if (ctx) ggml_free(ctx);
    // Nulling the pointer lets this run again, at the next chunk or from the destructor, without a
    // double free.
    ctx = nullptr;
}

// Later steps win: with preset 3 the chunk length becomes 6, a preset named by the switch replaces
// that, and a single-value switch replaces either.
SortformerStreamParams resolve_stream_params(const SortformerHParams & hp, int32_t preset) {
    SortformerStreamParams p;
    p.chunk_len = hp.stream_chunk_len < 1 ? 188 : hp.stream_chunk_len;
    // Unlike its neighbours this has no fallback, so a model value of 0 is kept.
    p.fifo_len = hp.stream_fifo_len;
    p.spkcache_len = hp.stream_spkcache_len < 1 ? 188 : hp.stream_spkcache_len;
    p.spkcache_update_period = hp.stream_spkcache_update_period < 1 ? 188 : hp.stream_spkcache_update_period;
    // Any other number, such as 0, keeps the model's values.
    if (preset >= 1 && preset <= 3) apply_preset(p, kPresets[preset - 1].name);
    if (const char * name = switches::sortformer_stream_preset.value()) apply_preset(p, name);
    override_int(switches::sortformer_stream_chunk_len, p.chunk_len);
    override_int(switches::sortformer_stream_fifo_len, p.fifo_len);
    override_int(switches::sortformer_stream_spkcache_len, p.spkcache_len);
    override_int(switches::sortformer_stream_update_period, p.spkcache_update_period);
    override_int(switches::sortformer_stream_rc, p.rc);
    override_int(switches::sortformer_stream_lc, p.lc);
    return p;
}

transcribe_status run_diar_streaming_core(DiarStreamScratch & sc, const SortformerHParams & hp,
                                          const parakeet::ParakeetHParams & enc_hp,
                                          const parakeet::ParakeetWeights & enc, const SortformerWeights & w,
                                          const parakeet::EncoderChoices & choices, ggml_backend_sched_t sched,
                                          int32_t n_threads,
                                          const SortformerStreamParams & p, const float * mel, int32_t n_mels,
                                          int32_t T, SessionCore * session) {
    const int32_t sub = enc_hp.subsampling_factor;
    const bool aligned = p.first_chunk_mel >= 1;
    if (sub < 1 || !mel || !sched || p.chunk_len < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Aligned windows take their left context from context_mel and drop_frames and leave J and K
    // at 0, so lc and rc have no place there.
    if (aligned && (p.lc != 0 || p.rc != 0)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The window arithmetic below stays in 32 bits: contexts and a chunk of
    // mel frames it can hold (the environment may override them).
    if (p.lc < 0 || p.rc < 0 || int64_t{p.chunk_len} * sub > INT32_MAX || int64_t{p.lc} * sub > INT32_MAX ||
        int64_t{p.rc} * sub > INT32_MAX) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sortformer streaming: chunk_len %d, lc %d, rc %d out of range", p.chunk_len,
                p.lc, p.rc);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const int32_t E = enc_hp.d_model, S = hp.max_speakers;
    // Done before the empty-input return, so that a run without mel does not leave the previous
    // run's state in place.
    sc.state.reset(E);
    if (T < 1) return TRANSCRIBE_STATUS_OK;
    const conformer::ConvPolicy policy = choices.conv;
    const float xscale = std::sqrt(static_cast<float>(E));

    // F is the first mel frame not yet consumed. Each pass moves it to `end`, which lies beyond F
    // because the chunk length and `sub` are at least 1, so the loop ends.
    int32_t F = 0;
    for (int32_t v = 0;; ++v) {
        // On an abort the state keeps what the chunks before this one produced.
        if (session && stop_asked(*session)) return TRANSCRIBE_STATUS_ABORTED;
        // The chunk's window in mel frames.
        int32_t ws = 0, we = 0, end = 0, J = 0, K = 0, drop = 0;
        if (!aligned) {
            const int32_t left = std::min(F, p.lc * sub);
            end = std::min(T, F + p.chunk_len * sub);
            const int32_t right = std::min(T - end, p.rc * sub);
            ws = F - left;
            we = end + right;
            // The context in subsampled frames, J rounded to nearest and K rounded up. With sub =
            // 8, lc = 1, rc = 7, chunk_len = 6, F = 48 and plenty of mel left, the window is 40 to
            // 152, J = 12 / 8 = 1 and K = 63 / 8 = 7. Near the end, 10 right frames give K = 17 /
            // 8 = 2.
            J = (left + sub / 2) / sub;
            K = (right + sub - 1) / sub;
        } else if (v == 0) {
            end = std::min(T, p.first_chunk_mel);
            we = end;
        } else {
            end = std::min(T, F + p.chunk_len * sub);
            // The window reaches back over mel already consumed, but not before frame 0; the
            // `drop` leading subsampled frames are cut off again after graph 1.
            ws = std::max(0, F - p.context_mel);
            we = end;
            drop = p.drop_frames;
        }
        const int32_t width = we - ws;

        sc.free_ctx();
        ggml_init_params ip = {kChunkCtxBytes, nullptr, true};
        sc.ctx = ggml_init(ip);
        if (!sc.ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        ggml_context * ctx = sc.ctx;

        // Graph 1: the subsampler over the window.
        ggml_tensor * mel_in = blocks::input(ctx, GGML_TYPE_F32, "chunk.mel.in", width, n_mels);
        ggml_tensor * pre = conformer::build_pre_encode(ctx, enc.pre_encode, mel_in, policy, "enc.pre_encode",
                                                        "sortformer", nullptr);
        if (!pre) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        // Marking it as an output keeps the scheduler from reusing its memory before it is read
        // back.
        ggml_set_output(pre);
        ggml_cgraph * g1 = ggml_new_graph_custom(ctx, kDiarGraphNodes, false);
        if (!g1) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        ggml_build_forward_expand(g1, pre);
        sc.chunk_mel.resize(static_cast<size_t>(n_mels) * width);
        for (int32_t m = 0; m < n_mels; ++m) {
            // `mel` holds rows of T values, so the window is cut out of each row separately and
            // packed into rows of `width`.
            std::copy_n(mel + static_cast<size_t>(m) * T + ws, width, sc.chunk_mel.data() + static_cast<size_t>(m) * width);
        }
        transcribe_status st = compute(sched, g1, n_threads, session, "sortformer streaming: pre_encode compute failed", width,
                                       [&] { ggml_backend_tensor_set(mel_in, sc.chunk_mel.data(), 0, ggml_nbytes(mel_in)); });
        if (st != TRANSCRIBE_STATUS_OK) return st;
        int32_t R = static_cast<int32_t>(pre->ne[1]);
        sc.pre.resize(static_cast<size_t>(R) * E);
        ggml_backend_tensor_get(pre, sc.pre.data(), 0, sc.pre.size() * sizeof(float));

        if (drop > 0) {
            // Nothing new is left after the drop, so the chunk is consumed without touching the
            // state.
            if (drop >= R) {
                F = end;
                if (end >= T) break;
                continue;
            }
            sc.pre.erase(sc.pre.begin(), sc.pre.begin() + static_cast<std::ptrdiff_t>(drop) * E);
            R -= drop;
        }

        // Graph 2: cache, FIFO and chunk through the encoder and the heads.
        const int32_t U = sc.state.spkcache_frames, V = sc.state.fifo_frames;
        // For example, 188 cache, 188 FIFO and 14 chunk frames give W = 390.
        const int32_t W = U + V + R;
        sc.concat.clear();
        sc.concat.insert(sc.concat.end(), sc.state.spkcache.begin(), sc.state.spkcache.end());
        sc.concat.insert(sc.concat.end(), sc.state.fifo.begin(), sc.state.fifo.end());
        sc.concat.insert(sc.concat.end(), sc.pre.begin(), sc.pre.end());
        // Only the joined copy is scaled by sqrt(E). sc.pre and the state stay unscaled; otherwise
        // cached frames would be scaled again at every chunk.
        for (float & x : sc.concat) x *= xscale;
        ggml_tensor * x_in = blocks::input(ctx, GGML_TYPE_F32, "stream.concat.in", E, W);
        // Offsets between two of W frames run from -(W - 1) to W - 1, hence 2W - 1 rows: 779 for W
        // = 390.
        ggml_tensor * pos_in =
            blocks::input(ctx, GGML_TYPE_F32, "stream.pos_emb.in", E, 2 * static_cast<int64_t>(W) - 1);
        ggml_tensor * encoded = build_full_attention_encoder(ctx, enc_hp, enc, x_in, pos_in, choices);
        if (!encoded) {
            log_msg(TRANSCRIBE_LOG_ERROR, "sortformer streaming: encoder graph could not be built");
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_tensor * probs = build_forward_network(ctx, hp, w, encoded);
        ggml_set_output(probs);
        ggml_cgraph * g2 = ggml_new_graph_custom(ctx, kDiarGraphNodes, false);
        if (!g2) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        ggml_build_forward_expand(g2, probs);
        sc.pos.resize(static_cast<size_t>(E) * (2 * static_cast<size_t>(W) - 1));
        parakeet::fill_position_table(sc.pos.data(), E, 2 * W - 1, W - 1);
        st = compute(sched, g2, n_threads, session, "sortformer streaming: infer compute failed", W, [&] {
            ggml_backend_tensor_set(x_in, sc.concat.data(), 0, ggml_nbytes(x_in));
            ggml_backend_tensor_set(pos_in, sc.pos.data(), 0, ggml_nbytes(pos_in));
        });
        if (st != TRANSCRIBE_STATUS_OK) return st;
        // The predictions cover all W frames, so cache and FIFO frames are scored anew along with
        // the chunk.
        sc.preds.resize(static_cast<size_t>(W) * S);
        ggml_backend_tensor_get(probs, sc.preds.data(), 0, sc.preds.size() * sizeof(float));

        // Takes the unscaled chunk frames, with J and K giving the context frames at their left
        // and right edges. U and V were read before this call because it updates the state.
        streaming_update_sync(sc.state, p, S, E, sc.pre.data(), R, sc.preds.data(), W, J, K);
        F = end;
        if (end >= T) break;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::sortformer
