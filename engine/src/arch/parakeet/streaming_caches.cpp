// The cache tensors of a cache-aware stream and the decoder state reset.
#include <cstdio>
#include <utility>

#include "arch/parakeet/streaming.h"
#include "arch/kit/model_release.h"
#include "arch/kit/out_of_memory.h"
#include "backend/transcribe_backend.h"
#include "core/log.h"

namespace transcribe::parakeet {

// Drops the projection memo and leaves the stream's caches alone. A length of -1 matches no real
// table length and so marks that no memo is held.
void ParakeetStreamingCaches::release_pos_proj() {
    kit::free_tensors(pos_ctx, pos_buffer);
    pos_proj.clear();
    pos_proj_len = -1;
}

// Frees the tensors and clears the pointers to them, which would dangle otherwise. The geometry,
// first_chunk and chunk_index keep their values. init_streaming_caches also calls this on a
// half-built set.
void ParakeetStreamingCaches::release() {
    release_pos_proj();
    kit::free_tensors(ctx, buffer);
    last_channel.clear();
    last_time.clear();
    last_k.clear();
    last_v.clear();
    initialised = false;
    valid_frames = 0;
    mel_cursor = 0;
    samples_dropped = 0;
}

// Moves ownership here. The old ctx, buffer, pos_ctx and pos_buffer are overwritten without being
// freed, so this object must hold none when called. The source ends with null handles and
// initialised false, so its own release cannot free the tensors a second time.
void ParakeetStreamingCaches::take(ParakeetStreamingCaches & o) noexcept {
    ctx = std::exchange(o.ctx, nullptr);
    buffer = std::exchange(o.buffer, nullptr);
    last_channel = std::move(o.last_channel);
    last_time = std::move(o.last_time);
    last_k = std::move(o.last_k);
    last_v = std::move(o.last_v);
    pos_ctx = std::exchange(o.pos_ctx, nullptr);
    pos_buffer = std::exchange(o.pos_buffer, nullptr);
    pos_proj = std::move(o.pos_proj);
    pos_proj_len = std::exchange(o.pos_proj_len, -1);
    valid_frames = o.valid_frames;
    mel_cursor = o.mel_cursor;
    samples_dropped = o.samples_dropped;
    right = o.right;
    left = o.left;
    new_first = o.new_first;
    new_next = o.new_next;
    width_first = o.width_first;
    width_next = o.width_next;
    drop_first = o.drop_first;
    drop_next = o.drop_next;
    first_chunk = o.first_chunk;
    chunk_index = o.chunk_index;
    initialised = std::exchange(o.initialised, false);
    // A moved-from vector has unspecified contents; clearing it drops any pointers to tensors the
    // source no longer owns.
    o.last_channel.clear();
    o.last_time.clear();
    o.last_k.clear();
    o.last_v.clear();
    o.pos_proj.clear();
}

transcribe_status init_streaming_caches(ParakeetSession & s, const ParakeetModel & m) {
    ParakeetStreamingCaches & c = s.stream.caches;
    if (c.initialised) return TRANSCRIBE_STATUS_OK;
    const ParakeetHParams & hp = m.hp;
    // T_cache follows the model's left context, not the one the stream picked; the chunk step
    // applies the stream's choice by passing c.left to the mask.
    const int32_t n = hp.n_layers, D = hp.d_model, T_cache = hp.att_context_left;
    // A negative conv_context_left falls back to kernel - 1: a kernel of 9 keeps 8 past steps.
    const int32_t k = hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
    if (n < 1 || D < 1 || T_cache < 1 || k < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", n, D,
                T_cache, k);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    c.release();
    // Room for four tensors per layer plus 8 spare, 104 for 24 layers. no_alloc is true, so the
    // context holds descriptions and the data comes from the backend buffer below.
    ggml_init_params ip = {static_cast<size_t>(4 * n + 8) * ggml_tensor_overhead(), nullptr, true};
    c.ctx = ggml_init(ip);
    if (!c.ctx) {
        return kit::oom("parakeet stream init_caches: ggml_init failed");
    }
    auto make = [&](const char * pattern, int32_t layer, int64_t ne0, int64_t ne1) {
        ggml_tensor * t = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, ne0, ne1);
        if (t) {
            char name[64];
            std::snprintf(name, sizeof name, pattern, layer);
            ggml_set_name(t, name);
        }
        return t;
    };
    for (int32_t i = 0; i < n; ++i) {
        ggml_tensor * ch = make("stream.cache.last_channel.%d", i, D, T_cache);
        // The time cache is laid out the other way round: k steps run along ne0 for each of the D
        // channels.
        ggml_tensor * tm = make("stream.cache.last_time.%d", i, k, D);
        ggml_tensor * kk = make("stream.cache.last_k.%d", i, D, T_cache);
        ggml_tensor * vv = make("stream.cache.last_v.%d", i, D, T_cache);
        if (!ch || !tm || !kk || !vv) {
            c.release();
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        c.last_channel.push_back(ch);
        c.last_time.push_back(tm);
        c.last_k.push_back(kk);
        c.last_v.push_back(vv);
    }
    c.buffer = ggml_backend_alloc_ctx_tensors(c.ctx, m.backend);
    if (!c.buffer) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet stream init_caches: backend buffer alloc failed");
        c.release();
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    c.valid_frames = 0;
    c.mel_cursor = 0;
    c.initialised = true;
    return TRANSCRIBE_STATUS_OK;
}

void reset_streaming_decoder_state(ParakeetSession & s, const ParakeetModel & m) {
    // The encoder caches and the tokens collected so far are left untouched.
    ParakeetStreamingDecoderState & d = s.stream.decoder;
    d.lstm.reset(m.hp.predictor_n_layers, m.hp.predictor_hidden);
    d.last_token = -1;
    d.frame_offset = 0;
}

}  // namespace transcribe::parakeet
