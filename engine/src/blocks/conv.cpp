/*
 * Builds ggml nodes for plain and depthwise convolutions, for a batch norm reduced to a scale and
 * a shift, and for the relative shift of attention scores, and picks convolution variants from a
 * back end's name. Apart from the direct depthwise operation, the convolutions unfold the input
 * with ggml_im2col, so that each output position becomes one row of kernel-sized input, and
 * multiply the rows by the flattened kernel. Which operand comes first decides the axis order of
 * the product, and so whether a transpose has to follow.
 */
#include "blocks/conv.h"

#include <cstring>

#include "blocks/graph_util.h"
#include "core/log.h"

namespace transcribe::conformer {

using blocks::matmul;

ggml_tensor * conv_2d_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1,
                          int p0, int p1, int d0, int d1) {
    ggml_tensor * cols = ggml_im2col(ctx, kernel, input, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);
    const int64_t OW = cols->ne[1], OH = cols->ne[2], N = cols->ne[3];
    ggml_tensor * cols2 = ggml_reshape_2d(ctx, cols, cols->ne[0], OW * OH * N);
    ggml_tensor * k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], kernel->ne[3]);
    // With the unfolded input first, positions come out innermost, so the next reshape can split
    // them back into OW, OH and N.
    ggml_tensor * y = matmul(ctx, cols2, k2);  // [OW*OH*N, OC]
    y = ggml_reshape_4d(ctx, y, OW, OH, N, kernel->ne[3]);
    // The batch axis still lies inside the channel axis; swapping the two gives [OW, OH, OC, N],
    // and ggml_cont stores the values in that order.
    return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
}

ggml_tensor * conv_1d_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int p0,
                          int d0) {
    ggml_tensor * cols = ggml_im2col(ctx, kernel, input, s0, 0, p0, 0, d0, 0, false, kernel->type);
    const int64_t K = kernel->ne[0], IC = kernel->ne[1], OC = kernel->ne[2];
    const int64_t OL = cols->ne[1], N = cols->ne[2];
    ggml_tensor * k2 = ggml_reshape_2d(ctx, kernel, K * IC, OC);
    // For one batch the unfolded input goes first, which leaves time innermost and needs no
    // transpose. Several batches need the kernel first, as the product repeats only its first
    // operand over the outer axes.
    if (N == 1) {
        ggml_tensor * y = matmul(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], OL), k2);  // [OL, OC]
        return ggml_reshape_3d(ctx, y, OL, OC, 1);
    }
    ggml_tensor * y = matmul(ctx, k2, cols);  // [OC, OL, N]
    return ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));
}

ggml_tensor * conv_2d_dw_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1,
                             int p0, int p1, int d0, int d1) {
    const int64_t KW = kernel->ne[0], KH = kernel->ne[1];
    const int64_t C = input->ne[2], N = input->ne[3];
    ggml_tensor * k4 = ggml_reshape_4d(ctx, kernel, KW, KH, 1, C);
    // Channels move onto the batch axis, so im2col sees C * N images of one channel and never
    // mixes channels.
    ggml_tensor * in4 = ggml_reshape_4d(ctx, input, input->ne[0], input->ne[1], 1, C * N);
    ggml_tensor * cols = ggml_im2col(ctx, k4, in4, s0, s1, p0, p1, d0, d1, true, kernel->type);
    const int64_t OW = cols->ne[1], OH = cols->ne[2];
    ggml_tensor * cols4 = ggml_reshape_4d(ctx, cols, KW * KH, OW * OH, C, N);
    ggml_tensor * y = matmul(ctx, ggml_reshape_4d(ctx, kernel, KW * KH, 1, C, 1), cols4);  // [1, OW*OH, C, N]
    return ggml_reshape_4d(ctx, y, OW, OH, C, N);
}

ggml_tensor * conv_2d_dw_direct_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0,
                                    int s1, int p0, int p1, int d0, int d1) {
    if (kernel->type != GGML_TYPE_F32) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
    return ggml_conv_2d_dw_direct(ctx, kernel, input, s0, s1, p0, p1, d0, d1);
}

ggml_tensor * conv_1d_dw_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int p0,
                             int d0) {
    const int64_t K = kernel->ne[0];
    const int64_t L = input->ne[0], C = input->ne[1], N = input->ne[2];
    ggml_tensor * in4 = ggml_reshape_4d(ctx, input, L, 1, C, N);
    // The 1-D im2col yields three axes and the channels occupy the batch one, so a real batch axis
    // has no place; N > 1 takes the direct operation below.
    if (N <= 1) {
        ggml_tensor * k3 = ggml_reshape_3d(ctx, kernel, K, 1, C);
        ggml_tensor * cols = ggml_im2col(ctx, k3, in4, s0, 0, p0, 0, d0, 0, false, kernel->type);  // [K, OL, C]
        ggml_tensor * y = matmul(ctx, cols, k3);                                                   // [OL, 1, C]
        return ggml_reshape_3d(ctx, y, y->ne[0], C, 1);
    }
    ggml_tensor * k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
    k = ggml_reshape_4d(ctx, k, K, 1, 1, C);
    ggml_tensor * y = ggml_conv_2d_dw_direct(ctx, k, in4, s0, 1, p0, 0, d0, 1);  // [OL, 1, C, N]
    return ggml_reshape_3d(ctx, y, y->ne[0], C, N);
}

ggml_tensor * fused_batch_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift) {
    const int64_t C = scale->ne[0];
    ggml_tensor * y = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, C, 1, 1));
    return ggml_add(ctx, y, ggml_reshape_4d(ctx, shift, 1, C, 1, 1));
}

ggml_tensor * rel_shift(ggml_context * ctx, ggml_tensor * x) {
    const int64_t a = x->ne[0], b = x->ne[1], c = x->ne[2], e = x->ne[3];
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    // Example with a = 3, b = 2 and rows 1 2 3 and 4 5 6: padding gives 0 1 2 3 0 4 5 6, dropping
    // the first b values leaves 2 3 0 4 5 6, and the result has rows 2 3 0 and 4 5 6.
    ggml_tensor * padded = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);      // [a + 1, b, c, e]
    ggml_tensor * as_rows = ggml_reshape_4d(ctx, padded, b, a + 1, c, e);     // [b, a + 1, c, e]
    ggml_tensor * cut = ggml_view_4d(ctx, as_rows, b, a, c, e, as_rows->nb[1], as_rows->nb[2], as_rows->nb[3],
                                     as_rows->nb[1]);
    // The view skips a row in each slice and so has gaps between slices; ggml_reshape_4d needs
    // contiguous data.
    return ggml_reshape_4d(ctx, ggml_cont(ctx, cut), a, b, c, e);
}

bool resolve_conv_direct(ConvSwitch s, bool def) {
    if (s == ConvSwitch::Force) return true;
    if (s == ConvSwitch::Forbid) return false;
    return def;
}

bool detect_direct_pw(const char * backend_name, ConvSwitch s) {
    // A null name counts as not Vulkan, so the matrix product is the default there too.
    return resolve_conv_direct(s, !(backend_name && std::strstr(backend_name, "Vulkan")));
}

ConvPolicy backend_conv_policy(const char * backend_name, const ConvSwitches & s) {
    ConvPolicy p;
    p.pointwise_matmul = detect_direct_pw(backend_name, s.pointwise_matmul);
    p.conv0_direct = true;
    p.depthwise_direct = resolve_conv_direct(s.depthwise_direct, true);
    const bool metal = backend_name && (std::strstr(backend_name, "Metal") || std::strstr(backend_name, "metal"));
    // One switch rules both depthwise fields, but their defaults differ: unforced on Metal,
    // depthwise_direct is true and this one false; Force makes both true.
    p.pre_depthwise_direct = resolve_conv_direct(s.depthwise_direct, !metal);
    p.channel_last = s.cpu_kernels && backend_name && std::strstr(backend_name, "CPU");
    return p;
}

}  // namespace transcribe::conformer
