// The streaming diarizer's memory between chunks: a FIFO of recent encoder
// inputs and a speaker cache that keeps, per speaker, its most telling
// frames, so that speaker slots stay the same across chunks. Host code only.
#pragma once

#include <cstdint>
#include <vector>

namespace transcribe::sortformer {

// Counts are in diarizer output frames unless stated.
struct SortformerStreamParams {
    int32_t chunk_len = 188;               // new frames per chunk
    int32_t lc = 1;                        // left context frames
    int32_t rc = 1;                        // right context frames
    int32_t fifo_len = 0;                  // FIFO capacity
    int32_t spkcache_len = 188;            // speaker-cache capacity
    int32_t spkcache_update_period = 188;  // fewest frames moved from the FIFO to the cache at once
    int32_t silence_slots = 3;             // silence frames per speaker in a compressed cache
    float silence_threshold = 0.2f;        // a frame whose probabilities sum below this is silence
    float score_floor = 0.25f;             // floor of probabilities inside cache scores
    float latest_boost = 0.05f;            // bonus for frames beyond the cache length
    float strong_share = 0.75f;            // per-speaker share boosted by 2 ln 2
    float weak_share = 1.5f;               // per-speaker share boosted by ln 2
    float min_positive_share = 0.5f;       // share of positive scores that drops the other speech frames
    int32_t disabled_index = 99999;        // sort key of an empty cache slot
    int32_t first_chunk_mel = 0;           // aligned mode: mel frames of the first chunk (0: normal mode)
    int32_t context_mel = 0;               // aligned mode: mel frames of left context before later chunks
    int32_t drop_frames = 0;               // aligned mode: pre-encoded frames dropped from later chunks
};

// Embeddings are pre-encoded frames (the subsampler's output before the
// conformer blocks), E values each; predictions S values each.
struct SortformerStreamState {
    std::vector<float> spkcache;        // U x E
    std::vector<float> spkcache_preds;  // U x S, once stored
    int32_t spkcache_frames = 0;        // U
    bool spkcache_preds_stored = false;
    std::vector<float> fifo;        // V x E
    std::vector<float> fifo_preds;  // V x S
    int32_t fifo_frames = 0;        // V
    std::vector<float> mean_silence;  // E
    int64_t silence_count = 0;
    std::vector<float> output;  // frames x S
    int32_t output_frames = 0;
    int32_t n_compressions = 0;  // numbers the compression dumps

    // Empty cache and FIFO, a zero silence profile of E values, no output.
    void reset(int32_t E);
};

// Folds one chunk into the state: `chunk` holds R pre-encoded frames (R x E),
// `preds` the W x S predictions of the whole window (cache, FIFO, chunk),
// J and K the chunk's left and right context frames.
void streaming_update_sync(SortformerStreamState & st, const SortformerStreamParams & p, int32_t S, int32_t E,
                           const float * chunk, int32_t R, const float * preds, int32_t W, int32_t J, int32_t K);

// Shrinks the speaker cache to spkcache_len frames.
void compress_spkcache(SortformerStreamState & st, const SortformerStreamParams & p, int32_t S, int32_t E);

// Adds scale x ln 2 to each speaker's k highest scores (frames x S).
void boost_topk_scores(std::vector<float> & scores, int32_t frames, int32_t S, int32_t k, float scale);

}  // namespace transcribe::sortformer
