// Chunked diarization: each chunk of mel frames is subsampled, joined after
// the speaker cache and the FIFO, run through the conformer encoder and the
// diarizer's transformer and heads, and folded into the stream state.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/sortformer_embedded.h"
#include "arch/sortformer/speaker_cache.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe {
struct SessionCore;
}

namespace transcribe::sortformer {

// Node capacity of the diarizer's graphs (and of a scheduler that runs them).
constexpr int32_t kDiarGraphNodes = 8192;

// Working memory of the streaming core, kept by a session between runs.
struct DiarStreamScratch {
    DiarStreamScratch() = default;
    DiarStreamScratch(const DiarStreamScratch &) = delete;
    DiarStreamScratch & operator=(const DiarStreamScratch &) = delete;
    ~DiarStreamScratch();

    ggml_context * ctx = nullptr;  // the current chunk's graphs
    std::vector<float> pos;        // positional table
    SortformerStreamState state;
    std::vector<float> chunk_mel;  // n_mels x window
    std::vector<float> pre;        // R x E
    std::vector<float> concat;     // W x E
    std::vector<float> preds;      // W x S

    void free_ctx();
};

// Model values, then the preset (1 very_high_latency, 2 high_latency,
// 3 low_latency), then the TRANSCRIBE_SORTFORMER_STREAM_* overrides.
SortformerStreamParams resolve_stream_params(const SortformerHParams & hp, int32_t preset);

// Diarizes a mel matrix (n_mels rows of T columns) chunk by chunk; the
// probabilities end in scratch.state.output. `session` (may be null) is
// polled for abort before every chunk.
transcribe_status run_diar_streaming_core(DiarStreamScratch & scratch, const SortformerHParams & hp,
                                          const parakeet::ParakeetHParams & enc_hp,
                                          const parakeet::ParakeetWeights & enc, const SortformerWeights & w,
                                          const parakeet::EncoderChoices & choices, ggml_backend_sched_t sched,
                                          int32_t n_threads,
                                          const SortformerStreamParams & params, const float * mel, int32_t n_mels,
                                          int32_t T, SessionCore * session);

// One post-norm transformer block: x [I, T] -> [I, T].
ggml_tensor * tf_block(ggml_context * ctx, const SortformerTfBlock & b, ggml_tensor * x, int32_t I, int32_t n_heads,
                       int32_t T);

// Projection, transformer blocks and heads over encoded frames [E, W]:
// sigmoid probabilities [S, W].
ggml_tensor * build_forward_network(ggml_context * ctx, const SortformerHParams & hp, const SortformerWeights & w,
                                    ggml_tensor * encoded);

// The conformer blocks with full attention over x [E, W] and positions
// [E, 2W - 1]; null when a block could not be built.
ggml_tensor * build_full_attention_encoder(ggml_context * ctx, const parakeet::ParakeetHParams & enc_hp,
                                           const parakeet::ParakeetWeights & enc, ggml_tensor * x, ggml_tensor * pos,
                                           const parakeet::EncoderChoices & choices);

}  // namespace transcribe::sortformer
