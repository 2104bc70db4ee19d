// Tiny models with Q8_0 matrices, as the fast-path tests of the products and
// of the thread counts load them: widths the 32-value blocks divide, and the
// kernels whose rows they do not divide kept F16.
#pragma once

#include "modelwriter.h"
#include "profiles/aed_common.h"
#include "profiles/canary_qwen.h"
#include "profiles/funasr_nano.h"
#include "profiles/granite_speech.h"
#include "profiles/qwen3_asr.h"
#include "profiles/voxtral.h"
#include "profiles/voxtral_realtime.h"

namespace q8_tiny {

// An encoder-decoder plan with `type` matrices and rows of whole Q8_0 blocks.
inline modelwriter::aed::Plan aed_plan(modelwriter::aed::Plan p, ggml_type type) {
    p.matrix_type = type;
    p.d_model = 32;
    p.enc_ff = 64;
    p.dec_width = 32;
    p.dec_ff = 64;
    return p;
}

inline void qwen3_asr(modelwriter::GgufBuilder & b) {
    modelwriter::Qwen3AsrTiny spec;
    spec.matrix = GGML_TYPE_Q8_0;
    spec.kernel = GGML_TYPE_F16;
    spec.conv_channels = 16;
    modelwriter::build_qwen3_asr_tiny(b, spec);
}

inline void voxtral(modelwriter::GgufBuilder & b) {
    modelwriter::VoxtralTiny spec;
    spec.matrix = GGML_TYPE_Q8_0;
    modelwriter::build_voxtral_tiny(b, spec);
}

inline void canary_qwen(modelwriter::GgufBuilder & b) {
    modelwriter::CanaryQwenTiny spec;
    spec.matrix = GGML_TYPE_Q8_0;
    spec.kernel = GGML_TYPE_F16;
    modelwriter::build_canary_qwen_tiny(b, spec);
}

inline void funasr_nano(modelwriter::GgufBuilder & b) {
    modelwriter::FunAsrNanoTiny spec;
    spec.matrix = GGML_TYPE_Q8_0;
    spec.fsmn = GGML_TYPE_F16;  // rows of whole blocks of 32
    spec.num_mels = 32;
    spec.ad_pre_ffn = 64;
    modelwriter::build_funasr_nano_tiny(b, spec);
}

inline void granite_speech(modelwriter::GgufBuilder & b) {
    modelwriter::granite_speech::Plan plan;
    plan.matrix = GGML_TYPE_Q8_0;  // rows of whole blocks of 32
    plan.enc_hidden = 32, plan.enc_head_dim = 16, plan.prj_hidden = 32, plan.prj_intermediate = 32;
    plan.mels = 16;
    modelwriter::granite_speech::build(b, plan);
}

inline void voxtral_realtime(modelwriter::GgufBuilder & b) {
    modelwriter::VoxtralRealtimeTiny spec;
    spec.matrix = GGML_TYPE_Q8_0;
    modelwriter::build_voxtral_realtime_tiny(b, spec);
}

}  // namespace q8_tiny
