// The granite_nar encoder as one ggml graph: input projection, Conformer
// blocks with block-local Shaw attention, the middle CTC head fed back into
// the stack, the captured layers for the projector and the windowed BPE head.
// Builds nodes only; the run allocates the graph and fills its inputs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "arch/granite_nar/granite_nar.h"
#include "arch/kit/graph_shaw.h"
#include "arch/kit/new_graph.h"
#include "blocks/conformer.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "blocks/shaw_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"

namespace transcribe::granite_nar {

namespace {

using blocks::input;

// Names a tensor, marks it for the debug dump and keeps it in g.taps, which build_encoder_graph
// expands into the graph at the end. It returns the same tensor, so a call can wrap an expression
// without changing the data flow.
ggml_tensor * tap(GraniteNarEncoderGraph & g, ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    g.taps.push_back(t);
    return t;
}

// The name is formatted on the stack; ggml_set_name copies it into the tensor, so the buffer may
// go out of scope. With i = 7, "enc.block.%d.out" becomes "enc.block.7.out".
ggml_tensor * tapf(GraniteNarEncoderGraph & g, ggml_tensor * t, const char * fmt, int32_t i) {
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof name, fmt, i);
    return tap(g, t, name);
}

// Convolution module on x [H, T] -> [H, T]: norm, pointwise to 2C, GLU,
// depthwise over time, folded batch norm, SiLU, pointwise back to H.
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const GraniteNarEncBlock & b,
                          const GraniteNarHParams & hp) {
    const int64_t H = hp.enc_hidden, C = hp.conv_channels(), T = x->ne[1];
    const int K = hp.enc_conv_kernel_size;
    ggml_tensor * y = conformer::layer_norm(ctx, x, b.norm_conv_w, b.norm_conv_b);
    // The kernel is stored as [1, H, 2C]. A convolution of width 1 is a matrix product per frame,
    // so dropping the unit axis lets it run as a linear layer.
    y = blocks::linear(ctx, ggml_reshape_2d(ctx, b.pw1_w, H, 2 * C), y, b.pw1_b);  // [2C, T]
    // Both GLU halves are views into the same [2C, T] tensor: they keep its row stride, and the
    // gate starts C elements into each row.
    ggml_tensor * a = ggml_view_2d(ctx, y, C, T, y->nb[1], 0);
    ggml_tensor * gate = ggml_view_2d(ctx, y, C, T, y->nb[1], C * ggml_element_size(y));
    y = ggml_mul(ctx, a, ggml_sigmoid(ctx, gate));                  // [C, T]
    // The depthwise step needs time on the first axis. A transpose only swaps strides, so
    // ggml_cont makes the data contiguous before the reshape.
    ggml_tensor * t = ggml_cont(ctx, ggml_transpose(ctx, y));        // [T, C]
    t = ggml_reshape_4d(ctx, t, T, 1, C, 1);
    ggml_tensor * k = ggml_reshape_4d(ctx, b.dw_w, K, 1, 1, C);
    // Padding (K - 1) / 2 on both sides keeps the length for odd K: with K = 15 it is T + 14 - 14
    // = T. The caller adds the result to x, so a changed length would break the residual.
    t = conformer::conv_2d_dw_direct_f32(ctx, k, t, 1, 1, (K - 1) / 2, 0, 1, 1);  // [T, 1, C, 1]
    t = ggml_reshape_2d(ctx, t, T, C);
    t = ggml_silu(ctx, conformer::fused_batch_norm(ctx, t, b.bn_scale, b.bn_shift));
    t = ggml_cont(ctx, ggml_transpose(ctx, t));                      // [C, T]
    return blocks::linear(ctx, ggml_reshape_2d(ctx, b.pw2_w, C, H), t, b.pw2_b);
}

}  // namespace

// Table rows for the 2c - 1 distances inside a block, largest first and centred on max_pos_emb.
// With c = 3 and max_pos_emb = 5 the rows are 7, 6, 5, 4, 3. They stay inside a table of 2 *
// max_pos_emb + 1 rows while c - 1 <= max_pos_emb, which check_geometry demands. A context below 1
// gives an empty list.
std::vector<int32_t> precompute_pos_rows(int32_t context_size, int32_t max_pos_emb) {
    const int32_t c = context_size;
    std::vector<int32_t> rows(static_cast<size_t>(std::max(2 * c - 1, 0)));
    for (int32_t k = 0; k < 2 * c - 1; ++k) rows[static_cast<size_t>(k)] = max_pos_emb + std::clamp(c - 1 - k, -c, c);
    return rows;
}

// One c x c slice of the attention mask: in each row the columns from valid on are minus infinity.
// With c = 4 and valid = 3 a row is 0, 0, 0, -inf. A full block needs no masking and stays zero;
// so does valid < 1, where masking every column would leave softmax nothing to normalise.
std::vector<float> precompute_last_block_mask(int32_t context_size, int32_t valid) {
    const size_t c = static_cast<size_t>(std::max(context_size, 0));
    std::vector<float> mask(c * c, 0.0f);
    if (valid >= 1 && valid < context_size) {
        for (size_t row = 0; row < c; ++row) {
            std::fill(mask.begin() + static_cast<std::ptrdiff_t>(row * c + static_cast<size_t>(valid)),
                      mask.begin() + static_cast<std::ptrdiff_t>((row + 1) * c), -std::numeric_limits<float>::infinity());
        }
    }
    return mask;
}

GraniteNarEncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteNarWeights & w,
                                           const GraniteNarHParams & hp, int32_t T, bool flash) {
    (void)flash;  // block attention has no fused kernel here
    GraniteNarEncoderGraph g;
    if (!ctx || T < 1 || hp.enc_context_size < 1) return g;
    const int32_t c = hp.enc_context_size, H = hp.enc_hidden, n = hp.enc_n_layers;
    // 1.
    const int32_t N = (T + c - 1) / c;
    // N rounds up, so the last block may be short: T = 450 and c = 200 give N = 3, t_last = 50 and
    // 150 frames of zero padding. At T = 400 the last block is full and no pad input is created.
    g.n_blocks = N;
    g.t_last = T - c * (N - 1);
    g.mel_in = input(ctx, GGML_TYPE_F32, "enc.mel_in", hp.enc_input_dim, T);
    g.pos_rows = input(ctx, GGML_TYPE_I32, "enc.pos_rows", 2 * c - 1);
    g.block_mask = input(ctx, GGML_TYPE_F32, "enc.last_block_mask", c, c, N);
    if (T < N * c) g.zero_pad = input(ctx, GGML_TYPE_F32, "enc.zero_pad", H, int64_t(N) * c - T);

    // 2.
    ggml_tensor * x = tap(g, blocks::linear(ctx, w.input_w, g.mel_in, w.input_b), "enc.input_linear.out");

    // 3. One capture slot per entry: e >= 1 is block e - 1, e < 0 counts from
    //    the top, 0 is block 0.
    const size_t n_slots = hp.enc_layer_indices.size();
    std::vector<int32_t> slot_block(n_slots);
    std::vector<ggml_tensor *> captured(n_slots, nullptr);
    for (size_t s = 0; s < n_slots; ++s) {
        const int32_t e = hp.enc_layer_indices[s];
        // With n = 16, entries 16 and -1 both mean block 15, while 1, 0 and -16 mean block 0.
        slot_block[s] = e >= 1 ? e - 1 : e < 0 ? e + n : 0;
    }

    // 4.
    for (int32_t i = 0; i < n; ++i) {
        const GraniteNarEncBlock & b = w.enc[static_cast<size_t>(i)];
        x = conformer::macaron_ff_residual(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_up_w, b.ff1_up_b, b.ff1_down_w,
                                           b.ff1_down_b);
        if (i == 0) tap(g, x, "enc.block.0.post_ff1");
        const granite_conformer::ShawAttnWeights aw = kit::shaw_weights(b);
        ggml_tensor * att = granite_conformer::shaw_block_attn(ctx, x, g.zero_pad, nullptr, g.block_mask, aw,
                                                               hp.enc_n_heads, hp.enc_head_dim, c, N, T, k_norm_eps,
                                                               g.pos_rows);
        // A null graph tells the caller that the build failed, even though other fields of g are
        // already filled.
        if (!att) {
            g.graph = nullptr;
            return g;
        }
        x = ggml_add(ctx, x, att);
        if (i == 0) tap(g, x, "enc.block.0.post_attn");
        x = ggml_add(ctx, x, conv_module(ctx, x, b, hp));
        if (i == 0) tap(g, x, "enc.block.0.post_conv");
        x = conformer::macaron_ff_residual(ctx, x, b.norm_ff2_w, b.norm_ff2_b, b.ff2_up_w, b.ff2_up_b, b.ff2_down_w,
                                           b.ff2_down_b);
        if (i == 0) tap(g, x, "enc.block.0.post_ff2");
        x = conformer::layer_norm(ctx, x, b.norm_post_w, b.norm_post_b);
        if (i == 0) tap(g, x, "enc.block.0.out");
        if (i == n / 2 - 1 || i == n - 1) tapf(g, x, "enc.block.%d.out", i);
        // 4.7 Self-conditioning halfway up the stack.
        if (i + 1 == n / 2) {
            g.ctc_logits = tap(g, blocks::linear(ctx, w.ctc_w, x, w.ctc_b), "enc.ctc_logits");
            // Marking a tensor as output keeps the allocator from reusing its memory for later
            // nodes.
            ggml_set_output(g.ctc_logits);
            ggml_tensor * p = ggml_soft_max(ctx, g.ctc_logits);  // [V, T]
            // Class 0 is the blank. The view steps over whole vocabulary rows, so it is copied to
            // contiguous memory before becoming a vector of T values.
            g.blank_probs = ggml_cont(ctx, ggml_view_2d(ctx, p, 1, T, p->nb[1], 0));
            g.blank_probs = ggml_reshape_1d(ctx, g.blank_probs, T);
            ggml_set_name(g.blank_probs, "enc.mid_blank_probs");
            ggml_set_output(g.blank_probs);
            x = ggml_add(ctx, x, blocks::linear(ctx, w.bypass_w, p, w.bypass_b));
        }
        // Capture follows the self-conditioning, so a slot on the middle block holds the
        // conditioned x. Several slots may name the same block.
        for (size_t s = 0; s < n_slots; ++s) {
            if (slot_block[s] == i) captured[s] = x;
        }
        if (i == n / 2) tapf(g, x, "enc.block.%d.out", i);
    }

    // 5. BPE head over windows of G frames pooled by the non-blank mass.
    // A window longer than the run pools what one window of T frames pools
    // (the padding adds nothing to either sum), so it is taken as T frames:
    // a file's huge window then neither overflows nor pads to it.
    const int32_t G = std::min(hp.enc_bpe_pool_window, T);
    if (w.bpe_w && g.blank_probs && G >= 1) {
        const int32_t W = (T + G - 1) / G;
        ggml_tensor * m = ggml_scale_bias(ctx, g.blank_probs, -1.0f, 1.0f);  // [T]
        ggml_tensor * xs = x;
        // Pads to whole windows: T = 10 and G = 4 give W = 3 and two added frames with zero mass.
        if (T < G * W) {
            m = ggml_pad(ctx, m, G * W - T, 0, 0, 0);
            xs = ggml_pad(ctx, xs, 0, G * W - T, 0, 0);
        }
        ggml_tensor * mw = ggml_reshape_2d(ctx, m, G, W);
        g.window_mass = ggml_sum_rows(ctx, mw);  // [1, W]
        ggml_set_name(g.window_mass, "enc.bpe_window_mass");
        ggml_set_output(g.window_mass);
        g.n_windows = W;
        // Masses 0.9, 0.1, 0.6, 0.4 sum to 2 and become weights 0.45, 0.05, 0.3, 0.2. The lower
        // clamp avoids dividing by zero in a window whose frames are all blank.
        ggml_tensor * weights = ggml_div(ctx, mw, ggml_clamp(ctx, g.window_mass, 1e-9f, 3.4028235e38f));  // [G, W]
        ggml_tensor * xw = ggml_mul(ctx, ggml_reshape_3d(ctx, xs, H, G, W), ggml_reshape_3d(ctx, weights, 1, G, W));
        // ggml_sum_rows adds along the first axis, so the frames of a window are moved there
        // first.
        xw = ggml_cont(ctx, ggml_permute(ctx, xw, 1, 0, 2, 3));  // [G, H, W]
        ggml_tensor * pooled = ggml_reshape_2d(ctx, ggml_sum_rows(ctx, xw), H, W);
        ggml_set_name(pooled, "enc.bpe_pooled");
        // Splitting the windows into runs bounds the size of each logits tensor. The ids are
        // pushed in time order, so joining the runs restores the full sequence.
        for (int32_t off = 0; off < W; off += k_argmax_run) {
            const int32_t len = std::min(k_argmax_run, W - off);
            ggml_tensor * run = ggml_view_2d(ctx, pooled, H, len, pooled->nb[1], size_t(off) * pooled->nb[1]);
            ggml_tensor * ids = ggml_argmax(ctx, blocks::linear(ctx, w.bpe_w, run, w.bpe_b));
            ggml_set_output(ids);
            g.bpe_ids.push_back(ids);
        }
    }

    // 6.
    for (size_t s = 0; s < n_slots; ++s) {
        // Returning here leaves g.graph unset, because the graph is created further down.
        if (!captured[s]) {
            log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d",
                    hp.enc_layer_indices[s]);
            return g;
        }
    }
    if (n_slots == 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: no encoder layer is captured for the projector");
        return g;
    }
    g.cat_out = captured[0];
    // Joins along the feature axis to [H * n_slots, T]. The slot order is part of the contract
    // with the weights of the projector's input layer.
    for (size_t s = 1; s < n_slots; ++s) g.cat_out = ggml_concat(ctx, g.cat_out, captured[s], 0);
    ggml_set_name(g.cat_out, "enc.cat_out");
    ggml_set_output(g.cat_out);

    // 7.
    g.graph = kit::new_graph(ctx, k_encoder_nodes, "granite_nar encoder: ggml_new_graph_custom failed");
    if (!g.graph) return g;
    // The side outputs are not all ancestors of cat_out, so they are expanded separately; nodes
    // already in the graph are not added twice.
    ggml_build_forward_expand(g.graph, g.cat_out);
    if (g.ctc_logits) ggml_build_forward_expand(g.graph, g.ctc_logits);
    if (g.blank_probs) ggml_build_forward_expand(g.graph, g.blank_probs);
    if (g.window_mass) ggml_build_forward_expand(g.graph, g.window_mass);
    for (ggml_tensor * ids : g.bpe_ids) ggml_build_forward_expand(g.graph, ids);
    for (ggml_tensor * t : g.taps) ggml_build_forward_expand(g.graph, t);
    return g;
}

}  // namespace transcribe::granite_nar
