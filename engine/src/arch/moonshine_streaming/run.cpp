// Sessions and the one-shot run, with the host-side steps the stream
// operations reuse: windowed encoding, the adapter pass, cache sizing and the
// greedy decoder loop.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/kit/decoded_text.h"
#include "arch/kit/out_of_memory.h"
#include "arch/kit/open_session.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/block_dumps.h"
#include "core/stage_clock.h"
#include "core/env.h"
#include "core/log.h"
#include "core/stop_asked.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"
#include "runtime/repetition.h"
#include "runtime/session_compute.h"

namespace transcribe::moonshine_streaming {

namespace {

using kit::k_mib;

using stage_clock::now_us;

// The cast is unchecked, so each caller relies on an earlier check that the session belongs to
// this family; run makes it through kit::model_ready before its first use.
const MoonshineStreamingModel & model_of(const MoonshineStreamingSession & s) {
    return static_cast<const MoonshineStreamingModel &>(*s.model);
}

using kit::oom;

// Folds each ggml failure into one status without logging, so callers add the message that names
// the stage.
transcribe_status compute(MoonshineStreamingSession & s, ggml_cgraph * graph) {
    return ggml_backend_sched_graph_compute(s.sched, graph) == GGML_STATUS_SUCCESS ? TRANSCRIBE_STATUS_OK
                                                                                   : TRANSCRIBE_STATUS_BACKEND_ERROR;
}

// One decoder step: `token` at position n_past; the prediction goes to `next`.
transcribe_status decoder_step(MoonshineStreamingSession & s, int32_t T, int32_t n_past, int32_t token,
                               bool first_dump, const char * dump_name, int32_t & next) {
    const MoonshineStreamingModel & m = model_of(s);
    // Renewing the context drops the previous step's graph and tensor descriptors. What has to
    // outlive a step, namely the predicted id and the fill counters, is therefore copied out
    // before the step returns.
    if (!kit::renew_compute_ctx(s, 4 * k_mib)) {
        return oom("moonshine_streaming decode: compute context allocation failed (step) — out of memory.");
    }
    DecoderBuild g =
        build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.cache, 1, n_past, T, !first_dump, s.dec_flash);
    if (!g.out || !g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The scheduler still holds the assignment of the last graph, and it must be reset before
    // another graph is allocated on it.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "moonshine_streaming", __LINE__, -1)) {
        return oom("moonshine_streaming decode: step graph allocation failed — out of memory.");
    }
    // Inputs can only be written after allocation, since the tensors have no backend memory before
    // that. The token and its position are one int32 each because a step feeds a single token.
    ggml_backend_tensor_set(g.tokens, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos, &n_past, 0, sizeof n_past);
    if (compute(s, g.graph) != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    if (first_dump) {
        if (debug::enabled()) {
            debug::dump_tensor("dec.token_emb", g.emb, "decoder.embedding");
            debug::dump_tensor("dec.embed_sum", g.emb_sum, "decoder.embed_sum");
            kit::dump_block_outputs(kit::Stack::decoder, g.blocks, dump_block_index);
            kit::dump_decoder_head(g.before_head, g.logits_raw, g.logprobs);
        }
    } else if (dump_name && debug::enabled()) {
        debug::dump_tensor(dump_name, g.logits_raw, "decoder.logits_raw.gen");
    }
    // When the graph carries its own argmax node, only one int32 crosses from the backend instead
    // of a full row of vocabulary scores.
    if (g.argmax) {
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    } else {
        // Host argmax over the last row; the first maximum wins.
        const int64_t V = g.out->ne[0];
        // One token was fed, so the output is read from offset 0 and holds exactly V floats.
        std::vector<float> row(static_cast<size_t>(V));
        ggml_backend_tensor_get(g.out, row.data(), 0, row.size() * sizeof(float));
        int32_t best = 0;
        for (int64_t i = 1; i < V; ++i) {
            if (row[static_cast<size_t>(i)] > row[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
        }
        next = best;
    }
    // Position n_past is now occupied, so the fill count is one more: the first step at n_past 0
    // leaves 1. A failed step returns earlier and leaves both counters as they were.
    s.cache.n_filled = s.cache.n_filled_2 = n_past + 1;
    return TRANSCRIBE_STATUS_OK;
}

// Builds the token rows, the two text forms and the single segment from the ids. The rows are
// decoded one id at a time, but the transcript is decoded from the whole list in one call and is
// not a join of the row texts. The stream code later reads the ids back from these rows to compare
// hypotheses.
void store_result(MoonshineStreamingSession & s, const std::vector<int32_t> & tokens) {
    const Tokenizer & tok = model_of(s).tok;
    s.tokens.clear();
    for (int32_t id : tokens) {
        transcribe_session::TokenEntry e;
        e.id = id;
        e.text = tok.decode(&id, 1);
        s.tokens.push_back(std::move(e));
    }
    const std::string text = tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    s.raw_text = text;
    s.full_text = kit::strip_leading_space(text);
    transcribe_session::SegmentEntry seg;
    seg.text = s.full_text;
    seg.n_tokens = static_cast<int32_t>(tokens.size());
    // Assigning one element replaces segments left by an earlier decode, so a result holds exactly
    // one segment covering all tokens.
    s.segments.assign(1, seg);
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
}

// Must run after the graph has been computed and before the compute context is renewed, because
// the tapped tensors belong to that context.
void dump_encoder_taps(const EncoderBuild & g) {
    if (!debug::enabled()) return;
    debug::dump_tensor("enc.audio.in", g.audio, "encoder.audio.in");
    debug::dump_tensor("enc.embedder.cmvn.out", g.cmvn, "encoder.embedder.cmvn");
    debug::dump_tensor("enc.embedder.comp.out", g.comp, "encoder.embedder.comp");
    debug::dump_tensor("enc.embedder.linear.out", g.linear, "encoder.embedder.linear");
    debug::dump_tensor("enc.embedder.conv1.out", g.conv1, "encoder.embedder.conv1");
    debug::dump_tensor("enc.embedder.conv2.out", g.conv2, "encoder.embedder.conv2");
    kit::dump_block_outputs(kit::Stack::encoder, g.blocks, dump_block_index);
    debug::dump_tensor("enc.final", g.out, "encoder.final");
}

}  // namespace

// The stages that run first call this before they touch s.sched. write_cross_kv and decoder_step
// do not: they depend on apply_adapter_window and decode_from_kv_cache having called it earlier in
// the same sequence, so keep that order when adding a stage.
bool ensure_sched(MoonshineStreamingSession & s) {
    return ensure_session_sched(s, model_of(s).plan, 16384, "moonshine_streaming",
                                "moonshine_streaming: ggml_backend_sched_new failed") != nullptr;
}

// The body runs before the members and the base session are destroyed, so the cache is released
// while the rest of the session still exists.
MoonshineStreamingSession::~MoonshineStreamingSession() {
    cache.free();
    stream = StreamState{};
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session) {
    return kit::open_session<MoonshineStreamingSession, MoonshineStreamingModel>(
        model, arch, out_session,
        [&](MoonshineStreamingSession & s, MoonshineStreamingModel & m) {
            kit::start_session(s, m, params, true, true);
        });
}

// Extends the audio with zeros to a whole number of L-sample frames, which encode_window_to_host
// demands. With L = 80, 1000 samples leave a remainder of 40, so 40 zeros are added and 1040 come
// back. A null pointer or n <= 0 yields an empty vector, and L <= 0 yields a plain copy.
std::vector<float> right_pad_pcm(const float * samples, int64_t n, int32_t L) {
    std::vector<float> out;
    if (n <= 0 || !samples) return out;
    int64_t p = 0;
    // Without the remainder test, audio that already fits would gain a whole extra frame of
    // silence.
    if (L > 0 && n % L != 0) p = L - n % L;
    out.resize(static_cast<size_t>(n + p), 0.0f);
    std::memcpy(out.data(), samples, static_cast<size_t>(n) * sizeof(float));
    return out;
}

// Reads the hop size of the windowed encode from a switch and falls back to 1024 frames when it is
// unset, has no leading number or lies outside 1 to 1048576. Parsing stops at the first character
// that is not a digit, so "512x" gives 512, while "x" and "0" give 1024. A number too large for
// strtoll saturates and also fails the range test.
int32_t encoder_window_frames() {
    const char * v = switches::moonshine_streaming_enc_window.value();
    if (!v) return 1024;
    char * end = nullptr;
    const long long w = std::strtoll(v, &end, 10);
    if (end == v || w < 1 || w > 1048576) return 1024;
    return static_cast<int32_t>(w);
}

// Encodes one contiguous slice in a single graph and copies the encoder output to host memory, T
// rows of enc_d_model floats. Both the one-shot run and the stream flush use it. The slice must be
// a positive whole number of frames; `frames` is resized to fit, so a caller can pass the same
// vector for each window.
transcribe_status encode_window_to_host(MoonshineStreamingSession & s, const float * samples, int64_t n, bool dumps,
                                        std::vector<float> & frames, int32_t & T) {
    const MoonshineStreamingModel & m = model_of(s);
    const int32_t L = m.hp.enc_frame_len;
    // The upper bound matters because the graph builder takes the sample count as int32_t.
    if (n <= 0 || L <= 0 || n % L != 0 || n > INT32_MAX) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encode_window: invalid n_samples=%lld (frame_len=%d)",
                static_cast<long long>(n), L);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = now_us();
    if (!kit::renew_compute_ctx(s, 16 * k_mib)) {
        return oom("moonshine_streaming encode_window: compute context allocation failed — out of memory.");
    }
    EncoderBuild g = build_encoder_graph(s.compute_ctx, m.w, m.hp, static_cast<int32_t>(n), s.enc_flash,
                                         !is_gpu_class(m.plan.primary_kind));
    if (!g.audio || !g.out || !g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!ensure_sched(s)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "moonshine_streaming", __LINE__, -1)) {
        return oom("moonshine_streaming encode_window: encoder graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(g.audio, samples, 0, static_cast<size_t>(n) * sizeof(float));
    // One T x T buffer serves all the layers: it is refilled and uploaded for each mask in turn,
    // so no layer needs host memory of its own.
    std::vector<float> mask(static_cast<size_t>(g.T) * static_cast<size_t>(g.T));
    for (size_t l = 0; l < g.masks.size(); ++l) {
        // The window sizes lie flat, two entries per layer, so layer 3 reads entries 6 and 7.
        build_sliding_window_mask(g.T, m.hp.sliding_windows[2 * l], m.hp.sliding_windows[2 * l + 1], mask.data());
        ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
    }
    configure_session_threads(s, s.n_threads);
    if (compute(s, g.graph) != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encode_window: encoder compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // The taps must be read here, while the graph's tensors are still valid; the next stage renews
    // the context they live in.
    if (dumps) dump_encoder_taps(g);
    T = g.T;
    frames.resize(static_cast<size_t>(T) * static_cast<size_t>(m.hp.enc_d_model));
    ggml_backend_tensor_get(g.out, frames.data(), 0, frames.size() * sizeof(float));
    // Added rather than assigned, because a long input or a stream passes here many times. run and
    // stream_begin set the total back to zero.
    s.encode_us += now_us() - t0;
    return TRANSCRIBE_STATUS_OK;
}

// Encodes audio of any length. Short input goes through one graph; longer input is cut into hops
// of W frames, each encoded with enough neighbouring frames on both sides to fill its context, and
// only the hop's own frames are kept. The hops tile [0, T) without gaps or overlap, and this
// bounds the T x T attention masks by the window instead of the whole input.
transcribe_status encode_pcm_to_host(MoonshineStreamingSession & s, const float * samples, int64_t n, bool dumps,
                                     std::vector<float> & frames, int32_t & T_out) {
    const MoonshineStreamingHParams & hp = model_of(s).hp;
    const int32_t T = encoder_t_enc(hp, n);
    const int32_t L = hp.enc_frame_len;
    const int32_t W = encoder_window_frames();
    // The left reach is the attention context plus 4 more frames for the convolutions, the same
    // margin the stream code keeps in k_conv_margin.
    const int64_t Lc = 4 + int64_t(attention_left_context(hp));
    const int64_t Rc = attention_right_context(hp);
    // Windowing starts only when the input is longer than one full window. With 100 frames of
    // attention context to the left and 10 to the right, the limit is 104 + 1024 + 10 = 1138
    // frames, and up to that length a single graph is used.
    if (T <= 0 || L <= 0 || Lc + W + Rc >= T) return encode_window_to_host(s, samples, n, dumps, frames, T_out);

    const size_t E = static_cast<size_t>(hp.enc_d_model);
    frames.assign(static_cast<size_t>(T) * E, 0.0f);
    if (dumps) {
        log_msg(TRANSCRIBE_LOG_DEBUG, "moonshine_streaming: windowed encode (%d frames in windows of %d), encoder dumps "
                "skipped", T, W);
    }
    // Four L-sample frames make one encoder frame, so S converts encoder frames to samples.
    const int64_t S = 4 * int64_t(L);
    std::vector<float> window;
    for (int64_t s0 = 0; s0 < T; s0 += W) {
        // Checked once per window, so a stop request during a long encode waits for one window at
        // most.
        if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        // With left reach 104, right context 10, W = 1024 and T = 3000, the slices cover frames
        // [0, 1034), [920, 2058) and [1944, 3000), and the hops kept from them are [0, 1024),
        // [1024, 2048) and [2048, 3000).
        const int64_t w0 = std::max<int64_t>(s0 - Lc, 0);
        const int64_t hop_end = std::min<int64_t>(s0 + W, T);
        const int64_t e = hop_end + Rc;
        const int64_t end = std::min<int64_t>(e, T);
        const int64_t first = S * w0;
        // n is a multiple of L but need not be one of S, so the window that reaches the end takes
        // its limit from n and not from S * T.
        const int64_t last = e < T ? S * e : n;
        if (first >= last || last > n) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        int32_t got = 0;
        const transcribe_status st = encode_window_to_host(s, samples + first, last - first, false, window, got);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        // The copy below indexes the window by expected frame numbers. A different count would
        // shift the frames or read past the buffer, so it ends the run.
        if (got != end - w0) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming: encoder window [%d, %d) produced %d frames, expected %d",
                    static_cast<int32_t>(w0), static_cast<int32_t>(end), got, static_cast<int32_t>(end - w0));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // Skips the s0 - w0 context frames at the head of the window, 104 for the second hop of
        // the example above, and leaves out the right context at its end.
        std::memcpy(frames.data() + static_cast<size_t>(s0) * E, window.data() + static_cast<size_t>(s0 - w0) * E,
                    static_cast<size_t>(hop_end - s0) * E * sizeof(float));
    }
    T_out = T;
    return TRANSCRIBE_STATUS_OK;
}

// Runs the adapter over T encoder frames whose first one sits at absolute position `start`, and
// returns T rows of dec_d_model floats. The one-shot run passes start 0 with all frames; a stream
// passes only the frames it is about to commit.
transcribe_status apply_adapter_window(MoonshineStreamingSession & s, const float * frames, int32_t T, int32_t start,
                                       bool dumps, std::vector<float> & adapted) {
    if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (T < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const MoonshineStreamingModel & m = model_of(s);
    const int32_t P = m.hp.max_position_embeddings;
    // Widened to 64 bits so that the sum cannot overflow before it is compared. An end exactly at
    // P is still accepted.
    if (int64_t(start) + T > P) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: frames [%d, %d) exceed the %d-entry position table",
                start, start + T, P);
        return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
    }
    const int64_t t0 = now_us();
    if (!ensure_sched(s)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    if (!kit::renew_compute_ctx(s, 4 * k_mib)) {
        return oom("moonshine_streaming adapter: compute context allocation failed — out of memory.");
    }
    AdapterBuild g = build_adapter_graph(s.compute_ctx, m.w, m.hp, T);
    if (!g.graph || !g.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "moonshine_streaming", __LINE__, -1)) {
        return oom("moonshine_streaming adapter: graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(g.frames, frames, 0, static_cast<size_t>(T) * m.hp.enc_d_model * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    // Positions are absolute, so three frames from start 40 get 40, 41 and 42. Numbering each
    // stream piece from 0 would give its frames the wrong position embeddings.
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = start + i;
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    configure_session_threads(s, s.n_threads);
    if (compute(s, g.graph) != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    if (dumps && debug::enabled()) {
        debug::dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
        debug::dump_tensor("adapter.out", g.out, "adapter.out");
    }
    adapted.resize(static_cast<size_t>(T) * static_cast<size_t>(m.hp.dec_d_model));
    ggml_backend_tensor_get(g.out, adapted.data(), 0, adapted.size() * sizeof(float));
    // Adapter time is booked under decoding, not under encoding.
    s.decode_us += now_us() - t0;
    return TRANSCRIBE_STATUS_OK;
}

// Makes the cache fit T cross-attention frames. If size and type already match, the memory is kept
// and only the counters are rewound; otherwise it is freed and built anew, which is the usual path
// for a stream because its T grows between decodes. The caller must write the cross entries
// afterwards in either case.
transcribe_status ensure_kv_cache_for_T(MoonshineStreamingSession & s, int32_t T) {
    const MoonshineStreamingModel & m = model_of(s);
    const ggml_type type = s.kv_type == TRANSCRIBE_KV_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const int32_t n_ctx = m.hp.max_position_embeddings > 0 ? m.hp.max_position_embeddings : 512;
    if (s.cache.buffer && s.cache.B == 1 && s.cache.n_ctx == n_ctx && s.cache.T == T && s.cache.self_k->type == type) {
        s.cache.n_filled = s.cache.n_filled_2 = 0;
        // The old cross entries belong to other audio. Clearing the flag makes
        // decode_from_kv_cache refuse to run until new ones are written.
        s.cache.cross_ready = false;
        return TRANSCRIBE_STATUS_OK;
    }
    // Freed before the new allocation so that both caches are not held at once.
    s.cache.free();
    if (!kv_cache_init(s.cache, m.plan.primary, n_ctx, T, m.hp.dec_d_model, m.hp.dec_n_layers, type)) {
        return oom("moonshine_streaming: KV cache allocation failed — out of memory.");
    }
    return TRANSCRIBE_STATUS_OK;
}

// Limits the tokens by audio length: 6.5 per second at 16 kHz, written as 13/32000 per sample,
// plus 24. With enc_frame_len = 80, 500 frames are 160000 samples or 10 seconds, which gives 65 +
// 24 = 89. The position limit P replaces the result when that is smaller, or when no usable budget
// can be computed.
int32_t token_budget(const MoonshineStreamingHParams & hp, int32_t T) {
    const int32_t P = hp.max_position_embeddings;
    if (hp.enc_frame_len < 1) return P;
    const int64_t b = int64_t(T) * 4 * hp.enc_frame_len * 13 / 32000 + 24;
    if (b < 1 || (P >= 1 && b >= P)) return P;
    return static_cast<int32_t>(b);
}

// Greedy decoding against cross entries that are already in the cache, used by both run and
// decode_partial. It starts at position 0 and ends at end-of-stream, at the budget, on repetition,
// on a stop request or on an error. `quiet` lowers the truncation messages to debug level for the
// interim decodes of a stream.
transcribe_status decode_from_kv_cache(MoonshineStreamingSession & s, int32_t T, bool dump, bool quiet) {
    if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (!s.cache.cross_ready) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!ensure_sched(s)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    const MoonshineStreamingHParams & hp = model_of(s).hp;
    const int64_t t0 = now_us();
    // Both flags describe this decode alone. decode_partial has to set the truncation flag again
    // afterwards for a stream that reached its frame limit.
    s.output_truncated = false;
    s.output_repetition = false;
    const int32_t P = hp.max_position_embeddings;
    const int32_t budget = token_budget(hp, T);
    const transcribe_log_level level = quiet ? TRANSCRIBE_LOG_DEBUG : TRANSCRIBE_LOG_WARN;
    const int32_t eos = hp.eos_token_id;
    configure_session_threads(s, s.n_threads);

    std::vector<int32_t> tokens;
    int32_t n_past = 0;
    int32_t cur = -1;
    transcribe_status st = decoder_step(s, T, n_past, hp.decoder_start_token_id, dump, nullptr, cur);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    n_past = 1;
    bool budget_stop = false;
    // If the very first prediction is end-of-stream, the list stays empty, nothing is stored and
    // the status is still OK. Callers must therefore clear the old result beforehand.
    if (cur != eos) {
        tokens.push_back(cur);
        for (;;) {
            // At this point n_past equals the number of tokens collected, so a budget of 89 stops
            // with 89 tokens. Testing before the step also keeps positions within the cache,
            // because the budget does not exceed a positive P.
            if (n_past >= budget) {
                budget_stop = true;
                break;
            }
            // An abort or a failed step returns before store_result, so no partial transcript is
            // published.
            if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
            int32_t next = -1;
            st = decoder_step(s, T, n_past, cur, false, n_past == 20 ? "dec.logits_raw.gen20" : nullptr, next);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            n_past += 1;
            cur = next;
            if (cur == eos) break;
            tokens.push_back(cur);
            // Leaves budget_stop false, so the budget message and the trimming below are skipped
            // for this ending.
            if (stop_on_repetition(tokens, "moonshine_streaming run", level)) {
                s.output_truncated = true;
                s.output_repetition = true;
                break;
            }
        }
    }
    if (budget_stop) {
        s.output_truncated = true;
        log_msg(level,
                "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; the "
                "transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
                static_cast<int32_t>(tokens.size()), (budget < P || P < 1) ? "generation budget" : "position cap",
                budget);
        // Runs after the message, so the logged count is the one before any trimming.
        trim_repetition_at_budget_stop(tokens, "moonshine_streaming run", level);
    }
    s.decode_us += now_us() - t0;
    if (!tokens.empty()) store_result(s, tokens);
    return TRANSCRIBE_STATUS_OK;
}

namespace {

// Whole-utterance cross keys and values of T adapted frames into the cache.
transcribe_status write_cross_kv(MoonshineStreamingSession & s, const std::vector<float> & adapted, int32_t T) {
    const MoonshineStreamingModel & m = model_of(s);
    const int64_t t0 = now_us();
    if (!kit::renew_compute_ctx(s, 4 * k_mib)) {
        return oom("moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory.");
    }
    // The graph works on s.cache, which must already have been sized for the same T by
    // ensure_kv_cache_for_T.
    DecoderBuild g = build_cross_kv_graph(s.compute_ctx, m.w, m.hp, s.cache, T);
    if (!g.graph || !g.frames) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "moonshine_streaming", __LINE__, -1)) {
        return oom("moonshine_streaming decode: cross_kv graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(g.frames, adapted.data(), 0, adapted.size() * sizeof(float));
    configure_session_threads(s, s.n_threads);
    if (compute(s, g.graph) != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming decode: cross_kv compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Set only after the compute succeeded, as the decoder takes this flag as proof that the cross
    // entries are filled.
    s.cache.cross_ready = true;
    s.decode_us += now_us() - t0;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// One-shot transcription: pad, encode, adapt, size the cache, fill its cross entries, decode. Each
// stage leaves its output in host memory or in the cache, since the next one renews the shared
// compute context.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    (void)params;
    if (!samples || n_samples < 1 || !kit::model_ready<MoonshineStreamingModel>(session, arch)) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<MoonshineStreamingSession &>(*session);
    const MoonshineStreamingModel & m = model_of(s);
    const MoonshineStreamingHParams & hp = m.hp;

    // Cleared ahead of the stop check, so an aborted run does not leave the previous transcript
    // looking like its own.
    s.clear_result();
    if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    debug::init();
    s.mel_us = s.encode_us = s.decode_us = 0;

    const std::vector<float> pcm = right_pad_pcm(samples, n_samples, hp.enc_frame_len);
    int32_t T = encoder_t_enc(hp, static_cast<int64_t>(pcm.size()));
    // Tested before encoding, so audio that the adapter would reject for its length costs no
    // encoder work.
    if (T > hp.max_position_embeddings) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming run: input too long - %d encoder frames exceed the model's %d-frame limit (%.1f "
                "s). Shorten the audio or stream it. See transcribe_capabilities.max_audio_ms.",
                T, hp.max_position_embeddings, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
        return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
    }
    std::vector<float> frames;
    transcribe_status st = encode_pcm_to_host(s, pcm.data(), static_cast<int64_t>(pcm.size()), true, frames, T);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (T <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::vector<float> adapted;
    st = apply_adapter_window(s, frames.data(), T, 0, true, adapted);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    s.cross_len = T;
    st = ensure_kv_cache_for_T(s, T);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    st = write_cross_kv(s, adapted, T);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    st = decode_from_kv_cache(s, T, true, false);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Repetition also sets output_truncated, so it has to be tested first or its own status would
    // be lost. The transcript is stored in both cases.
    if (s.output_repetition) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    if (s.output_truncated) return TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moonshine_streaming
