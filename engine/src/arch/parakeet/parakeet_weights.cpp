/*
 * Turns a model file's tensor names into checked pointers, using shapes computed from
 * hyperparameters that must already be filled in. Both entry points resolve the subsampler and
 * blocks through the same helper; the full build then adds the output head and whichever optional
 * parts the hyperparameters switch on. A lookup object carries a failure flag through the whole
 * sequence, so calls after the first failure return null quietly and the status is settled at the
 * end. On failure the weights are left partly filled and must not be used.
 */
#include "arch/parakeet/parakeet_weights.h"

#include <cstdio>
#include <string>

#include "arch/kit/pre_encode_lookup.h"
#include "arch/kit/tensor_types.h"
#include "core/log.h"
#include "loader/weights.h"

namespace transcribe::parakeet {

namespace {

// Accepted element types by role: matrices, convolution kernels, and the biases, which must be
// F32.
const std::vector<ggml_type> & kAny = kit::matrix_types();
const std::vector<ggml_type> & kHalf = kit::kernel_types();
const std::vector<ggml_type> & kF32 = kit::f32_types();

// Tensor lookups under one prefix; the first failure is kept.
struct Lookup {
    ggml_context * meta;
    std::string prefix;
    const char * family;
    bool conformer_missing_message;  // "<family>: missing conformer tensor <name>" for absent tensors
    // Sticky: nothing resets it, so one object serves one build.
    bool failed = false;

    // Once a lookup has failed this returns null without logging, so the log names the root cause
    // and not a trail of follow-on errors. Callers may therefore chain calls without testing each
    // result.
    ggml_tensor * get(const std::string & name, const std::vector<ggml_type> & types, std::vector<int64_t> ne) {
        if (failed) return nullptr;
        const std::string full = prefix + name;
        // This probe exists for its wording: absence gets the conformer message here, while a
        // tensor that is present goes on to the type and shape checks below.
        if (conformer_missing_message && !ggml_get_tensor(meta, full.c_str())) {
            log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing conformer tensor %s", family, full.c_str());
            failed = true;
            return nullptr;
        }
        ggml_tensor * t = weights::find_tensor(meta, full.c_str(), types, ne, family);
        if (!t) failed = true;
        return t;
    }
};

// Shapes are in ggml order, innermost dimension first, so a matrix from D inputs to F outputs is
// {D, F}.
void lookup_conformer(Lookup & L, const ParakeetHParams & hp, ParakeetWeights & w) {
    const int64_t C = hp.subsampling_channels, D = hp.d_model, F = hp.d_ff, H = hp.n_heads, K = hp.conv_kernel;
    // Adapter for the kit helpers, which pass the slot to fill. The slot is written even on
    // failure, so it becomes null and never keeps a stale pointer.
    auto find = [&](ggml_tensor *& slot, const char * name, const std::vector<ggml_type> & types,
                    const std::vector<int64_t> & ne) { slot = L.get(name, types, ne); };
    // The bin count is needed because the subsampler flattens channels and remaining frequency
    // bins before projecting to the model width D.
    kit::find_pre_encode(find, C, subsampled_bins(hp), D, w.pre_encode);

    // Grown block by block: a layer count far beyond the file's tensors ends
    // at the first missing one instead of reserving memory for it.
    w.blocks.clear();
    for (int n = 0; n < hp.n_layers && !L.failed; ++n) {
        // Biases and batch-norm statistics are asked for according to the hyperparameters. The
        // reference from emplace_back is used within this call alone, since the next block may
        // move the vector's storage.
        kit::bind_conformer_block(find, n, {D, F, H, K},
                                  {.biases = hp.use_bias, .batch_norm_stats = hp.conv_norm_type == CONV_NORM_BATCH},
                                  w.blocks.emplace_back());
    }
}

}  // namespace

// Mirrors three stride-2 convolutions along frequency. Regular padding gives ceil(f / 2) per step,
// so 128 bands go 64, 32, 16. Causal padding adds one more position, f / 2 + 1, so 128 goes 65,
// 33, 17. The wrong branch would make the subsampler's projection fail its shape check.
int64_t subsampled_bins(const ParakeetHParams & hp) {
    const bool causal = hp.att_context_style == ATT_CHUNKED_LIMITED;
    int64_t f = hp.num_mels;
    for (int i = 0; i < 3; ++i) f = causal ? f / 2 + 1 : (f - 1) / 2 + 1;
    return f;
}

transcribe_status build_conformer_weights(ggml_context * meta, const ParakeetHParams & hp, const char * prefix,
                                          const char * family, ParakeetWeights & w) {
    if (!meta) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    Lookup L{meta, prefix ? prefix : "", family, true};
    lookup_conformer(L, hp, w);
    return L.failed ? TRANSCRIBE_STATUS_GGUF_LOAD_ERROR : TRANSCRIBE_STATUS_OK;
}

// The hyperparameters are not const because a CTC head's class count is learned from the file's
// tensor; the other sizes flow from hyperparameters to expected shapes.
transcribe_status build_parakeet_weights(ggml_context * meta, ParakeetHParams & hp, ParakeetWeights & w) {
    if (!meta) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    Lookup L{meta, "", "parakeet", false};
    lookup_conformer(L, hp, w);
    const int64_t D = hp.d_model;

    if (hp.head_kind == HEAD_CTC) {
        // The direct ggml lookup below bypasses the failure flag, so this test keeps an earlier
        // failure from being followed by a second message.
        if (!L.failed) {
            ggml_tensor * t = ggml_get_tensor(meta, "head.ctc.weight");
            if (!t) {
                log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: missing tensor \"head.ctc.weight\"");
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            }
            // The head is a width-1 convolution kernel {1, D, N}, so its output count sits in the
            // third dimension.
            const int64_t N = t->ne[2];
            // N counts the vocabulary plus one extra class; with N = 1 no real token would be
            // left.
            if (N <= 1) {
                log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", (long long) N);
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            }
            // ctc_vocab is 32-bit, so a larger count would change value in the cast below.
            if (N > INT32_MAX) {
                log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) is too large", (long long) N);
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            }
            // N was taken from this very tensor, so the weight check really tests the type and the
            // other dimensions. The bias is what confirms N independently.
            w.ctc_w = L.get("head.ctc.weight", kAny, {1, D, N});
            w.ctc_b = L.get("head.ctc.bias", kF32, {N});
            hp.ctc_vocab = static_cast<int32_t>(N);
        }
    } else {
        const int64_t P = hp.predictor_hidden, V = hp.predictor_vocab, J = hp.joint_hidden;
        const int64_t E = hp.joint_num_extra_outputs;
        w.predictor.embed = L.get("pred.embed.weight", kAny, {P, V});
        w.predictor.layers.clear();
        for (int l = 0; l < hp.predictor_n_layers && !L.failed; ++l) {
            char buf[64];
            auto & layer = w.predictor.layers.emplace_back();
            std::snprintf(buf, sizeof buf, "pred.lstm.%d.Wx", l);
            // The four LSTM gates are stacked in one matrix, hence 4 * P outputs: P = 640 gives
            // {640, 2560}. Embedding and hidden state share the width P, so the first layer has
            // the same input shape as later ones.
            layer.wx = L.get(buf, kAny, {P, 4 * P});
            std::snprintf(buf, sizeof buf, "pred.lstm.%d.Wh", l);
            layer.wh = L.get(buf, kAny, {P, 4 * P});
            std::snprintf(buf, sizeof buf, "pred.lstm.%d.bias", l);
            layer.bias = L.get(buf, kF32, {4 * P});
        }
        // Encoder frames (D) and predictor states (P) are each projected to the joint width J,
        // where they can be combined.
        w.joint.enc_w = L.get("joint.enc.weight", kAny, {D, J});
        w.joint.pred_w = L.get("joint.pred.weight", kAny, {P, J});
        // The extra outputs share the matrix with the vocabulary scores: V = 1025 and E = 5 need
        // 1030 rows, and E = 0 leaves the vocabulary alone.
        w.joint.out_w = L.get("joint.out.weight", kAny, {J, V + E});
        w.joint.enc_b = L.get("joint.enc.bias", kF32, {J});
        w.joint.pred_b = L.get("joint.pred.bias", kF32, {J});
        w.joint.out_b = L.get("joint.out.bias", kF32, {V + E});
    }

    if (hp.has_prompt) {
        const int64_t Hp = hp.prompt_hidden;
        // The input is an encoder frame with the one-hot prompt joined to it: D = 1024 with 128
        // prompts gives 1152. The second matrix returns to D, so what follows sees the usual
        // width.
        w.prompt_w0 = L.get("prompt.mlp.0.weight", kAny, {D + hp.num_prompts, Hp});
        w.prompt_w2 = L.get("prompt.mlp.2.weight", kAny, {Hp, D});
        w.prompt_b0 = L.get("prompt.mlp.0.bias", kF32, {Hp});
        w.prompt_b2 = L.get("prompt.mlp.2.bias", kF32, {D});
    }

    if (hp.has_spk_kernel) {
        w.spk_kernels.clear();
        for (int32_t layer : hp.spk_kernel_layers) {
            // Stops a long layer list from adding empty entries after a failure.
            if (L.failed) break;
            ParakeetSpkKernel k;
            k.layer = layer;
            char buf[64];
            // Builds names such as "enc.spk_kernel.3.0.weight", where 3 is the encoder layer taken
            // from the list, not the position in it.
            auto get = [&](const char * group, const char * part, const std::vector<ggml_type> & types,
                           std::vector<int64_t> ne) {
                std::snprintf(buf, sizeof buf, "enc.%s.%d.%s", group, layer, part);
                return L.get(buf, types, std::move(ne));
            };
            k.w0 = get("spk_kernel", "0.weight", kAny, {D, D});
            k.w3 = get("spk_kernel", "3.weight", kAny, {D, D});
            k.b0 = get("spk_kernel", "0.bias", kF32, {D});
            k.b3 = get("spk_kernel", "3.bias", kF32, {D});
            if (hp.add_bg_spk_kernel) {
                k.has_bg = true;
                k.bg_w0 = get("bg_spk_kernel", "0.weight", kAny, {D, D});
                k.bg_w3 = get("bg_spk_kernel", "3.weight", kAny, {D, D});
                k.bg_b0 = get("bg_spk_kernel", "0.bias", kF32, {D});
                k.bg_b3 = get("bg_spk_kernel", "3.bias", kF32, {D});
            }
            w.spk_kernels.push_back(k);
        }
    }

    if (hp.has_vad_head) {
        const int64_t Hv = hp.vad_hidden, Kv = hp.vad_context_kernel;
        // Three convolutions in {width, inputs, outputs} order: D to Hv per frame, Hv to Hv over
        // Kv frames of context, then Hv to a single value per frame.
        w.vad_proj_w = L.get("vad.proj.weight", kHalf, {1, D, Hv});
        w.vad_ctx_w = L.get("vad.ctx.weight", kHalf, {Kv, Hv, Hv});
        w.vad_out_w = L.get("vad.out.weight", kHalf, {1, Hv, 1});
        w.vad_proj_b = L.get("vad.proj.bias", kF32, {Hv});
        w.vad_ctx_b = L.get("vad.ctx.bias", kF32, {Hv});
        w.vad_out_b = L.get("vad.out.bias", kF32, {1});
    }
    return L.failed ? TRANSCRIBE_STATUS_GGUF_LOAD_ERROR : TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
