// Hyper-parameters of a parakeet model file: the "stt.parakeet.*" and
// "stt.frontend.*" keys, each type-checked before it is read and validated
// as a whole before any tensor is looked up.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "arch/kit/frame_keys.h"
#include "transcribe.h"

struct gguf_context;

namespace transcribe::parakeet {

enum HeadKind : int32_t { HEAD_TDT = 0, HEAD_RNNT = 1, HEAD_CTC = 2 };

enum AttContextStyle : int32_t {
    ATT_REGULAR = 0,
    ATT_CHUNKED_LIMITED = 1,
    ATT_CHUNKED_LIMITED_WITH_RC = 2,
};

enum ConvNormType : int32_t { CONV_NORM_BATCH = 0, CONV_NORM_LAYER = 1 };

// The front end's frame keys and the encoder's first sizes (the base
// structs) with the family's own.
struct ParakeetHParams : kit::FrameKeys, kit::ConformerSizes {
    int32_t head_kind = HEAD_TDT;

    // Encoder, after the base's sizes.
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool use_bias = false;
    bool xscaling = false;
    int32_t att_context_left = -1;
    int32_t att_context_right = -1;
    std::vector<std::pair<int32_t, int32_t>> att_context_size_choices;
    std::vector<int32_t> att_chunk_left_choices;
    std::vector<int32_t> att_chunk_chunk_choices;
    std::vector<int32_t> att_chunk_right_choices;
    int32_t att_context_style = ATT_REGULAR;
    int32_t conv_context_left = -1;
    int32_t conv_context_right = -1;
    int32_t conv_norm_type = CONV_NORM_BATCH;
    int32_t pre_encode_cache_size = 0;
    int32_t drop_extra_pre_encoded = 0;
    int32_t sampling_frames_first = 0;

    // Transducer heads.
    int32_t predictor_hidden = 0;
    int32_t predictor_n_layers = 0;
    int32_t predictor_vocab = 0;
    int32_t joint_hidden = 0;
    int32_t joint_num_extra_outputs = 0;
    std::string joint_activation;
    std::vector<int32_t> tdt_durations;
    int32_t max_symbols = 10;
    bool symbol_budget_global = false;

    // Length masking of padded input.
    bool length_mask = false;
    bool length_mask_transformers = false;

    // Voice-activity head and long-form segmenter.
    bool has_vad_head = false;
    int32_t vad_hidden = 0;
    int32_t vad_context_kernel = 0;
    float speech_threshold = 0.5f;
    float min_speech_seconds = 0.1f;
    float min_gap_seconds = 0.1f;
    float max_segment_seconds = 30.0f;
    float min_segment_seconds = 1.0f;
    float min_pause_seconds = 0.2f;
    float scan_block_seconds = 120.0f;

    // Front end: the type, then the shared frame keys and the band.
    std::string frontend_type;
    float f_min = 0.0f;
    float f_max = 0.0f;

    // CTC output count including the blank (from the head's shape).
    int32_t ctc_vocab = 0;

    // Language prompt.
    bool has_prompt = false;
    int32_t num_prompts = 0;
    int32_t prompt_hidden = 0;
    std::string prompt_field;
    std::string prompt_activation;
    std::vector<std::string> prompt_locales;
    std::vector<int32_t> prompt_indices;
    int32_t prompt_auto_id = -1;

    // Speaker kernels.
    bool has_spk_kernel = false;
    std::string spk_kernel_type;
    std::vector<int32_t> spk_kernel_layers;
    bool add_bg_spk_kernel = false;
};

// Reads and validates every key: OK, INVALID_ARGUMENT for a null context, GGUF_LOAD_ERROR after one
// error-level line for the first key or validation problem.
transcribe_status read_parakeet_hparams(const gguf_context * ctx, ParakeetHParams & hp);

// The depthwise convolution of a conformer block keeps the frame count only
// when its left and right padding add up to kernel - 1; a negative side
// means (kernel - 1) / 2 on both, so an odd kernel. Its fused CPU node holds
// each side below 4096 frames. Anything else is a damaged file: logs
// "<family>: convolution context [left, right] does not fit conv_kernel k
// (...)" and gives GGUF_LOAD_ERROR; OK otherwise.
transcribe_status check_conv_context(const char * family, int32_t kernel, int32_t left, int32_t right);

// Milliseconds per encoder frame: subsampling_factor x 1000 x hop / rate.
double ms_per_encoder_frame(const ParakeetHParams & hp);

// Frames after the three stride-2 subsampling stages of `frames` input frames
// (causal stages for chunked_limited models).
int64_t subsampled_length(const ParakeetHParams & hp, int64_t frames);

}  // namespace transcribe::parakeet
