// State of a parakeet stream: the per-layer encoder caches of a cache-aware
// stream, the transducer decoder state carried from chunk to chunk, the
// reusable chunk graph, the counters of a buffered stream, and the session's
// stream fields that hold them together.
//
// ParakeetStreamingCaches and ParakeetStreamingDecoderState are movable as
// whole records, so that one session can keep several of them (one per
// speaker) and swap the active one in before each chunk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/host_decoder.h"
#include "blocks/graph_util.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::parakeet {

// The encoder caches of one cache-aware stream. The tensors live on the
// model's primary back end; the positional-projection memo holds, per layer,
// the projection of the positional table of length pos_proj_len.
struct ParakeetStreamingCaches {
    ggml_context * ctx = nullptr;             // owns the cache tensors (no data)
    ggml_backend_buffer_t buffer = nullptr;   // their data
    std::vector<ggml_tensor *> last_channel;  // per layer F32 [d_model, T_cache] "stream.cache.last_channel.%d"
    std::vector<ggml_tensor *> last_time;     // per layer F32 [k, d_model] "stream.cache.last_time.%d"
    std::vector<ggml_tensor *> last_k;        // per layer F32 [d_model, T_cache] "stream.cache.last_k.%d"
    std::vector<ggml_tensor *> last_v;        // per layer F32 [d_model, T_cache] "stream.cache.last_v.%d"

    ggml_context * pos_ctx = nullptr;
    ggml_backend_buffer_t pos_buffer = nullptr;
    std::vector<ggml_tensor *> pos_proj;  // per layer F32 [d_model / n_heads, P, n_heads] "stream.pos_proj.%d"
    int32_t pos_proj_len = -1;            // P, -1 without a memo

    int32_t valid_frames = 0;     // filled cache slots, 0..T_cache
    int64_t mel_cursor = 0;       // absolute mel frame where the next chunk's new frames begin
    int64_t samples_dropped = 0;  // samples trimmed from the front of the stream's buffer
    int32_t right = 0, left = 0;  // resolved context in encoder frames
    int32_t new_first = 0, new_next = 0;      // new mel frames per chunk
    int32_t width_first = 0, width_next = 0;  // mel columns handed to the encoder
    int32_t drop_first = 0, drop_next = 0;    // pre-encoded frames the encoder drops
    bool first_chunk = true;
    int32_t chunk_index = 0;
    bool initialised = false;

    ParakeetStreamingCaches() = default;
    ~ParakeetStreamingCaches() { release(); }
    ParakeetStreamingCaches(const ParakeetStreamingCaches &) = delete;
    ParakeetStreamingCaches & operator=(const ParakeetStreamingCaches &) = delete;
    ParakeetStreamingCaches(ParakeetStreamingCaches && o) noexcept { take(o); }
    ParakeetStreamingCaches & operator=(ParakeetStreamingCaches && o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }

    // Frees the positional memo (pos_proj_len becomes -1).
    void release_pos_proj();
    // Frees everything; the record is then as new.
    void release();

private:
    void take(ParakeetStreamingCaches & o) noexcept;
};

// The transducer decoder state between chunks.
struct ParakeetStreamingDecoderState {
    LstmState lstm;
    int32_t last_token = -1;   // -1: none yet
    int64_t frame_offset = 0;  // encoder frames decoded so far
};

// What the streaming encoder graph builder reads (the cache and memo inputs)
// and fills (the per-layer cache outputs).
struct StreamingEncoderCacheIO {
    std::vector<ggml_tensor *> last_channel, last_time, last_k, last_v;
    std::vector<ggml_tensor *> pos_proj;  // empty, or one per layer made for pos_proj_len positions
    int32_t pos_proj_len = -1;
    // Filled by the builder: the tensors the graph writes the new caches to
    // (the cache inputs themselves; null where a cache is not carried).
    std::vector<ggml_tensor *> out_channel, out_time, out_k, out_v;
};

// The tensors of one streaming encoder graph build.
struct StreamingEncoderBuild {
    ggml_tensor * mel_in = nullptr;        // [width, n_mels] "stream.mel.in"
    ggml_tensor * pos_in = nullptr;        // [d_model, T_cache + 2 T - 1] "stream.pos_emb.in", null with a memo
    ggml_tensor * attn_mask_in = nullptr;  // [T_cache + T, T] "stream.attn.chunked_mask.in"
    ggml_tensor * spk_mask_in = nullptr;   // [1, T] "stream.spk_mask.in"
    ggml_tensor * bg_mask_in = nullptr;    // [1, T] "stream.bg_mask.in"
    ggml_tensor * prompt_in = nullptr;     // [num_prompts, T] "prompt.one_hot.in"
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * enc_final = nullptr;
    ggml_tensor * output = nullptr;  // [width, T]
    int32_t n_frames = 0;            // T: new encoder frames of the chunk
    int32_t n_cache = 0;             // T_cache
    int32_t n_pos = 0;               // T_cache + 2 T - 1
    bool kv_mode = false;            // keys and values cached instead of layer inputs
    ggml_cgraph * graph = nullptr;
};

// The cache-aware chunk graph kept for reuse between chunks. Its tensors live
// in the session's compute context, so it is forgotten whenever that
// context goes.
struct StreamChunkGraph {
    StreamingEncoderBuild build;
    StreamingEncoderCacheIO io;
    int32_t width = -1, drop = -1, pos_proj_len = -1;
    blocks::KvCast kv_cast = blocks::KvCast::None;
    bool spk_mask = false;

    bool stored() const { return build.graph != nullptr; }
    void forget() {
        build = StreamingEncoderBuild{};
        io = StreamingEncoderCacheIO{};
        width = drop = pos_proj_len = -1;
        kv_cast = blocks::KvCast::None;
        spk_mask = false;
    }
};

// Counters of a buffered stream (sizes in encoder frames and in samples).
struct BufferedStreamCounters {
    int32_t left = 0, chunk = 0, right = 0;
    int64_t left_samples = 0, chunk_samples = 0, right_samples = 0;
    int64_t position = 0;   // samples handed to chunks (index into the buffer)
    int64_t left_kept = 0;  // left context kept before the next chunk
    int64_t last_span = 0;  // samples of the last chunk, with its padding
    int64_t carry = 0;      // samples consumed but not yet decoded
    bool right_included = false;
    int32_t chunk_index = 0;
};

// The stream fields of a parakeet session.
struct ParakeetStreamState {
    std::vector<float> pcm_buffer;  // fed samples not yet discarded
    int64_t samples_fed = 0;
    int64_t audio_us = 0;
    int64_t committed_us = 0;
    int32_t revision = 0;
    int32_t stable_tokens = 0, stable_words = 0, stable_segments = 0;
    transcribe_run_params params{};  // the begin call's run parameters (strings copied below)
    std::string language;            // params.language points here when set
    bool begun = false;     // a begin succeeded on this session
    bool buffered = false;
    ParakeetStreamingCaches caches;
    ParakeetStreamingDecoderState decoder;
    StreamChunkGraph chunk_graph;
    BufferedStreamCounters counters;
    std::vector<float> enc_out;  // the last chunk's encoder frames, d_model values each
    std::vector<float> mel;      // features of the retained buffer
    std::vector<float> chunk_mel;
    std::vector<float> scratch;
};

}  // namespace transcribe::parakeet
