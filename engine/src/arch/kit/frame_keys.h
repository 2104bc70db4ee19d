// The front end's frame keys and the encoder's first sizes as the conformer
// families store them, read with the family's own key readers so that every
// message stays in its words.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "arch/kit/keys.h"
#include "arch/kit/try.h"
#include "gguf.h"
#include "transcribe.h"

namespace transcribe::kit {

// The frame geometry and its treatment, which every front end stores alike.
struct FrameGeometryKeys {
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
};

// The values read_frame_keys fills; the families' hyper-parameters derive
// from it (and the log-mel families through MelKeys).
struct FrameKeys : FrameGeometryKeys {
    float dither = 0.0f;  // type-checked only: the front end never dithers
    float pre_emphasis = 0.0f;
};

// Reads, in this order, stt.frontend.num_mels, sample_rate, n_fft,
// win_length and hop_length with `u32`, window and normalize with `str`;
// each reader is called as `reader(ctx, key, field)` and the first failing
// one's status is the answer.
template <typename U32, typename Str>
transcribe_status read_frame_geometry_keys(const gguf_context * ctx, FrameGeometryKeys & hp, U32 u32, Str str) {
    for (auto [key, out] : {std::pair{"stt.frontend.num_mels", &hp.num_mels},
                            std::pair{"stt.frontend.sample_rate", &hp.sample_rate},
                            std::pair{"stt.frontend.n_fft", &hp.n_fft},
                            std::pair{"stt.frontend.win_length", &hp.win_length},
                            std::pair{"stt.frontend.hop_length", &hp.hop_length}}) {
        TRANSCRIBE_TRY(u32(ctx, key, *out));
    }
    TRANSCRIBE_TRY(str(ctx, "stt.frontend.window", hp.window));
    return str(ctx, "stt.frontend.normalize", hp.normalize);
}

// read_frame_geometry_keys, then dither and pre_emphasis with `f32`.
template <typename U32, typename Str, typename F32>
transcribe_status read_frame_keys(const gguf_context * ctx, FrameKeys & hp, U32 u32, Str str, F32 f32) {
    TRANSCRIBE_TRY(read_frame_geometry_keys(ctx, hp, u32, str));
    TRANSCRIBE_TRY(f32(ctx, "stt.frontend.dither", hp.dither));
    return f32(ctx, "stt.frontend.pre_emphasis", hp.pre_emphasis);
}

// Reads the sizes a conformer encoder stores first under `prefix`
// ("stt.<family>.encoder."), in this order: n_layers (with the layer-count
// check under `tag`), d_model, n_heads, d_ff, conv_kernel and
// subsampling_factor, each with `u32` into the field `sizes` points to at
// the same place; the first failing key's status.
template <typename U32>
transcribe_status read_conformer_sizes(const gguf_context * ctx, const char * tag, const std::string & prefix,
                                       const std::array<int32_t *, 6> & sizes, U32 u32) {
    static constexpr const char * k_leaves[] = {"n_layers",    "d_model",           "n_heads", "d_ff",
                                                "conv_kernel", "subsampling_factor"};
    TRANSCRIBE_TRY(read_layer_count(ctx, tag, prefix + k_leaves[0], *sizes[0], u32));
    for (size_t i = 1; i < sizes.size(); ++i) TRANSCRIBE_TRY(u32(ctx, (prefix + k_leaves[i]).c_str(), *sizes[i]));
    return TRANSCRIBE_STATUS_OK;
}

// The same sizes in the fields of their own names, for the families whose
// hyper-parameters derive from this struct.
struct ConformerSizes {
    int32_t n_layers = 0;
    int32_t d_model = 0;
    int32_t n_heads = 0;
    int32_t d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
};

template <typename U32>
transcribe_status read_conformer_sizes(const gguf_context * ctx, const char * tag, const std::string & prefix,
                                       ConformerSizes & s, U32 u32) {
    return read_conformer_sizes(
        ctx, tag, prefix, {&s.n_layers, &s.d_model, &s.n_heads, &s.d_ff, &s.conv_kernel, &s.subsampling_factor}, u32);
}

}  // namespace transcribe::kit
