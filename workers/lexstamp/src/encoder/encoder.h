// The model's front end and encoder: pre-emphasis and log-mel frames, the
// conformer encoder as one ggml graph (subsampling by 8, conformer blocks,
// the CTC head tapped after ctc.layer and the word-boundary head after
// wb.layer), and the one-product head graphs (bridge, CTC).
//
// Shapes (fastest dimension first): mel frames (n_mels, T); encoder states
// (d_enc, T′) with T′ = ⌈⌈⌈T/2⌉/2⌉/2⌉; CTC logits (C, T′); word-boundary
// logits (T, 2): the start channel for every mel frame, then the end channel.
#pragma once

#include <vector>

#include "core/mel.h"
#include "model/context.h"

// The mel settings the model hands to core_mel::compute.
core_mel::Params cohere_v2_mel_params(const cohere_v2_hparams & hp);
// Pre-emphasis (y[0] = x[0], y[i] = x[i] − a·x[i−1]) then log-mel frames.
std::vector<float> cohere_v2_mel_frames(const cohere_v2_model & m, const float * samples, int n, int & frames);

struct cohere_v2_encoder_output {
    std::vector<float> enc;  // T′ × d_enc
    int frames = 0;          // T′
    std::vector<float> ctc;  // T′ × C (when the heads were wanted)
    int ctc_classes = 0;
    std::vector<float> wb;   // 2 × T (when the heads and wb were wanted)
};

// Runs the encoder graph on T mel frames. With `heads` the CTC and
// word-boundary heads are computed too (`want_wb` reads the latter back);
// `debug` (n_debug buffers of T′ × d_enc, entries may be null) receives
// d_pre, the four block-0 modules and each block's output.
bool cohere_v2_encode(cohere_v2_context * ctx, const float * mel, int T, cohere_v2_encoder_output & out, bool heads,
                      bool want_wb, float ** debug = nullptr, int n_debug = 0);

// weight · in (+ bias) on T′ frames of d_enc values, as the named graph;
// empty on failure.
std::vector<float> cohere_v2_run_head(cohere_v2_context * ctx, const float * in, int frames, ggml_tensor * weight,
                                      ggml_tensor * bias, const char * name);

// a ⊙ sigmoid(b) as one custom operation (rows may be strided views).
ggml_tensor * cohere_v2_sigmoid_glu(ggml_context * g, ggml_tensor * a, ggml_tensor * b);
// A 1-D convolution over time-major data [T, C_in] with a kernel
// [K, C_in, C_out]; F32 throughout. Result [T_out, C_out].
ggml_tensor * cohere_v2_conv1d(ggml_context * g, ggml_tensor * kernel, ggml_tensor * data, int padding, int dilation);
