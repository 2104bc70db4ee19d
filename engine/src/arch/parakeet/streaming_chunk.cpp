// The cache-aware chunk step: one chunk of mel columns through the
// streaming encoder graph (reused from chunk to chunk while its geometry
// holds), the caches carried forward, the positional projection memoised,
// and the chunk's frames decoded.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/session_scratch.h"
#include "arch/parakeet/streaming.h"
#include "arch/kit/out_of_memory.h"
#include "core/stage_clock.h"
#include "backend/transcribe_backend.h"
#include "blocks/graph_util.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "ggml-cpu.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::parakeet {

namespace {

using stage_clock::Clock;
using stage_clock::us_since;

// The graph still reads the cache tensors the session holds now.
bool built_over(const StreamChunkGraph & g, const ParakeetStreamingCaches & c) {
    // Compares the tensor pointers, not their contents. After the caches are released and created
    // anew, an older graph would still read freed tensors.
    return g.io.last_channel == c.last_channel && g.io.last_time == c.last_time && g.io.last_k == c.last_k &&
           g.io.last_v == c.last_v;
}

// P rows of D values: row r is relative position K - 1 - r.
void fill_stream_positions(std::vector<float> & buf, int32_t D, int32_t P, int32_t K) {
    // K is the number of keys, cached plus new, and P = K + T - 1 for T new frames. With 70 cached
    // and 2 new frames K = 72 and P = 73, so the rows run from +71, the newest query against the
    // oldest key, down to -1. Even columns hold the sine and odd ones the cosine of the same
    // angle.
    buf.assign(static_cast<size_t>(P) * D, 0.0f);
    for (int32_t r = 0; r < P; ++r) {
        const double p = static_cast<double>(K - 1 - r);
        for (int32_t i = 0; i < D / 2; ++i) {
            const double wi = std::exp(2.0 * i * (-std::log(10000.0)) / D);
            buf[static_cast<size_t>(r) * D + 2 * i] = static_cast<float>(std::sin(p * wi));
            buf[static_cast<size_t>(r) * D + 2 * i + 1] = static_cast<float>(std::cos(p * wi));
        }
    }
}

// Per layer, pos_w times the positional table, kept as [D / heads, P, heads].
transcribe_status fill_pos_proj_memo(ParakeetSession & s, ParakeetStreamingCaches & c, const ParakeetModel & m,
                                     const std::vector<float> & table, int32_t P) {
    // Multiplies once what later chunks of the same size would otherwise recompute. The results
    // live in pos_ctx, apart from the session's compute context, so they survive a graph rebuild.
    // A failure after the size check leaves no memo at all, and the caller can go on without one.
    const ParakeetHParams & hp = m.hp;
    const int32_t D = hp.d_model, H = hp.n_heads, n = hp.n_layers;
    // A shorter table would be read past its end by the upload below.
    if (table.size() < static_cast<size_t>(P) * D) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)", table.size(),
                P, D);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // One length is kept at a time, so an earlier memo goes first.
    c.release_pos_proj();
    ggml_init_params ip = {static_cast<size_t>(n + 2) * ggml_tensor_overhead(), nullptr, true};
    c.pos_ctx = ggml_init(ip);
    if (!c.pos_ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    for (int32_t l = 0; l < n; ++l) {
        ggml_tensor * t = ggml_new_tensor_3d(c.pos_ctx, GGML_TYPE_F32, D / H, P, H);
        if (!t) {
            c.release_pos_proj();
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        char name[48];
        std::snprintf(name, sizeof name, "stream.pos_proj.%d", l);
        ggml_set_name(t, name);
        c.pos_proj.push_back(t);
    }
    c.pos_buffer = ggml_backend_alloc_ctx_tensors(c.pos_ctx, m.backend);
    if (!c.pos_buffer) {
        c.release_pos_proj();
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }

    // A second, temporary context holds the input and the intermediate results; it is freed below
    // while the copies in pos_proj stay.
    ggml_init_params gp = {size_t(4) << 20, nullptr, true};
    ggml_context * ctx = ggml_init(gp);
    if (!ctx) {
        c.release_pos_proj();
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_cgraph * graph = ggml_new_graph_custom(ctx, 512, false);
    ggml_tensor * pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, P);
    ggml_backend_buffer_t buf = nullptr;
    // Remains the result if a null graph, input, back end or buffer skips the computation below.
    transcribe_status st = TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    if (graph && pos) {
        ggml_set_name(pos, "pos_proj.pos_emb.in");
        ggml_set_input(pos);
        for (int32_t l = 0; l < n; ++l) {
            ggml_tensor * pp = blocks::matmul(ctx, m.w.blocks[static_cast<size_t>(l)].pos_w, pos);  // [D, P]
            // With D = 512, 8 heads and P = 73, [512, 73] becomes [64, 8, 73] and, after the
            // permutation, [64, 73, 8], the shape of the target tensor.
            ggml_tensor * r = ggml_permute(ctx, ggml_reshape_4d(ctx, pp, D / H, H, P, 1), 0, 2, 1, 3);
            ggml_build_forward_expand(graph, ggml_cpy(ctx, r, c.pos_proj[static_cast<size_t>(l)]));
        }
        // On the CPU the session's own back end computes it: the model's is
        // shared by every session of the model.
        ggml_backend_t backend = ggml_backend_is_cpu(m.backend) ? session_cpu_backend(s, s.n_threads) : m.backend;
        // Allocates this temporary context's tensors; the targets already have pos_buffer. The
        // input can be filled only after this.
        buf = backend ? ggml_backend_alloc_ctx_tensors(ctx, m.backend) : nullptr;
        if (buf) {
            ggml_backend_tensor_set(pos, table.data(), 0, ggml_nbytes(pos));
            st = ggml_backend_graph_compute(backend, graph) == GGML_STATUS_SUCCESS ? TRANSCRIBE_STATUS_OK
                                                                                     : TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
    }
    safe_buffer_free(buf);
    ggml_free(ctx);
    if (st != TRANSCRIBE_STATUS_OK) {
        c.release_pos_proj();
        return st;
    }
    // Set last, so that a length is not on record before its projections are finished.
    c.pos_proj_len = P;
    return TRANSCRIBE_STATUS_OK;
}

// The caches of the first, middle and last layer (each layer once), as the
// chunk reads them (`lc_fmt`/`lt_fmt` the "in" names) or leaves them (the
// "out" names): the channel cache and the time cache.
void dump_stream_caches(const ParakeetStreamingCaches & c, int32_t chunk, const char * lc_fmt, const char * lt_fmt) {
    const int32_t n = static_cast<int32_t>(std::min(c.last_channel.size(), c.last_time.size()));
    if (n == 0) return;
    int32_t done = -1;
    for (const int32_t l : {0, n / 2, n - 1}) {
        // Skips repeats in small models: one layer gives 0, 0, 0 and a single dump, two layers
        // give 0, 1, 1 and two dumps.
        if (l <= done) continue;
        done = l;
        char name[80];
        std::snprintf(name, sizeof name, lc_fmt, chunk, l);
        debug::dump_tensor(name, c.last_channel[static_cast<size_t>(l)], "stream.cache");
        std::snprintf(name, sizeof name, lt_fmt, chunk, l);
        debug::dump_tensor(name, c.last_time[static_cast<size_t>(l)], "stream.cache");
    }
}

}  // namespace

// The order matters: get a graph, fill its inputs, compute, copy the new caches over the old, then
// decode. Errors before the computation leave the caches as they were. Once the caches are copied
// the chunk counts as encoded, and a decoding failure does not roll them back.
transcribe_status emit_streaming_chunk(ParakeetSession & s, const ParakeetModel & m, const float * mel, int32_t width,
                                       int32_t drop, int32_t new_frames, const float * spk, const float * bg,
                                       int32_t activity_len) {
    ParakeetStreamState & st = s.stream;
    ParakeetStreamingCaches & c = st.caches;
    StreamChunkGraph & g = st.chunk_graph;
    const ParakeetHParams & hp = m.hp;
    const blocks::KvCast kv_cast = kv_cast_for(s.kv_type);
    const bool masks = spk && bg;
    const bool dumps = debug::enabled();

    // 1. The chunk graph.
    const bool reuse = !dumps && g.stored() && s.sched && s.compute_ctx && built_over(g, c) && g.width == width &&
                       g.drop == drop && g.pos_proj_len == c.pos_proj_len && g.kv_cast == kv_cast &&
                       g.spk_mask == masks;
    if (!reuse) {
        // The old graph lies in the context about to be renewed. An early return below leaves no
        // stored graph, so the next call builds again.
        g.forget();
        if (!renew_compute_context(s, size_t(16) << 20)) {
            return kit::oom("parakeet stream: ggml_init compute_ctx failed");
        }
        StreamingEncoderCacheIO io;
        io.last_channel = c.last_channel;
        io.last_time = c.last_time;
        io.last_k = c.last_k;
        io.last_v = c.last_v;
        io.pos_proj = c.pos_proj;
        io.pos_proj_len = c.pos_proj_len;
        StreamingEncoderBuild b = build_encoder_graph_streaming(s.compute_ctx, m.w, hp, width, drop, io, kv_cast,
                                                                m.choices, masks);
        if (!b.mel_in || !b.output || !b.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        const transcribe_status ss = ensure_session_scheduler(s, m, "parakeet stream: sched_new failed");
        if (ss != TRANSCRIBE_STATUS_OK) return ss;
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, b.graph, "parakeet stream", __LINE__, width)) {
            return kit::oom("parakeet stream: alloc_graph failed");
        }
        g.build = b;
        // Moved only after the build, which enters the tensors holding the new caches in io; step
        // 7 reads them from here on reused chunks as well.
        g.io = std::move(io);
        g.width = width;
        g.drop = drop;
        g.pos_proj_len = c.pos_proj_len;
        g.kv_cast = kv_cast;
        g.spk_mask = masks;
    }
    const StreamingEncoderBuild & b = g.build;
    const int32_t T = b.n_frames, Tc = b.n_cache, D = hp.d_model;

    // 2. Mel columns and speaker activity.
    ggml_backend_tensor_set(b.mel_in, mel, 0, ggml_nbytes(b.mel_in));
    if (dumps) {
        char name[64];
        std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", c.chunk_index);
        const int64_t shape[2] = {hp.num_mels, width};
        debug::dump_host_f32(name, mel, static_cast<int64_t>(hp.num_mels) * width, shape, 2, "stream.mel");
    }
    if (masks && b.spk_mask_in && b.bg_mask_in) {
        // Frames past activity_len count as speaker 1 and background 0. With T = 4 and three
        // activity values, frame 3 keeps these defaults; surplus values are ignored.
        std::vector<float> sm(static_cast<size_t>(T), 1.0f), bm(static_cast<size_t>(T), 0.0f);
        for (int32_t i = 0; i < std::min(T, activity_len); ++i) {
            sm[static_cast<size_t>(i)] = spk[i];
            bm[static_cast<size_t>(i)] = bg[i];
        }
        // Without a background kernel no node reads the background mask, and
        // an input nothing reads has no buffer.
        if (b.spk_mask_in->buffer) ggml_backend_tensor_set(b.spk_mask_in, sm.data(), 0, ggml_nbytes(b.spk_mask_in));
        if (b.bg_mask_in->buffer) ggml_backend_tensor_set(b.bg_mask_in, bm.data(), 0, ggml_nbytes(b.bg_mask_in));
    }

    // 3. Positional table (no memo of this length yet).
    const int32_t P = Tc + 2 * T - 1, K = Tc + T;
    if (b.pos_in) {
        // scratch must keep this table until step 8 computes the memo from it; the mask below
        // therefore needs a vector of its own.
        fill_stream_positions(st.scratch, D, P, K);
        ggml_backend_tensor_set(b.pos_in, st.scratch.data(), 0, ggml_nbytes(b.pos_in));
    }

    // 4. Chunk mask.
    std::vector<float> mask(static_cast<size_t>(K) * T);
    // Takes valid_frames as it was before this chunk. The mask has to be written on reused graphs
    // too, because that count grows until the cache is full.
    compute_streaming_chunk_mask(mask.data(), Tc, T, c.valid_frames, c.left, c.right);
    ggml_backend_tensor_set(b.attn_mask_in, mask.data(), 0, ggml_nbytes(b.attn_mask_in));

    // 5. Language prompt.
    if (b.prompt_in) {
        const transcribe_status pst = set_stream_prompt(s, hp, b.prompt_in, T);
        if (pst != TRANSCRIBE_STATUS_OK) return pst;
    }

    // Has to come before step 7, which overwrites these tensors.
    if (dumps) dump_stream_caches(c, c.chunk_index, "stream.chunk.%d.cache_lc_in_%d", "stream.chunk.%d.cache_lt_in_%d");

    // 6. Compute.
    configure_session_threads(s, s.n_threads);
    const ggml_status cst = ggml_backend_sched_graph_compute(s.sched, b.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        g.forget();
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: graph_compute failed (%d)", static_cast<int>(cst));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }

    // 7. Output and the new caches.
    const int32_t W = static_cast<int32_t>(b.output->ne[0]);
    st.enc_out.resize(static_cast<size_t>(W) * T);
    ggml_backend_tensor_get(b.output, st.enc_out.data(), 0, st.enc_out.size() * sizeof(float));
    const StreamingEncoderCacheIO & io = g.io;
    for (size_t l = 0; l < c.last_channel.size(); ++l) {
        // The graph reads the old caches, so the new ones are copied over them after it has run. A
        // null output is passed over and leaves its cache as it was, and an output that is the
        // cache tensor itself needs no copy.
        const std::pair<ggml_tensor *, ggml_tensor *> pairs[4] = {{io.out_k[l], c.last_k[l]},
                                                                  {io.out_v[l], c.last_v[l]},
                                                                  {io.out_channel[l], c.last_channel[l]},
                                                                  {io.out_time[l], c.last_time[l]}};
        for (const auto & pr : pairs) {
            if (!pr.first) continue;
            if (!pr.first->buffer || !pr.first->data) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug",
                        static_cast<int>(l), c.right);
                g.forget();
                return TRANSCRIBE_STATUS_BACKEND_ERROR;
            }
            if (pr.first != pr.second) ggml_backend_tensor_copy(pr.first, pr.second);
        }
    }
    // Grows by the chunk and stops at the cache length: with Tc = 70 and T = 4, 68 becomes 70, not
    // 72.
    c.valid_frames = std::min(c.valid_frames + T, Tc);
    if (dumps) {
        dump_stream_caches(c, c.chunk_index, "stream.chunk.%d.cache_lc_out_%d", "stream.chunk.%d.cache_lt_out_%d");
        char name[64];
        std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", c.chunk_index);
        const int64_t shape[2] = {T, W};
        debug::dump_host_f32(name, st.enc_out.data(), static_cast<int64_t>(st.enc_out.size()), shape, 2,
                             "stream.enc_out");
        std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", c.chunk_index);
        const float len = static_cast<float>(c.valid_frames);
        const int64_t one = 1;
        debug::dump_host_f32(name, &len, 1, &one, 1, "stream.channel_len");
    }

    // 8. Memo of the positional projections for this length.
    if (b.pos_in && c.pos_proj_len != P) {
        const transcribe_status ms = fill_pos_proj_memo(s, c, m, st.scratch, P);
        if (ms != TRANSCRIBE_STATUS_OK) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                    transcribe_status_string(ms));
        }
    }
    // A graph that read a positional table is not kept: the next chunk of
    // this size reads the memo instead.
    if (b.pos_in || dumps) g.forget();

    // 9. Decode.
    c.chunk_index += 1;
    const auto t0 = Clock::now();
    ParakeetStreamingDecoderState & d = st.decoder;
    // The T rows are the chunk's own frames, so unlike the buffered step there is no context to
    // skip.
    const transcribe_status ds = decode_rnnt_greedy_streaming(m.decoder, st.enc_out.data(), T, W, d.lstm, d.last_token,
                                                              d.frame_offset, decoder_steps(s), s.raw_tokens);
    s.decode_us += us_since(t0);
    if (ds != TRANSCRIBE_STATUS_OK) return ds;
    d.frame_offset += T;
    // Moves by the new columns, not by width: with width = 25 and new_frames = 16, the first 9
    // columns were not new.
    c.mel_cursor += new_frames;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
