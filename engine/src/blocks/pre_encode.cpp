/*
 * Builds the graph of a convolution front that roughly halves mel positions and frames three times
 * and flattens the result into one feature vector per output frame. build_pre_encode_features
 * picks one of two forms: the plain one chains separable_stage calls over [W, H, C, B] tensors,
 * while channel_last_front keeps channels innermost and folds bias, ReLU, mask and cut into fewer
 * nodes. Both end in the same feature order, so pre_encode_output can follow either. Mask tensors,
 * when asked for, are handed back through the caller's PreEncodeValidMasks.
 */
#include "blocks/pre_encode.h"

#include <algorithm>
#include <cstdio>

#include "blocks/channel_last_conv.h"
#include "blocks/graph_util.h"
#include "core/env.h"
#include "core/log.h"
#include "products/product_op.h"
#include "products/registry.h"

namespace transcribe::conformer {

namespace {

struct Front {
    ggml_context * ctx;
    const char * prefix;

    ggml_tensor * name(ggml_tensor * t, const char * stage) const {
        if (prefix && t) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%s.%s", prefix, stage);
            ggml_set_name(t, buf);
        }
        return t;
    }

    ggml_tensor * bias(ggml_tensor * x, ggml_tensor * b) const {
        return b ? ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1)) : x;
    }

    // A new frame mask [1, frames, 1, B], multiplied into x.
    ggml_tensor * mask(ggml_tensor * x, const char * label, ggml_tensor ** slot) const {
        // Sized from x as it stands, before a causal cut, so the caller has to fill as many frames
        // as the convolution produced, the extra one included.
        ggml_tensor * m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, x->ne[1], 1, x->ne[3]);
        ggml_set_name(m, label);
        ggml_set_input(m);
        *slot = m;
        return ggml_mul(ctx, x, m);
    }

    // Zeroes the one extra column and/or row beyond [W, H].
    ggml_tensor * causal_cut(ggml_tensor * x, int64_t W, int64_t H) const {
        if (x->ne[0] == W && x->ne[1] == H) return x;
        // Ones over [W, H], padded with zeros at the far end to the size of x. The tensor keeps
        // its shape; to the next convolution the zeroed edge looks like its own zero padding.
        ggml_tensor * ones = blocks::filled_like(ctx, x, W, H, 1, 1, 1.0f);
        ones = ggml_pad_ext(ctx, ones, 0, (int) (x->ne[0] - W), 0, (int) (x->ne[1] - H), 0, 0, 0, 0);
        return ggml_mul(ctx, x, ones);
    }

    ggml_tensor * depthwise(ggml_tensor * x, ggml_tensor * w, int p, bool direct) const {
        return direct ? conv_2d_dw_direct_f32(ctx, w, x, 2, 2, p, p, 1, 1)
                      : conv_2d_dw_f32(ctx, w, x, 2, 2, p, p, 1, 1);
    }

    ggml_tensor * pointwise(ggml_tensor * x, ggml_tensor * w, bool f32) const {
        return f32 ? conv_2d_f32(ctx, w, x, 1, 1, 0, 0, 1, 1)
                   : blocks::with_f32_acc(ggml_conv_2d(ctx, w, x, 1, 1, 0, 0, 1, 1));
    }
};

// Output length of a stride-2 convolution with kernel k and padding p on both sides, rounded down:
// n = 80, k = 3 gives 40 for p = 1 and 41 for p = 2.
int64_t stage_size(int64_t n, int64_t k, int p) { return (n + 2 * p - k) / 2 + 1; }

// One depthwise-separable stage of the front: the stride-2 depthwise
// convolution and its bias, pointwise convolution, bias and ReLU. With masks
// on, the stage's frame mask follows the ReLU; with the depthwise stages
// masked too, the depthwise output takes the stage's valid mask and the ReLU
// the extent mask.
struct SeparableStage {
    ggml_tensor * dw_w;
    ggml_tensor * dw_b;
    ggml_tensor * pw_w;
    ggml_tensor * pw_b;
    const char * dw_name;
    const char * pw_name;
    const char * relu_name;
    const char * valid_label;
    // A pointer to member, so that one function can fill the slots of whichever stage it is given;
    // it is followed only when masks is not null.
    ggml_tensor * PreEncodeValidMasks::*valid;
    const char * extent_label;
    ggml_tensor * PreEncodeValidMasks::*extent;
};

ggml_tensor * separable_stage(const Front & f, ggml_tensor * x, int p, const ConvPolicy & policy,
                              PreEncodeValidMasks * masks, const SeparableStage & s) {
    const bool stage_masks = masks && policy.mask_depthwise_stages;
    x = f.name(f.bias(f.depthwise(x, s.dw_w, p, policy.pre_depthwise_direct), s.dw_b), s.dw_name);
    // Clears what the bias has put into padding frames before the pointwise convolution mixes the
    // channels; that convolution can add a bias of its own, hence the second mask after the ReLU.
    if (stage_masks) x = f.mask(x, s.valid_label, &(masks->*s.valid));
    x = f.name(f.bias(f.pointwise(x, s.pw_w, policy.pointwise_f32), s.pw_b), s.pw_name);
    x = f.name(ggml_relu(f.ctx, x), s.relu_name);
    if (masks) {
        x = stage_masks ? f.mask(x, s.extent_label, &(masks->*s.extent))
                        : f.mask(x, s.valid_label, &(masks->*s.valid));
    }
    return x;
}

// The same front over channels-innermost activations [C, W, H, B] through
// the CPU kernels: each stage is one node with its bias, ReLU, mask and
// causal cut, and the pointwise stages are plain matrix products.
ggml_tensor * channel_last_front(const Front & f, const PreEncodeView & w, ggml_tensor * mel, const ConvPolicy & policy,
                                 const char * family, PreEncodeValidMasks * masks) {
    namespace cl = channel_last;
    ggml_context * ctx = f.ctx;
    const int p = policy.causal_subsampling ? 2 : 1;
    const bool stage_masks = masks && policy.mask_depthwise_stages;
    const int64_t B = mel->ne[3];
    // mel arrives as [T, n_mels, 1, B] and is not transposed in this form, so the width comes from
    // axis 1 and the frames from axis 0.
    int64_t W = mel->ne[1], H = mel->ne[0];
    auto new_mask = [&](const char * label, int64_t frames, ggml_tensor ** slot) {
        ggml_tensor * m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, frames, 1, B);
        ggml_set_name(m, label);
        ggml_set_input(m);
        *slot = m;
        return m;
    };
    // Advances W and H by one stage as well as setting the tail's limits, so it has to run once
    // per stage, in order.
    auto cut = [&](cl::Tail & t) {
        if (!policy.causal_subsampling) return;
        W = W / 2 + 1;
        H = H / 2 + 1;
        t.keep_w = W;
        t.keep_h = H;
    };
    // A packed kernel adds the bias in its product; otherwise the tail does.
    auto pointwise = [&](ggml_tensor * x, ggml_tensor * k, cl::Tail & tail) {
        const int64_t C = x->ne[0], OC = k->ne[3];
        ggml_tensor * k2 = ggml_reshape_2d(ctx, k, C, OC);
        ggml_tensor * x2 = ggml_reshape_2d(ctx, x, C, x->ne[1] * x->ne[2] * x->ne[3]);
        ggml_tensor * y = nullptr;
        if (const products::PackedWeight * packed = products::find(k2)) {
            y = products::product(ctx, *packed, x2, tail.bias);
            // tail is a reference: clearing the bias here keeps the later finish or features call
            // from adding it a second time.
            tail.bias = nullptr;
        } else {
            y = blocks::matmul(ctx, k2, x2);
        }
        return ggml_reshape_4d(ctx, y, OC, x->ne[1], x->ne[2], x->ne[3]);
    };

    // Taken before cut(t0) changes H, because the mask covers the uncut output: with a 3-wide
    // kernel, 81 frames and p = 2 give H1 = 42, while the cut keeps 41.
    const int64_t H1 = stage_size(H, w.conv0_w->ne[1], p);
    cl::Tail t0{w.conv0_b, nullptr, true};
    if (masks) t0.mask = new_mask("pre_encode.valid_mask.s1", H1, &masks->valid_s1);
    cut(t0);
    cl::Tail t2{w.conv2_b};
    if (stage_masks) t2.mask = new_mask("pre_encode.valid_mask.s2", stage_size(H1, w.conv2_w->ne[1], p), &masks->valid_s2);
    // The first two convolutions share a node, so there is no intermediate tensor to read a size
    // from or to name; that is why the s2 length above is computed from H1.
    ggml_tensor * x = f.name(cl::first_then_depthwise(ctx, mel, w.conv0_w, t0, w.conv2_w, t2, 2, p), "conv2");
    cl::Tail t3{w.conv3_b, nullptr, true};
    if (masks) {
        t3.mask = stage_masks ? new_mask("pre_encode.extent_mask.s2", x->ne[2], &masks->extent_s2)
                              : new_mask("pre_encode.valid_mask.s2", x->ne[2], &masks->valid_s2);
    }
    cut(t3);
    x = pointwise(x, w.conv3_w, t3);
    x = f.name(cl::finish(ctx, x, t3), "relu3");

    cl::Tail t5{w.conv5_b};
    if (stage_masks) t5.mask = new_mask("pre_encode.valid_mask.s3", stage_size(x->ne[2], w.conv5_w->ne[1], p), &masks->valid_s3);
    x = f.name(cl::depthwise(ctx, w.conv5_w, x, 2, p, t5), "conv5");
    cl::Tail t6{w.conv6_b, nullptr, true};
    if (masks) {
        t6.mask = stage_masks ? new_mask("pre_encode.extent_mask.s3", x->ne[2], &masks->extent_s3)
                              : new_mask("pre_encode.valid_mask.s3", x->ne[2], &masks->valid_s3);
    }
    x = pointwise(x, w.conv6_w, t6);
    const int64_t C = x->ne[0];
    int64_t Fp = x->ne[1], Tp = x->ne[2];
    if (policy.causal_subsampling) {  // the last cut: the extra column and row are dropped
        // W and H still hold the sizes kept after the second stage, since cut is not called for
        // the third; the limits go to features instead.
        Fp = std::min(Fp, W / 2 + 1);
        Tp = std::min(Tp, H / 2 + 1);
    }
    // Mel positions times channels must match the input width of the output matrix: with 3-wide
    // kernels and p = 1, 80 mels shrink to 40, 20 and 10, so 256 channels need 2560.
    if (Fp * C != w.sub_out_w->ne[0]) {
        transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                            family ? family : "conformer", (long long) (Fp * C), (long long) w.sub_out_w->ne[0]);
        return nullptr;
    }
    // The last tail writes the features ordered channel by channel, mel
    // positions within a channel: [F' * C, T', B].
    return f.name(cl::features(ctx, x, t6, Fp, Tp), "flat");
}

}  // namespace

ggml_tensor * build_pre_encode(ggml_context * ctx, const PreEncodeView & w, ggml_tensor * mel,
                               const ConvPolicy & policy, const char * prefix, const char * family,
                               PreEncodeValidMasks * masks) {
    ggml_tensor * x = build_pre_encode_features(ctx, w, mel, policy, prefix, family, masks);
    return x ? pre_encode_output(ctx, w, x, prefix) : nullptr;
}

ggml_tensor * pre_encode_output(ggml_context * ctx, const PreEncodeView & w, ggml_tensor * features,
                                const char * prefix) {
    const Front f{ctx, prefix};
    return f.name(blocks::linear(ctx, w.sub_out_w, features, w.sub_out_b), "out");
}

ggml_tensor * build_pre_encode_features(ggml_context * ctx, const PreEncodeView & w, ggml_tensor * mel,
                                        const ConvPolicy & policy, const char * prefix, const char * family,
                                        PreEncodeValidMasks * masks) {
    const Front f{ctx, prefix};
    if (policy.channel_last) return channel_last_front(f, w, mel, policy, family, masks);
    // With a 3-wide kernel, padding by 2 makes output i cover inputs 2i - 2 to 2i, so it sees
    // nothing later; the cuts then remove the surplus output at the far end.
    const int p = policy.causal_subsampling ? 2 : 1;

    ggml_tensor * x = f.name(ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3)), "mel_t");
    // W and H track the sizes meant to survive, which can be smaller than those of x because
    // causal_cut zeroes the surplus without removing it.
    int64_t W = x->ne[0], H = x->ne[1];

    x = policy.conv0_direct ? ggml_conv_2d_direct(ctx, w.conv0_w, x, 2, 2, p, p, 1, 1)
                            : blocks::with_f32_acc(ggml_conv_2d(ctx, w.conv0_w, x, 2, 2, p, p, 1, 1));
    x = f.name(f.bias(x, w.conv0_b), "conv0");
    x = f.name(ggml_relu(ctx, x), "relu0");
    if (masks) x = f.mask(x, "pre_encode.valid_mask.s1", &masks->valid_s1);
    if (policy.causal_subsampling) {
        W = W / 2 + 1;
        H = H / 2 + 1;
        x = f.causal_cut(x, W, H);
    }

    x = separable_stage(f, x, p, policy, masks,
                        {.dw_w = w.conv2_w, .dw_b = w.conv2_b, .pw_w = w.conv3_w, .pw_b = w.conv3_b,
                         .dw_name = "conv2", .pw_name = "conv3", .relu_name = "relu3",
                         .valid_label = "pre_encode.valid_mask.s2", .valid = &PreEncodeValidMasks::valid_s2,
                         .extent_label = "pre_encode.extent_mask.s2", .extent = &PreEncodeValidMasks::extent_s2});
    if (policy.causal_subsampling) {
        W = W / 2 + 1;
        H = H / 2 + 1;
        x = f.causal_cut(x, W, H);
    }

    x = separable_stage(f, x, p, policy, masks,
                        {.dw_w = w.conv5_w, .dw_b = w.conv5_b, .pw_w = w.conv6_w, .pw_b = w.conv6_b,
                         .dw_name = "conv5", .pw_name = "conv6", .relu_name = "relu6",
                         .valid_label = "pre_encode.valid_mask.s3", .valid = &PreEncodeValidMasks::valid_s3,
                         .extent_label = "pre_encode.extent_mask.s3", .extent = &PreEncodeValidMasks::extent_s3});
    if (policy.causal_subsampling) {
        W = W / 2 + 1;
        H = H / 2 + 1;
        // Here the surplus is really dropped: 80 mel positions reach 41, 22 and 12 in x while W
        // goes 41, 21 and 11. The view leaves gaps between rows, which the ggml_cont below packs.
        if (x->ne[0] > W || x->ne[1] > H) {
            x = ggml_view_4d(ctx, x, W, H, x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
        }
    }

    const int64_t Fp = x->ne[0], C = x->ne[2];
    if (Fp * C != w.sub_out_w->ne[0]) {
        transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
                    family ? family : "conformer", (long long) (Fp * C), (long long) w.sub_out_w->ne[0]);
        return nullptr;
    }
    x = f.name(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");  // [F', C, T', B]
    // ggml_reshape_3d needs contiguous data, so the permuted view is copied first; merging F' and
    // C then puts the mel positions of a channel next to each other.
    x = f.name(ggml_cont(ctx, x), "flat_pre");
    return f.name(ggml_reshape_3d(ctx, x, Fp * C, x->ne[2], x->ne[3]), "flat");
}

}  // namespace transcribe::conformer
