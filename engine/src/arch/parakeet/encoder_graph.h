// The FastConformer encoder as a ggml graph over the shared subsampler and
// conformer blocks, the voice-activity graph over the subsampler, and the
// host-side fills of their per-run inputs (relative positions, attention
// masks, length masks, language prompt).
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/parakeet_hparams.h"
#include "arch/parakeet/parakeet_weights.h"
#include "blocks/conformer.h"
#include "blocks/pre_encode.h"
#include "core/model.h"
#include "ggml.h"

namespace transcribe::parakeet {

// How the encoder's attention sees its keys.
enum class AttnLayout : int32_t {
    None = 0,          // no blocks
    Full = 1,          // every key, no mask input
    Local = 2,         // window [q - left, q + right] applied by the block, no mask input
    BandedLocal = 3,   // windowed blocks with a local-window mask
    ChunkedFull = 4,   // T x T chunk mask
    BandedChunked = 5, // windowed blocks with a chunk mask
};

// The subsampler runs over the mel frames in chunks of this many frames
// (plus overlapping margins whose outputs are dropped), so that its large
// first stages never hold a whole long input at once. The results equal
// those of one pass. Inputs of more than kMaxPreEncodeChunks chunks get
// longer chunks, so that graphs stay within their node capacity.
constexpr int32_t kPreEncodeChunkFrames = 256;
constexpr int32_t kPreEncodeChunkMargin = 16;
constexpr int32_t kMaxPreEncodeChunks = 64;
constexpr int32_t kPreEncodeChunkNodes = 96;  // graph nodes one chunk may add

// Node capacity of the encoder and voice-activity graphs.
constexpr int32_t kEncoderGraphNodes = 8192 + kMaxPreEncodeChunks * kPreEncodeChunkNodes;
constexpr int32_t kVadGraphNodes = 1024 + kMaxPreEncodeChunks * kPreEncodeChunkNodes;

// The validity masks of one subsampler chunk and the mel frame it starts at.
struct PreEncodeChunk {
    conformer::PreEncodeValidMasks masks;
    int64_t mel_offset = 0;
};

struct EncoderBuild {
    ggml_tensor * mel_in = nullptr;        // [frames, n_mels, 1, batch] "mel.in"
    ggml_tensor * pos_in = nullptr;        // [d_model, P] "pos_emb.in"
    ggml_tensor * attn_mask_in = nullptr;  // "attn.chunked_mask.in"
    AttnLayout layout = AttnLayout::None;
    int32_t block_size = 0, left_reach = 0, window = 0;
    bool full_attention = false;
    int32_t att_left = -1, att_right = -1;  // the context the layout was chosen from
    int32_t n_frames = 0;                   // T after the subsampler
    int32_t n_pos = 0;                      // P
    int32_t pos_origin = 0;                 // relative distance of position row 0
    int32_t batch = 1;
    ggml_tensor * conv_pad_mask_in = nullptr;  // "conv.pad_mask.batch.in", or "conv.pad_mask.in" (buffered)
    ggml_tensor * key_pad_mask_in = nullptr;   // "attn.pad_mask.in"
    ggml_tensor * prompt_in = nullptr;         // [num_prompts, T, batch, 1] "prompt.one_hot.in"
    ggml_tensor * mt_keep_in = nullptr;        // I32 [kept] "mt_keep.in": encoder frames a speaker pass keeps
    ggml_tensor * spk_mask_in = nullptr;       // [1, T] "spk_mask.in"
    ggml_tensor * bg_mask_in = nullptr;        // [1, T] "bg_mask.in"
    int32_t n_pre_frames = 0;                  // subsampler frames before the kept-frame gather
    std::vector<PreEncodeChunk> pre_chunks;
    ggml_tensor * output = nullptr;  // [width, T, batch]
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * block0[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};  // ff1, attn, conv, ff2, out
    ggml_tensor * mid_out = nullptr, * last_out = nullptr;
    int32_t mid_index = -1, last_index = -1;
    ggml_tensor * enc_final = nullptr;
    ggml_tensor * enc_prompted = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct VadBuild {
    ggml_tensor * mel_in = nullptr;  // "vad.mel.in"
    std::vector<PreEncodeChunk> pre_chunks;
    ggml_tensor * pre_encode_out = nullptr, * proj = nullptr, * ctx = nullptr;
    ggml_tensor * prob = nullptr;  // [1, T] "vad.prob"
    int32_t n_frames = 0;
    ggml_cgraph * graph = nullptr;
};

// A buffered stream's window: chunk attention with left and right context
// (frames), and the frames that hold audio; the caller fills the T x T mask.
struct BufferedStreamMaskOverride {
    int32_t left = 0, chunk = 0, right = 0;
    int32_t valid = 0;
};

// What the encoder graphs follow that is fixed when the model loads: the back
// end's convolution choices (backend_conv_policy, with the engine's switches)
// and whether attention may use flash (on unless switched off).
struct EncoderChoices {
    conformer::ConvPolicy conv;
    bool flash = true;
};

// The choices for the model's back end and convolution switches, with the
// engine's flash switches (flash::apply_env_overrides): made once at load.
EncoderChoices encoder_choices(const transcribe_model & m);

// The convolution choices of the encoder: the loaded ones plus the model's
// subsampling layout and masking.
conformer::ConvPolicy conv_policy(const ParakeetHParams & hp, const EncoderChoices & choices);

// The conformer block settings every encoder over these weights shares: the
// sizes, the key/value cast, flash attention when `flash`, the policy's
// convolution choices, and the convolution's padding and norm. The caller adds
// its attention window and masks.
conformer::BlockParams block_params(const ParakeetHParams & hp, blocks::KvCast kv_cast,
                                    const conformer::ConvPolicy & policy, bool flash);

// kv_cast: keys and values for flash attention kept, cast to F16, or cast
// automatically (blocks::KvCast). A failed build
// has logged why and leaves output or graph null. chunk_frames < 1 runs the
// subsampler in one pass. A speaker pass (multi-speaker decoding) gets speaker
// and background mask inputs when the model has speaker kernels, and with
// keep_count > 0 (batch 1) keeps only the subsampler frames "mt_keep.in" lists.
EncoderBuild build_encoder_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                                 int32_t n_mel_frames, blocks::KvCast kv_cast, const EncoderChoices & choices,
                                 int32_t batch, bool length_mask, int32_t chunk_frames = kPreEncodeChunkFrames,
                                 const BufferedStreamMaskOverride * buffered = nullptr, bool speaker_pass = false,
                                 int32_t keep_count = 0);

VadBuild build_vad_graph(ggml_context * ctx, const ParakeetWeights & w, const ParakeetHParams & hp,
                         int32_t n_mel_frames, const EncoderChoices & choices,
                         int32_t chunk_frames = kPreEncodeChunkFrames);

// The subsampler over mel [frames, n_mels, 1, batch] in chunks (see above):
// [d_model, T, batch], or null. The convolutions run chunk by chunk, the
// output matrix once over the kept frames of all chunks. Each chunk's masks
// (when asked for) are listed with their mel offset.
ggml_tensor * build_chunked_pre_encode(ggml_context * ctx, const conformer::PreEncodeView & w, ggml_tensor * mel,
                                       const conformer::ConvPolicy & policy, const char * prefix, const char * family,
                                       bool masks, int32_t chunk_frames, std::vector<PreEncodeChunk> & chunks);

// x + speaker kernels (no masks: an ordinary single-speaker run).
ggml_tensor * apply_spk_kernel_injection(ggml_context * ctx, ggml_tensor * x, const ParakeetWeights & w,
                                         const ParakeetHParams & hp, ggml_tensor * spk_mask, ggml_tensor * bg_mask);

// Mask builders: 0 where attention is allowed, -inf elsewhere.
void compute_local_window_mask(float * buf, int32_t T, int32_t block, int32_t left, int32_t right, int32_t window);
void compute_chunked_limited_window_mask(float * buf, int32_t T, int32_t chunk, int32_t left_chunks);
void compute_chunked_full_mask(float * buf, int32_t T, int32_t left, int32_t right);

// Sinusoidal relative positions: rows of d_model values, row i at distance
// origin - i.
void fill_position_table(float * buf, int32_t d_model, int32_t n_pos, int32_t origin);

// The build's position and attention-mask inputs (when present).
void fill_attention_inputs(const EncoderBuild & b, int32_t d_model, std::vector<float> & scratch);

// Stage lengths of the subsampler for one item: mel length then the three
// subsampled lengths.
std::vector<int64_t> pre_encode_stage_lengths(const ParakeetHParams & hp, int64_t n_samples, int64_t n_mel_frames);

// Fills the length masks of a build (and of a VAD build through its chunks);
// returns the valid encoder length of each item.
std::vector<int32_t> fill_length_masks(const std::vector<PreEncodeChunk> & chunks, ggml_tensor * key_pad,
                                       ggml_tensor * conv_pad, const std::vector<std::vector<int64_t>> & stages,
                                       const std::vector<int64_t> & mel_frames, int32_t T);

}  // namespace transcribe::parakeet
