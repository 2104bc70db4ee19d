// Loading a granite_nar GGUF file: capability, language and tokenizer keys,
// the family's keys and their checks, the decoder description, the mel front
// end, the tensor table, back ends, weight data and the batch-norm folding.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "arch/granite_nar/granite_nar.h"
#include "arch/kit/batch_norm_fold.h"
#include "arch/kit/ctc_encoder_ends.h"
#include "arch/kit/header_keys.h"
#include "arch/kit/host_values.h"
#include "arch/kit/keys.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/model_release.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/tensor_types.h"
#include "arch/kit/try.h"
#include "audio_lm/model.h"
#include "core/log.h"
#include "loader/pack_weights.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"
#include "loader/tagged_keys.h"

namespace transcribe::granite_nar {

namespace {

// bind and the tensor lookup report failure as a bool; this is the status their callers turn it
// into.
constexpr transcribe_status kBad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

using transcribe::tagged_keys::fail;

constexpr auto u32 = kit::required_u32<k_name>;
constexpr auto f32 = kit::required_f32<k_name>;
constexpr auto text = kit::required_str<k_name>;

// Accepted storage types by role: norms and biases use k_f32, convolution kernels k_conv,
// projection matrices and the token embedding k_matrix.
const std::vector<ggml_type> & k_f32 = kit::f32_types();
const std::vector<ggml_type> & k_conv = kit::kernel_types();
// For the projector's query and window position tables, which are accepted in float formats but
// not in quantised ones.
const std::vector<ggml_type> k_table = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
const std::vector<ggml_type> & k_matrix = kit::matrix_types();

constexpr kit::BindTensor<k_name> bind{};

// Per-layer names: "<prefix><index>.<rest>".
bool bind_at(ggml_context * ctx, const char * prefix, int32_t i, const char * rest,
             const std::vector<ggml_type> & types, const std::vector<int64_t> & ne, ggml_tensor *& slot) {
    // The buffer outlives the call, and the next call on the same thread overwrites it. Prefix
    // "enc.blocks.", index 3 and "attn_q.weight" give "enc.blocks.3.attn_q.weight".
    thread_local char name[128];
    std::snprintf(name, sizeof name, "%s%d.%s", prefix, i, rest);
    return bind(ctx, name, types, ne, slot);
}

// Binds the tensors of one encoder block and checks type and shape. Shapes are in ggml order, so a
// linear weight is {inputs, outputs}. The chain stops at the first failure and leaves the later
// slots untouched, so a block is usable only when this returns true.
bool bind_enc_block(ggml_context * ctx, const GraniteNarHParams & hp, int32_t i, GraniteNarEncBlock & b) {
    const int64_t H = hp.enc_hidden, F = int64_t(hp.enc_hidden) * hp.enc_feedforward_mult;
    // Widths are multiplied in 64 bits so that large header values do not overflow int32_t. Keys
    // and values share one matrix, hence the 2 * A outputs of attn_kv below.
    const int64_t A = int64_t(hp.enc_n_heads) * hp.enc_head_dim, C = hp.conv_channels(), K = hp.enc_conv_kernel_size;
    // One row for each distance from -max_pos_emb to +max_pos_emb: 512 gives 1025 rows, with
    // distance 0 in row 512. precompute_pos_rows relies on that centre.
    const int64_t R = 2 * int64_t(hp.enc_max_pos_emb) + 1;
    const char * p = "enc.blocks.";
    return bind_at(ctx, p, i, "norm_ff1.weight", k_f32, {H}, b.norm_ff1_w) &&
           bind_at(ctx, p, i, "norm_ff1.bias", k_f32, {H}, b.norm_ff1_b) &&
           bind_at(ctx, p, i, "ff1_up.weight", k_matrix, {H, F}, b.ff1_up_w) &&
           bind_at(ctx, p, i, "ff1_up.bias", k_f32, {F}, b.ff1_up_b) &&
           bind_at(ctx, p, i, "ff1_down.weight", k_matrix, {F, H}, b.ff1_down_w) &&
           bind_at(ctx, p, i, "ff1_down.bias", k_f32, {H}, b.ff1_down_b) &&
           bind_at(ctx, p, i, "norm_attn.weight", k_f32, {H}, b.norm_attn_w) &&
           bind_at(ctx, p, i, "norm_attn.bias", k_f32, {H}, b.norm_attn_b) &&
           bind_at(ctx, p, i, "attn_q.weight", k_matrix, {H, A}, b.attn_q) &&
           bind_at(ctx, p, i, "attn_kv.weight", k_matrix, {H, 2 * A}, b.attn_kv) &&
           bind_at(ctx, p, i, "attn_out.weight", k_matrix, {A, H}, b.attn_out_w) &&
           bind_at(ctx, p, i, "attn_out.bias", k_f32, {H}, b.attn_out_b) &&
           bind_at(ctx, p, i, "attn_rel_pos_emb.weight", k_matrix, {hp.enc_head_dim, R}, b.rel_pos_emb) &&
           bind_at(ctx, p, i, "norm_conv.weight", k_f32, {H}, b.norm_conv_w) &&
           bind_at(ctx, p, i, "norm_conv.bias", k_f32, {H}, b.norm_conv_b) &&
           bind_at(ctx, p, i, "conv_pointwise1.weight", k_conv, {1, H, 2 * C}, b.pw1_w) &&
           bind_at(ctx, p, i, "conv_pointwise1.bias", k_f32, {2 * C}, b.pw1_b) &&
           bind_at(ctx, p, i, "conv_depthwise.weight", k_conv, {K, 1, C}, b.dw_w) &&
           bind_at(ctx, p, i, "conv_bn.weight", k_f32, {C}, b.bn_w) &&
           bind_at(ctx, p, i, "conv_bn.bias", k_f32, {C}, b.bn_b) &&
           bind_at(ctx, p, i, "conv_bn.running_mean", k_f32, {C}, b.bn_mean) &&
           bind_at(ctx, p, i, "conv_bn.running_var", k_f32, {C}, b.bn_var) &&
           bind_at(ctx, p, i, "conv_pointwise2.weight", k_conv, {1, C, H}, b.pw2_w) &&
           bind_at(ctx, p, i, "conv_pointwise2.bias", k_f32, {H}, b.pw2_b) &&
           bind_at(ctx, p, i, "norm_ff2.weight", k_f32, {H}, b.norm_ff2_w) &&
           bind_at(ctx, p, i, "norm_ff2.bias", k_f32, {H}, b.norm_ff2_b) &&
           bind_at(ctx, p, i, "ff2_up.weight", k_matrix, {H, F}, b.ff2_up_w) &&
           bind_at(ctx, p, i, "ff2_up.bias", k_f32, {F}, b.ff2_up_b) &&
           bind_at(ctx, p, i, "ff2_down.weight", k_matrix, {F, H}, b.ff2_down_w) &&
           bind_at(ctx, p, i, "ff2_down.bias", k_f32, {H}, b.ff2_down_b) &&
           bind_at(ctx, p, i, "norm_post.weight", k_f32, {H}, b.norm_post_w) &&
           bind_at(ctx, p, i, "norm_post.bias", k_f32, {H}, b.norm_post_b);
}

// Binds one projector block. The four attention matrices are square in the projector width, so the
// head count does not show in any shape here.
bool bind_prj_block(ggml_context * ctx, const GraniteNarHParams & hp, int32_t i, GraniteNarProjBlock & b) {
    const int64_t Pd = hp.prj_hidden, X = int64_t(hp.prj_hidden) * hp.prj_mlp_ratio;
    const char * p = "prj.blocks.";
    return bind_at(ctx, p, i, "norm_attn.weight", k_f32, {Pd}, b.norm_attn_w) &&
           bind_at(ctx, p, i, "norm_attn.bias", k_f32, {Pd}, b.norm_attn_b) &&
           bind_at(ctx, p, i, "cross_attn_q.weight", k_matrix, {Pd, Pd}, b.q_w) &&
           bind_at(ctx, p, i, "cross_attn_q.bias", k_f32, {Pd}, b.q_b) &&
           bind_at(ctx, p, i, "cross_attn_k.weight", k_matrix, {Pd, Pd}, b.k_w) &&
           bind_at(ctx, p, i, "cross_attn_k.bias", k_f32, {Pd}, b.k_b) &&
           bind_at(ctx, p, i, "cross_attn_v.weight", k_matrix, {Pd, Pd}, b.v_w) &&
           bind_at(ctx, p, i, "cross_attn_v.bias", k_f32, {Pd}, b.v_b) &&
           bind_at(ctx, p, i, "cross_attn_o.weight", k_matrix, {Pd, Pd}, b.o_w) &&
           bind_at(ctx, p, i, "cross_attn_o.bias", k_f32, {Pd}, b.o_b) &&
           bind_at(ctx, p, i, "norm_ffn.weight", k_f32, {Pd}, b.norm_ffn_w) &&
           bind_at(ctx, p, i, "norm_ffn.bias", k_f32, {Pd}, b.norm_ffn_b) &&
           bind_at(ctx, p, i, "ffn_fc1.weight", k_matrix, {Pd, X}, b.fc1_w) &&
           bind_at(ctx, p, i, "ffn_fc1.bias", k_f32, {X}, b.fc1_b) &&
           bind_at(ctx, p, i, "ffn_fc2.weight", k_matrix, {X, Pd}, b.fc2_w) &&
           bind_at(ctx, p, i, "ffn_fc2.bias", k_f32, {Pd}, b.fc2_b);
}

// Binds one decoder block, which has weights but no biases. With 16 heads, 4 key/value heads and
// head size 128, queries are 2048 wide and keys and values 512.
bool bind_dec_block(ggml_context * ctx, const GraniteNarHParams & hp, int32_t i, GraniteNarDecBlock & b) {
    const int64_t Hd = hp.dec_hidden, I = hp.dec_intermediate;
    const int64_t Aq = int64_t(hp.dec_n_heads) * hp.dec_head_dim, Akv = int64_t(hp.dec_n_kv_heads) * hp.dec_head_dim;
    const char * p = "dec.blocks.";
    return bind_at(ctx, p, i, "norm_attn.weight", k_f32, {Hd}, b.norm_attn) &&
           bind_at(ctx, p, i, "norm_ffn.weight", k_f32, {Hd}, b.norm_ffn) &&
           bind_at(ctx, p, i, "attn.q.weight", k_matrix, {Hd, Aq}, b.q) &&
           bind_at(ctx, p, i, "attn.k.weight", k_matrix, {Hd, Akv}, b.k) &&
           bind_at(ctx, p, i, "attn.v.weight", k_matrix, {Hd, Akv}, b.v) &&
           bind_at(ctx, p, i, "attn.o.weight", k_matrix, {Aq, Hd}, b.o) &&
           bind_at(ctx, p, i, "ffn.gate.weight", k_matrix, {Hd, I}, b.gate) &&
           bind_at(ctx, p, i, "ffn.up.weight", k_matrix, {Hd, I}, b.up) &&
           bind_at(ctx, p, i, "ffn.down.weight", k_matrix, {I, Hd}, b.down);
}

// What the graphs rely on and the file could get wrong: such a file is
// refused here rather than reading outside a table or building a graph of
// the wrong shape.
transcribe_status check_geometry(const GraniteNarHParams & hp) {
    const int32_t n = hp.enc_n_layers;
    // With fewer than two blocks, n / 2 is 0 and the encoder loop never reaches the step that
    // builds the CTC head and the blank probabilities.
    if (n < 2) return fail("granite_nar: encoder.n_layers %d < 2 (the middle CTC head needs two blocks)", n);
    if (hp.enc_hidden < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1) {
        return fail("granite_nar: encoder width, heads and head size must be positive (%d, %d, %d)", hp.enc_hidden,
                    hp.enc_n_heads, hp.enc_head_dim);
    }
    // An encoder frame is two mel frames side by side, so 80 mels need an input width of 160. The
    // same factor of two appears in the duration formulas below.
    if (hp.enc_input_dim != int64_t(2) * hp.num_mels) {
        return fail("granite_nar: encoder.input_dim %d != 2 x num_mels (%lld)", hp.enc_input_dim,
                    static_cast<long long>(int64_t(2) * hp.num_mels));
    }
    // The call is made for its status; the narrowed value is not read afterwards.
    int32_t channels = 0;
    if (const transcribe_status st =
            checked_size("granite_nar", "encoder.hidden x conv_expansion", hp.conv_channels(), channels)) {
        return st;
    }
    if (hp.enc_context_size < 1) return fail("granite_nar: encoder.context_size %d < 1", hp.enc_context_size);
    // Inside a block the distances run from -(c - 1) to c - 1, so a context of 200 needs
    // max_pos_emb of at least 199. Otherwise the rows from precompute_pos_rows would fall outside
    // the embedding table.
    if (int64_t(hp.enc_context_size) - 1 > hp.enc_max_pos_emb) {
        return fail("granite_nar: encoder.context_size %d needs max_pos_emb >= %d, got %d", hp.enc_context_size,
                    hp.enc_context_size - 1, hp.enc_max_pos_emb);
    }
    // The padding of (K - 1) / 2 keeps the frame count for odd kernels alone. K = 4 would pad one
    // frame per side and return T - 1 frames, which could not be added back to x.
    if (hp.enc_conv_kernel_size < 1 || hp.enc_conv_kernel_size % 2 == 0) {
        return fail("granite_nar: encoder.conv_kernel_size %d must be odd", hp.enc_conv_kernel_size);
    }
    // Entries from -n to n resolve to a block in 0 to n - 1. With n = 16, an entry of 17 would
    // point at block 16, which does not exist, and its capture slot would stay empty.
    for (int32_t e : hp.enc_layer_indices) {
        if (e > n || e < -n) return fail("granite_nar: encoder.layer_indices entry %d outside the %d blocks", e, n);
    }
    // The captured encoder layers feed the projector directly, and its layer norms are bound with
    // encoder_dim values.
    if (hp.prj_encoder_dim != hp.enc_hidden) {
        return fail("granite_nar: projector.encoder_dim %d != encoder.hidden %d", hp.prj_encoder_dim, hp.enc_hidden);
    }
    // A window of block_size frames becomes block_size / downsample_rate queries, so the division
    // must be exact: 15 and 5 give 3.
    if (hp.prj_block_size < 1 || hp.prj_downsample_rate < 1 || hp.prj_block_size % hp.prj_downsample_rate != 0) {
        return fail("granite_nar: projector.block_size %d is not a positive multiple of downsample_rate %d",
                    hp.prj_block_size, hp.prj_downsample_rate);
    }
    if (hp.dec_n_layers < 1) return fail("granite_nar: text.n_layers %d < 1", hp.dec_n_layers);
    // Grouped attention shares each key/value head among the same number of query heads, hence the
    // divisibility. The head size must be even because rotary embedding turns values in pairs.
    if (hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 || hp.dec_n_heads % hp.dec_n_kv_heads != 0 ||
        hp.dec_head_dim < 2 || hp.dec_head_dim % 2 != 0) {
        return fail("granite_nar: decoder heads %d / kv heads %d / head size %d do not form grouped attention",
                    hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim);
    }
    return TRANSCRIBE_STATUS_OK;
}

// Describes how audio uses up decoder positions. If a needed value is missing or not positive it
// returns early and leaves m.decoder_context as it was, so present is set only along with usable
// numbers.
void fill_decoder_context(GraniteNarModel & m) {
    const GraniteNarHParams & hp = m.hp;
    // Tokens the projector makes from one window, by the same rule as in granite_nar_max_audio_ms;
    // the two must stay in step.
    int32_t q = 0;
    if (hp.prj_downsample_rate >= 1) {
        if (hp.prj_block_size >= hp.prj_downsample_rate) q = hp.prj_block_size / hp.prj_downsample_rate;
    } else if (hp.prj_block_size >= 1) {
        q = 3;
    }
    if (q < 1 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.dec_max_position_embeddings < 1) return;
    DecoderContext & d = m.decoder_context;
    d.present = true;
    d.cross_attention = false;
    d.max_positions = hp.dec_max_position_embeddings;
    d.prompt_reserve = 0;
    // Positions held back for text; granite_nar_max_audio_ms subtracts the same constant.
    d.output_reserve = k_text_reserve;
    // Encoder frames per token, times two mel hops per frame, in milliseconds. Block 15, q = 3,
    // hop 160 and 16000 Hz give 5 * 2 * 160 * 1000 / 16000 = 100 ms. The cast comes before the
    // division so that a fractional ratio survives.
    d.audio_ms_per_token = (static_cast<double>(hp.prj_block_size) / q) * 2.0 * hp.hop_length * 1000.0 / hp.sample_rate;
    // The final factor counts one key and one value per position: 4 key/value heads of size 128
    // over 40 layers make 40960 values.
    d.kv_values_per_token = int64_t(hp.dec_n_kv_heads) * hp.dec_head_dim * hp.dec_n_layers * 2;
}

// The load steps in order, each ending the load on failure. The header supplies the tokenizer, the
// hyperparameters are checked before anything is sized from them, and the weight data must be in
// place before the batch norm is folded.
transcribe_status load_into(GraniteNarModel & m, Loader & loader, const transcribe_model_load_params * params) {
    // 2 to 4.
    apply_family_invariants(m);
    TRANSCRIBE_TRY(kit::read_model_header(loader, m));
    // 5.
    GraniteNarHParams & hp = m.hp;
    TRANSCRIBE_TRY(read_granite_nar_hparams(loader.gguf, hp));
    TRANSCRIBE_TRY(check_geometry(hp));
    // 6, 7.
    hp.dec_bos_id = m.tok.bos_id;
    hp.dec_eos_id = m.tok.eos_id;
    if (hp.dec_eos_id < 0) return fail("granite_nar: tokenizer has no eos_token_id");
    // Token ids index the embedding table, which is bound with dec_vocab_size rows, so tokenizer
    // and table must agree exactly.
    if (static_cast<int32_t>(m.tok.tokens.size()) != hp.dec_vocab_size) {
        return fail("granite_nar: tokenizer vocab (%d) != dec_vocab_size (%d)", static_cast<int32_t>(m.tok.tokens.size()),
                    hp.dec_vocab_size);
    }
    // Together with the test for a negative id above, this keeps eos within 0 to dec_vocab_size -
    // 1.
    if (hp.dec_eos_id >= hp.dec_vocab_size) {
        return fail("granite_nar: eos_token_id (%d) must be below vocab_size (%d)", hp.dec_eos_id, hp.dec_vocab_size);
    }
    // 8.
    m.caps.max_audio_ms = granite_nar_max_audio_ms(hp);
    fill_decoder_context(m);
    // 9.
    MelConfig mc = kit::full_band_mel_config(hp);
    // A real FFT of n_fft points has n_fft / 2 + 1 bins: 512 gives 257, so 80 mels expect 20560
    // filterbank values. The clamps to zero stop a negative header value from turning into a huge
    // size_t.
    const size_t bins = static_cast<size_t>(std::max(hp.n_fft, 0) / 2 + 1);
    TRANSCRIBE_TRY(kit::read_optional_f32_table(loader, k_name, "frontend.mel_filterbank",
                                                static_cast<size_t>(std::max(hp.num_mels, 0)) * bins,
                                                mc.mel_filterbank));
    TRANSCRIBE_TRY(kit::read_optional_f32_table(loader, k_name, "frontend.window",
                                                static_cast<size_t>(std::max(hp.win_length, 0)), mc.window_weights));
    // Comes after both optional tables, since it takes the finished configuration.
    TRANSCRIBE_TRY(kit::take_framed_mel(m, k_name, mc));
    // 10 to 13.
    TRANSCRIBE_TRY(audio_lm::take_weights(loader, params, k_name, m, m.weights_ctx, build_granite_nar_weights));
    // 14.
    TRANSCRIBE_TRY(fuse_batch_norm(m));
    return pack_encoder_products(m);
}

}  // namespace

// Collects the matrices that the encoder and projector multiply by and passes them to the packer
// along with the model's plan. Decoder matrices are not listed. Neither is the depthwise kernel,
// which conv_module gives to a convolution instead of a product.
transcribe_status pack_encoder_products(GraniteNarModel & m) {
    // Every use of these goes through blocks::linear / blocks::matmul (the
    // encoder and projector graphs only).
    const GraniteNarWeights & w = m.w;
    // bpe_w stays unset when the file has no BPE head, so this list can hold an empty entry.
    std::vector<products::WeightToPack> weights = {w.input_w, w.ctc_w, w.bypass_w, w.bpe_w, w.layer_proj_w,
                                               w.out_linear_w};
    // The type of ff1_up_w stands for the whole block when the kind for the point-wise kernels is
    // chosen: Q8_0 selects int8, anything else bf16.
    for (const GraniteNarEncBlock & b : w.enc) {
        // The point-wise kernels are products here; in a file whose matrices
        // are Q8_0 they take the int8 product too.
        const products::Kind pw_kind =
            b.ff1_up_w && b.ff1_up_w->type == GGML_TYPE_Q8_0 ? products::Kind::int8 : products::Kind::bf16;
        // Only the two point-wise kernels name a kind; the other matrices are converted to entries
        // without one.
        weights.insert(weights.end(), {b.ff1_up_w, b.ff1_down_w, b.attn_q, b.attn_kv, b.attn_out_w, b.ff2_up_w,
                                       b.ff2_down_w, {b.pw1_w, pw_kind}, {b.pw2_w, pw_kind}});
    }
    for (const GraniteNarProjBlock & b : w.prj) {
        weights.insert(weights.end(), {b.q_w, b.k_w, b.v_w, b.o_w, b.fc1_w, b.fc2_w});
    }
    return products::pack_weights(m.plan, weights, k_name, m.packed);
}

// The folded tensors go before the base frees the back ends.
GraniteNarModel::~GraniteNarModel() { kit::free_tensors(fusion_ctx, fusion_buffer); }

// Sets capabilities that do not depend on the file. The feature bit is or-ed in, so bits already
// present survive.
void apply_family_invariants(GraniteNarModel & m) {
    m.caps.struct_size = sizeof(transcribe_capabilities);
    m.caps.sample_rate = 16000;
    m.caps.max_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    m.caps.translate = false;
    m.caps.features |= 0x08;
}

// Reads the family's keys into hp and stops at the first failure, leaving hp partly filled. Apart
// from two consistency checks at the end it does not judge the values; check_geometry does that
// next.
transcribe_status read_granite_nar_hparams(const gguf_context * ctx, GraniteNarHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::string E = "stt.granite_nar.encoder.", P = "stt.granite_nar.projector.", D = "stt.granite_nar.text.",
                      F = "stt.frontend.";
    // The layer counts go through read_layer_count instead of the plain reader; they later size
    // vectors and drive the binding loops.
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, k_name, E + "n_layers", hp.enc_n_layers, u32));
    TRANSCRIBE_TRY(u32(ctx, E + "hidden", hp.enc_hidden));
    TRANSCRIBE_TRY(u32(ctx, E + "n_heads", hp.enc_n_heads));
    TRANSCRIBE_TRY(u32(ctx, E + "head_dim", hp.enc_head_dim));
    TRANSCRIBE_TRY(u32(ctx, E + "input_dim", hp.enc_input_dim));
    TRANSCRIBE_TRY(u32(ctx, E + "output_dim", hp.enc_output_dim));
    TRANSCRIBE_TRY(u32(ctx, E + "bpe_output_dim", hp.enc_bpe_output_dim));
    TRANSCRIBE_TRY(u32(ctx, E + "bpe_pool_window", hp.enc_bpe_pool_window));
    // Never fatal: a file without it uses blank 0 (the reader still logs).
    if (u32(ctx, E + "bpe_blank_id", hp.enc_bpe_blank_id) != TRANSCRIBE_STATUS_OK) hp.enc_bpe_blank_id = 0;
    TRANSCRIBE_TRY(u32(ctx, E + "self_cond_layer", hp.enc_self_cond_layer));
    TRANSCRIBE_TRY(u32(ctx, E + "feedforward_mult", hp.enc_feedforward_mult));
    TRANSCRIBE_TRY(u32(ctx, E + "conv_kernel_size", hp.enc_conv_kernel_size));
    TRANSCRIBE_TRY(u32(ctx, E + "conv_expansion", hp.enc_conv_expansion));
    TRANSCRIBE_TRY(u32(ctx, E + "max_pos_emb", hp.enc_max_pos_emb));
    TRANSCRIBE_TRY(u32(ctx, E + "context_size", hp.enc_context_size));
    // The default, the last block, is set before the read, and only a wrong type is fatal. If the
    // default stays, num_encoder_layers must be 1 to pass the length check below.
    hp.enc_layer_indices = {-1};
    if (read_int32_array_kv(ctx, (E + "layer_indices").c_str(), hp.enc_layer_indices) == KV_WRONG_TYPE) {
        return fail("%s: encoder.layer_indices wrong type", k_name);
    }
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, k_name, P + "n_layers", hp.prj_n_layers, u32));
    TRANSCRIBE_TRY(u32(ctx, P + "hidden", hp.prj_hidden));
    TRANSCRIBE_TRY(u32(ctx, P + "mlp_ratio", hp.prj_mlp_ratio));
    TRANSCRIBE_TRY(u32(ctx, P + "n_heads", hp.prj_n_heads));
    TRANSCRIBE_TRY(u32(ctx, P + "encoder_dim", hp.prj_encoder_dim));
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, k_name, P + "num_encoder_layers", hp.prj_num_encoder_layers, u32));
    TRANSCRIBE_TRY(u32(ctx, P + "block_size", hp.prj_block_size));
    TRANSCRIBE_TRY(u32(ctx, P + "downsample_rate", hp.prj_downsample_rate));
    TRANSCRIBE_TRY(u32(ctx, P + "llm_dim", hp.prj_llm_dim));
    TRANSCRIBE_TRY(f32(ctx, P + "layernorm_eps", hp.prj_layernorm_eps));
    // The optional readers receive their default as an argument: true for these flags, "reflect"
    // and "htk" for the front-end strings further down.
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, (P + "attn_bias").c_str(), k_name, true, hp.prj_attn_bias));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, (P + "mlp_bias").c_str(), k_name, true, hp.prj_mlp_bias));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.granite_nar.scale_projected_embeddings", k_name, true,
                                         hp.scale_projected_embeddings));
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, k_name, D + "n_layers", hp.dec_n_layers, u32));
    TRANSCRIBE_TRY(u32(ctx, D + "hidden", hp.dec_hidden));
    TRANSCRIBE_TRY(u32(ctx, D + "intermediate", hp.dec_intermediate));
    TRANSCRIBE_TRY(u32(ctx, D + "n_heads", hp.dec_n_heads));
    TRANSCRIBE_TRY(u32(ctx, D + "n_kv_heads", hp.dec_n_kv_heads));
    TRANSCRIBE_TRY(u32(ctx, D + "head_dim", hp.dec_head_dim));
    TRANSCRIBE_TRY(text(ctx, D + "hidden_act", hp.dec_hidden_act));
    TRANSCRIBE_TRY(f32(ctx, D + "rms_norm_eps", hp.dec_rms_norm_eps));
    TRANSCRIBE_TRY(f32(ctx, D + "rope_theta", hp.dec_rope_theta));
    TRANSCRIBE_TRY(u32(ctx, D + "max_position_embeddings", hp.dec_max_position_embeddings));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, (D + "tie_word_embeddings").c_str(), k_name, true,
                                         hp.dec_tie_word_embeddings));
    TRANSCRIBE_TRY(u32(ctx, D + "vocab_size", hp.dec_vocab_size));
    TRANSCRIBE_TRY(f32(ctx, D + "embedding_multiplier", hp.dec_embedding_multiplier));
    TRANSCRIBE_TRY(f32(ctx, D + "logits_scaling", hp.dec_logits_scaling));
    TRANSCRIBE_TRY(f32(ctx, D + "attention_multiplier", hp.dec_attention_multiplier));
    TRANSCRIBE_TRY(f32(ctx, D + "residual_multiplier", hp.dec_residual_multiplier));
    // Required in the file, although load_into later overwrites bos and eos with the tokenizer's
    // ids.
    TRANSCRIBE_TRY(u32(ctx, D + "bos_id", hp.dec_bos_id));
    TRANSCRIBE_TRY(u32(ctx, D + "eos_id", hp.dec_eos_id));
    TRANSCRIBE_TRY(u32(ctx, D + "pad_id", hp.dec_pad_id));
    TRANSCRIBE_TRY(text(ctx, F + "type", hp.type));
    TRANSCRIBE_TRY(u32(ctx, F + "sample_rate", hp.sample_rate));
    TRANSCRIBE_TRY(u32(ctx, F + "num_mels", hp.num_mels));
    TRANSCRIBE_TRY(u32(ctx, F + "n_fft", hp.n_fft));
    TRANSCRIBE_TRY(u32(ctx, F + "win_length", hp.win_length));
    TRANSCRIBE_TRY(u32(ctx, F + "hop_length", hp.hop_length));
    TRANSCRIBE_TRY(text(ctx, F + "window", hp.window));
    TRANSCRIBE_TRY(text(ctx, F + "normalize", hp.normalize));
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, (F + "pad_mode").c_str(), k_name, "reflect", hp.pad_mode));
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, (F + "mel_norm").c_str(), k_name, "htk", hp.mel_norm));
    // Cleared first so that characters from an earlier read cannot remain.
    hp.ctc_chars.clear();
    if (read_string_array_kv(ctx, "stt.granite_nar.ctc_chars", hp.ctc_chars) == KV_WRONG_TYPE) {
        return fail("%s: ctc_chars wrong type", k_name);
    }
    // The projector's input matrix is num_encoder_layers times encoder_dim wide, and the encoder
    // joins one layer per index. Four indices at width 1024 give 4096 features, which a different
    // count would not match.
    if (static_cast<size_t>(hp.prj_num_encoder_layers) != hp.enc_layer_indices.size()) {
        return fail("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", k_name,
                    hp.prj_num_encoder_layers, hp.enc_layer_indices.size());
    }
    // Projector output has to be as wide as the decoder's hidden state that receives it.
    if (hp.dec_hidden != hp.prj_llm_dim) {
        return fail("%s: dec_hidden (%d) != prj_llm_dim (%d)", k_name, hp.dec_hidden, hp.prj_llm_dim);
    }
    return TRANSCRIBE_STATUS_OK;
}

// Finds each tensor by name, checks type and shape, and stores the pointer in w. On the first
// failure it returns a load error with w partly filled.
transcribe_status build_granite_nar_weights(ggml_context * ctx, const GraniteNarHParams & hp, GraniteNarWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t H = hp.enc_hidden, V = hp.enc_output_dim, Vb = hp.enc_bpe_output_dim;
    const int64_t Pd = hp.prj_hidden, E = hp.prj_encoder_dim, L = hp.prj_num_encoder_layers, D = hp.prj_llm_dim;
    const int64_t Q = hp.queries_per_window(), Bs = hp.prj_block_size, Hd = hp.dec_hidden;
    // The lookup gathers its failures in get.ok, so one test after the shared encoder ends covers
    // them all.
    kit::TensorLookup get{ctx, k_name};
    kit::find_ctc_encoder_ends(get, hp.enc_input_dim, H, V, w);
    if (!get.ok) return kBad;
    // The BPE head is optional. With an output size of 0 its pointers stay unset, and
    // build_encoder_graph then skips the windowed pooling.
    if (Vb > 0 && (!bind(ctx, "enc.ctc_bpe.weight", k_matrix, {H, Vb}, w.bpe_w) ||
                   !bind(ctx, "enc.ctc_bpe.bias", k_f32, {Vb}, w.bpe_b))) {
        return kBad;
    }
    // assign replaces earlier contents with fresh blocks, and the vector has its final size before
    // any reference to an element is taken. The clamp keeps a negative count from becoming a huge
    // size.
    w.enc.assign(static_cast<size_t>(std::max(hp.enc_n_layers, 0)), GraniteNarEncBlock{});
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        if (!bind_enc_block(ctx, hp, i, w.enc[static_cast<size_t>(i)])) return kBad;
    }
    // The first matrix takes the joined layers, hence E * L inputs. The query table has one row
    // per output token of a window, and the position table one per input frame.
    if (!bind(ctx, "prj.layer_projector.weight", k_matrix, {E * L, Pd}, w.layer_proj_w) ||
        !bind(ctx, "prj.layer_projector.bias", k_f32, {Pd}, w.layer_proj_b) ||
        !bind(ctx, "prj.out_norm.weight", k_f32, {Pd}, w.out_norm_w) ||
        !bind(ctx, "prj.out_norm.bias", k_f32, {Pd}, w.out_norm_b) ||
        !bind(ctx, "prj.out_linear.weight", k_matrix, {Pd, D}, w.out_linear_w) ||
        !bind(ctx, "prj.out_linear.bias", k_f32, {D}, w.out_linear_b) ||
        !bind(ctx, "prj.query", k_table, {Pd, Q, 1}, w.query) ||
        !bind(ctx, "prj.window_positions", k_table, {Pd, Bs, 1}, w.window_positions)) {
        return kBad;
    }
    const size_t n_captured = static_cast<size_t>(std::max(hp.prj_num_encoder_layers, 0));
    w.layer_norm_w.assign(n_captured, nullptr);
    w.layer_norm_b.assign(n_captured, nullptr);
    // One norm per captured layer; index j follows the order of the layer indices, as in the
    // joined encoder output.
    for (int32_t j = 0; j < hp.prj_num_encoder_layers; ++j) {
        if (!bind_at(ctx, "prj.layer_norms.", j, "weight", k_f32, {E}, w.layer_norm_w[static_cast<size_t>(j)]) ||
            !bind_at(ctx, "prj.layer_norms.", j, "bias", k_f32, {E}, w.layer_norm_b[static_cast<size_t>(j)])) {
            return kBad;
        }
    }
    w.prj.assign(static_cast<size_t>(std::max(hp.prj_n_layers, 0)), GraniteNarProjBlock{});
    for (int32_t i = 0; i < hp.prj_n_layers; ++i) {
        if (!bind_prj_block(ctx, hp, i, w.prj[static_cast<size_t>(i)])) return kBad;
    }
    // The decoder's one vocabulary-sized tensor; no separate output matrix is bound.
    if (!bind(ctx, "dec.token_embd.weight", k_matrix, {Hd, hp.dec_vocab_size}, w.token_embd)) return kBad;
    w.dec.assign(static_cast<size_t>(std::max(hp.dec_n_layers, 0)), GraniteNarDecBlock{});
    for (int32_t i = 0; i < hp.dec_n_layers; ++i) {
        if (!bind_dec_block(ctx, hp, i, w.dec[static_cast<size_t>(i)])) return kBad;
    }
    if (!bind(ctx, "dec.output_norm.weight", k_f32, {Hd}, w.output_norm)) return kBad;
    return TRANSCRIBE_STATUS_OK;
}

// Longest audio whose tokens fit the decoder next to the text reserve, or 0 if the settings allow
// none. With block 15, rate 5, hop 160, 16000 Hz and 3000 positions beyond the reserve: q = 3,
// 1000 windows, and 15 * 160 * 1000 * 2000 / 16000 = 300000 ms.
int64_t granite_nar_max_audio_ms(const GraniteNarHParams & hp) {
    const int64_t b = hp.prj_block_size, r = hp.prj_downsample_rate;
    int64_t q = 0;
    if (r >= 1 && b >= 1) {
        // A rate above the block size would make q zero, which is a divisor below.
        if (r > b) return 0;
        q = b / r;
    } else {
        if (b < 1) return 0;
        q = 3;
    }
    // Also covers a position limit at or under the reserve, where the unsigned subtraction result
    // below would be wrong or zero.
    if (hp.hop_length < 1 || hp.sample_rate < 1 || hp.dec_max_position_embeddings <= k_text_reserve) return 0;
    // Rounds down, because a window's tokens must fit as a whole.
    const uint64_t windows = static_cast<uint64_t>(hp.dec_max_position_embeddings - k_text_reserve) / uint64_t(q);
    // The 2000 is two mel hops per encoder frame times 1000 ms. Multiplying before the division
    // loses less than one millisecond.
    return static_cast<int64_t>(uint64_t(b) * uint64_t(hp.hop_length) * windows * 2000u / uint64_t(hp.sample_rate));
}

// Turns each block's batch norm into one scale and one shift per channel. The lambda gives shift =
// beta - mean * scale, so that scale * x + shift equals scale * (x - mean) + beta. With mean 2,
// scale 0.5 and beta 1 the shift is 0. std::fma rounds once instead of twice. The results live in
// fusion_ctx and fusion_buffer, which the destructor frees.
transcribe_status fuse_batch_norm(GraniteNarModel & m) {
    return kit::fold_batch_norm({.tag = k_name}, m.w.enc, m.hp.conv_channels(), m.plan, m.fusion_ctx, m.fusion_buffer,
                                [](float beta, float mean, float scale) { return std::fma(-mean, scale, beta); });
}

// Entry point of the family: the generic loader is given the model type, the default variant and
// load_into as the step that fills the model.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out) {
    return model_load::load_model<GraniteNarModel>(loader, params, out, &arch, k_default_variant, load_into);
}

}  // namespace transcribe::granite_nar
