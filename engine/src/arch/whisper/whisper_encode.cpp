// One window through the encoder into the session's encoder-output buffer,
// language detection from it, and the shared helpers of the runs.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "arch/whisper/whisper_decode.h"
#include "arch/kit/block_dumps.h"
#include "arch/kit/compute_ctx.h"
#include "arch/kit/out_of_memory.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"

namespace transcribe::whisper {

// The scheduler is made on first use and then kept for the session, so the later calls of the
// encoder and of language detection return at once.
bool ensure_sched(WhisperSession & s, const WhisperModel & m) {
    if (s.sched) return true;
    if (!ensure_session_sched(s, m.plan, 16384, "whisper")) return false;
    configure_session_threads(s, s.n_threads);
    return true;
}

// Reuses the session's context when it is large enough. The reset drops all tensors built in it,
// so a graph from an earlier call must not be used afterwards. Once language detection has asked
// for 16 MiB, the encoder's request for 8 MiB is met by the same context.
bool ensure_compute_ctx(WhisperSession & s, size_t bytes) {
    if (s.compute_ctx && s.compute_size >= bytes) {
        ggml_reset(s.compute_ctx);
        return true;
    }
    // Zeroed before the renewal, so that a failure does not leave a size that would let a later
    // call take the reuse path.
    s.compute_size = 0;
    if (!kit::renew_compute_ctx(s, bytes)) return false;
    s.compute_size = bytes;
    return true;
}

// The fallback belongs with the one in window_samples: 480000 samples over 3000 frames is 160
// samples a frame. Change both together.
int32_t window_frames(const WhisperModel & m) {
    return m.hp.frontend.nb_max_frames >= 1 ? m.hp.frontend.nb_max_frames : 3000;
}

int32_t window_samples(const WhisperModel & m) {
    return m.hp.frontend.n_samples >= 1 ? m.hp.frontend.n_samples : 480000;
}

// An explicit choice of the session wins. Otherwise the first decoder block's query weight
// decides: F32 gives an F32 cache, while any other type, a missing weight or an empty decoder
// gives F16.
ggml_type kv_element_type(const WhisperSession & s, const WhisperModel & m) {
    if (s.kv_type == TRANSCRIBE_KV_TYPE_F32) return GGML_TYPE_F32;
    if (s.kv_type == TRANSCRIBE_KV_TYPE_F16) return GGML_TYPE_F16;
    const bool f32_weights = !m.w.dec.empty() && m.w.dec[0].self_q_w && m.w.dec[0].self_q_w->type == GGML_TYPE_F32;
    return f32_weights ? GGML_TYPE_F32 : GGML_TYPE_F16;
}

// Softmax probability of the id just below no_timestamps_id. Entries that are not finite are left
// out of the sum, so a row that has already been through suppress() gives a different value from a
// raw one. An id out of range or a row without finite values gives 0.
float no_speech_probability(const std::vector<float> & row, int32_t no_timestamps_id, int32_t vocab) {
    if (no_timestamps_id < 1 || no_timestamps_id > vocab) return 0.0f;
    const size_t id = static_cast<size_t>(no_timestamps_id - 1);
    if (id >= row.size()) return 0.0f;
    float m = -std::numeric_limits<float>::infinity();
    for (float x : row) {
        if (std::isfinite(x) && x > m) m = x;
    }
    if (!std::isfinite(m)) return 0.0f;
    double sum = 0.0;
    for (float x : row) {
        // Subtracting the maximum makes the largest term exactly 1, so exp cannot overflow. For
        // the row {2, 1} the sum is 1 + 0.368, and the second entry gets 0.368 / 1.368 = 0.269.
        if (std::isfinite(x)) sum += std::exp(static_cast<double>(x) - m);
    }
    if (sum <= 0.0 || !std::isfinite(row[id])) return 0.0f;
    return static_cast<float>(std::exp(static_cast<double>(row[id]) - m) / sum);
}

void suppress(std::vector<float> & row, const std::vector<int32_t> & list, int32_t vocab) {
    // Bounded by the row as well as the vocabulary, since either may be the shorter; list ids
    // outside are skipped.
    const int32_t V = std::min<int32_t>(vocab, static_cast<int32_t>(row.size()));
    for (int32_t id : list) {
        if (id >= 0 && id < V) row[static_cast<size_t>(id)] = -std::numeric_limits<float>::infinity();
    }
}

int32_t pick_token(std::vector<float> & row, const WhisperModel & m, const TokenIds & ids,
                   const std::vector<int32_t> & tokens, bool first, bool timestamps, int32_t max_initial,
                   float temperature, std::mt19937 & gen, std::vector<double> * scratch, float & logprob,
                   PickTimes * times) {
    int64_t t = now_us();
    // Charges the time since the previous lap to one field and restarts from now, so the laps join
    // without gaps. The totals are added to, not replaced, and a null `times` only skips the
    // adding.
    auto lap = [&](int64_t PickTimes::*field) {
        const int64_t n = now_us();
        if (times) times->*field += n - t;
        t = n;
    };
    // The row is changed in place, and suppression comes first so that the timestamp rules and the
    // pick work on a row without the banned ids.
    suppress(row, m.hp.suppress_tokens, ids.vocab);
    if (first) suppress(row, m.hp.begin_suppress_tokens, ids.vocab);
    lap(&PickTimes::suppress);
    apply_whisper_timestamp_rules(row, tokens, timestamps, ids.no_timestamps, ids.ts_begin, ids.vocab, ids.eot,
                                  max_initial);
    lap(&PickTimes::ts);
    int32_t id;
    if (temperature <= 0.0f) {
        id = sample_argmax_and_logprob(row, logprob);
        lap(&PickTimes::sample);
    } else {
        id = sample_from_logits(row, temperature, gen, scratch);
        lap(&PickTimes::sample);
        // A sampled token needs a second pass for its score, while the greedy branch gets the
        // token and the score from one call.
        logprob = logprob_of_token_hf(row, id, temperature);
        lap(&PickTimes::logprob);
    }
    return id;
}

void copy_encoder_output(const WhisperSession & s, std::vector<float> & out) {
    // The size comes from the buffer's own d and T, so an encoder run must have filled them first.
    out.resize(static_cast<size_t>(s.enc_out.d) * static_cast<size_t>(s.enc_out.T));
    ggml_backend_tensor_get(s.enc_out.tensor, out.data(), 0, out.size() * sizeof(float));
}

transcribe_status run_whisper_encoder_on_window(WhisperSession & s, const WhisperModel & m, const float * window,
                                                int32_t n_mels, int32_t n_frames, bool first_window,
                                                int32_t & T_enc_out) {
    int64_t t = now_us();
    if (!ensure_compute_ctx(s, 8 * k_mib)) {
        return kit::oom("whisper run: ensure_compute_ctx (encoder) failed");
    }
    WhisperEncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, m.hp, n_frames, s.enc_flash, m.backend_name.c_str(),
                                                !is_gpu_class(m.plan.primary_kind));
    if (!g.graph || !g.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const int32_t d = static_cast<int32_t>(g.out->ne[0]);
    const int32_t T = static_cast<int32_t>(g.out->ne[1]);
    // Windows of equal size share one buffer. A window with another frame count changes T and
    // forces a new allocation.
    if (!s.enc_out.tensor || s.enc_out.d != d || s.enc_out.T != T) {
        if (!enc_out_init(s.enc_out, m.plan.primary, d, T)) {
            return kit::oom("whisper run: enc_out_init failed");
        }
    }
    // The graph's own output lies in scheduler memory, which the next graph may take over. The
    // added copy puts the result in the session's buffer, where copy_encoder_output reads it.
    ggml_build_forward_expand(g.graph, ggml_cpy(s.compute_ctx, g.out, s.enc_out.tensor));
    if (!ensure_sched(s, m)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    s.perf.enc_build += now_us() - t;
    t = now_us();
    // Lets go of the previous graph's allocation, which must happen before another graph is
    // allocated on the same scheduler.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "whisper", __LINE__, -1)) {
        return kit::oom("whisper run: ggml_backend_sched_alloc_graph failed (encoder)");
    }
    s.perf.enc_alloc += now_us() - t;
    t = now_us();
    // Inputs can be filled only now, because the mel tensor has no memory until the graph is
    // allocated.
    ggml_backend_tensor_set(g.mel, window, 0, static_cast<size_t>(n_frames) * static_cast<size_t>(n_mels) * sizeof(float));
    configure_session_threads(s, s.n_threads);
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: encoder graph compute failed (%d)", static_cast<int>(cs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.perf.enc_compute += now_us() - t;
    s.perf.encs += 1;
    t = now_us();
    if (first_window && debug::enabled()) {
        debug::dump_tensor("enc.mel.in", g.mel, "encoder.mel");
        debug::dump_tensor("enc.conv1.out", g.conv1, "encoder.conv1");
        debug::dump_tensor("enc.conv2.out", g.conv2, "encoder.conv2");
        debug::dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
        debug::dump_tensor("enc.embed.out", g.embed, "encoder.embed");
        kit::dump_block_outputs(kit::Stack::encoder, g.blocks);
        debug::dump_tensor("enc.final", g.out, "encoder.final");
    }
    s.perf.enc_tget += now_us() - t;
    // Set only after a successful compute, so a failed window leaves the session's previous T_enc
    // in place.
    s.T_enc = T;
    T_enc_out = T;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status detect_language(WhisperSession & s, const WhisperModel & m, const std::vector<float> & enc_host,
                                  int32_t T_enc, int32_t & token, std::string & code) {
    if (!ensure_compute_ctx(s, 16 * k_mib)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    // With a sequence length of 1 the builder makes no causal mask, and the raw logits hold a
    // single row of vocab_size values.
    WhisperDecoderGraph g = build_decoder_prefill_graph(s.compute_ctx, m.w, m.hp, 1, T_enc, s.dec_flash,
                                                        !is_gpu_class(m.plan.primary_kind));
    if (!g.graph || !g.logits_raw) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!ensure_sched(s, m)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "whisper", __LINE__, -1)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    configure_session_threads(s, s.n_threads);
    const int32_t sot = m.hp.decoder_start_token_id;
    ggml_backend_tensor_set(g.tokens, &sot, 0, sizeof sot);
    ggml_backend_tensor_set(g.encoder_out, enc_host.data(), 0,
                            std::min(enc_host.size() * sizeof(float), ggml_nbytes(g.encoder_out)));
    if (g.causal_mask) {
        const float zero = 0.0f;
        ggml_backend_tensor_set(g.causal_mask, &zero, 0, sizeof zero);
    }
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    const int32_t V = m.hp.decoder.vocab_size;
    std::vector<float> row(static_cast<size_t>(V));
    ggml_backend_tensor_get(g.logits_raw, row.data(), 0, row.size() * sizeof(float));
    // An index into the two language lists, not a token id. Ids outside the vocabulary are passed
    // over, and on a tie the earlier entry stays because the comparison is strict.
    int32_t best = -1;
    for (size_t i = 0; i < m.lang_tokens.size() && i < m.lang_codes.size(); ++i) {
        const int32_t id = m.lang_tokens[i];
        if (id < 0 || id >= V) continue;
        if (best < 0 || row[static_cast<size_t>(id)] > row[static_cast<size_t>(m.lang_tokens[static_cast<size_t>(best)])]) {
            best = static_cast<int32_t>(i);
        }
    }
    // Without a usable language id the status is still OK and token and code keep the caller's
    // values.
    if (best >= 0) {
        token = m.lang_tokens[static_cast<size_t>(best)];
        code = m.lang_codes[static_cast<size_t>(best)];
    }
    return TRANSCRIBE_STATUS_OK;
}

std::vector<float> temperature_schedule(const transcribe_whisper_run_ext & ext) {
    std::vector<float> temps = {ext.temperature};
    if (ext.temperature_increment > 0.0f) {
        float t = ext.temperature;
        for (;;) {
            const float next = t + ext.temperature_increment;
            // An increment too small to change the value would never end the schedule.
            if (!(next <= 1.0001f) || next == t) break;
            temps.push_back(next);
            t = next;
        }
    }
    return temps;
}

// Turns seconds into a count of 0.02 s steps, rounded down: 1.0 gives 50. Negative, infinite and
// NaN values give -1.
int32_t max_initial_index(const transcribe_whisper_run_ext & ext) {
    const double v = ext.max_initial_timestamp;
    if (!std::isfinite(v) || v < 0.0) return -1;
    // Beyond any vocabulary the limit masks nothing; the cap keeps the index
    // arithmetic within int32.
    return static_cast<int32_t>(std::min(std::floor(v / 0.02), 16777216.0));
}

}  // namespace transcribe::whisper
