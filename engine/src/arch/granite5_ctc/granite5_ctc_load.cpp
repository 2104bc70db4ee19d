// Loading a granite5_ctc GGUF file: capability, language and tokenizer keys,
// the family's keys and their checks, the mel front end with the file's
// filterbank and window, the tensor table, back ends, weight data and the
// batch-norm folding.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/kit/batch_norm_fold.h"
#include "arch/kit/ctc_encoder_ends.h"
#include "arch/kit/header_keys.h"
#include "arch/kit/host_values.h"
#include "arch/kit/keys.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/model_release.h"
#include "arch/kit/new_session.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/tensor_types.h"
#include "arch/kit/try.h"
#include "audio_lm/model.h"
#include "core/log.h"
#include "loader/pack_weights.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"
#include "loader/tagged_keys.h"

namespace transcribe::granite5_ctc {

namespace {

// Takes a GGUF file to a model ready for runs, in one fixed sequence driven by load_into. The
// hyperparameters are read and checked first, because the sizes of the mel tables and of the
// weight tensors are computed from them. The weights are then bound by name, type and shape into
// the model's block list, and batch-norm folding and packing work on those bound tensors. A step
// that fails returns its status and ends the load, so the later steps can count on what the
// earlier ones established.
constexpr transcribe_status kBad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

constexpr auto read_u32 = kit::required_u32<k_name>;

using transcribe::tagged_keys::fail;

// Storage types accepted per role: plain floats for norms, biases and statistics, a second list
// for the depthwise kernel, a third for the matrices.
const std::vector<ggml_type> & k_f32 = kit::f32_types();
const std::vector<ggml_type> & k_f32_f16 = kit::kernel_types();
const std::vector<ggml_type> & k_matrix = kit::matrix_types();

constexpr kit::BindTensor<k_name> bind{};

// stt.granite5_ctc.encoder.subsample_layers: absent is empty; sorted; every
// entry a block number.
transcribe_status read_subsample_layers(const gguf_context * ctx, Granite5CtcHParams & hp) {
    // Emptied first, so that an absent key means no subsampling even if hp was filled before.
    hp.subsample_layers.clear();
    switch (read_int32_array_kv(ctx, "stt.granite5_ctc.encoder.subsample_layers", hp.subsample_layers)) {
        case KV_ABSENT: return TRANSCRIBE_STATUS_OK;
        case KV_WRONG_TYPE: return fail("granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type");
        case KV_READ: break;
    }
    // is_subsampling does a binary search, which gives wrong answers on an unsorted list.
    std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
    for (int32_t entry : hp.subsample_layers) {
        if (entry < 0 || entry >= hp.n_layers) {
            return fail("granite5_ctc: subsample_layers entry %d out of range [0, %d)", entry, hp.n_layers);
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// Runs once all keys are read, and stops at the first value the host code or the graph cannot work
// with.
transcribe_status check_hparams(const Granite5CtcHParams & hp) {
    if (hp.normalize != "per_utterance") {
        return fail("granite5_ctc: unsupported frontend normalize \"%s\" (only \"per_utterance\")", hp.normalize.c_str());
    }
    if (hp.window != "hann_periodic") {
        return fail("granite5_ctc: unsupported frontend window \"%s\" (only \"hann_periodic\")", hp.window.c_str());
    }
    if (hp.mel_norm != "htk") {
        return fail("granite5_ctc: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
    }
    if (hp.stack_factor != 2) return fail("granite5_ctc: unsupported frontend stack_factor %d (only 2)", hp.stack_factor);
    if (hp.delta_win_length != 3) {
        return fail("granite5_ctc: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
                    "win_length=3 special case)",
                    hp.delta_win_length);
    }
    const int32_t delta = hp.deltas ? 2 : 1;
    // The same product as the row width in compute_encoder_input, tested here so that a mismatch
    // stops the load and not a later run. 80 mels with deltas give 80 x 2 x 2 = 320.
    const int64_t produced = int64_t(hp.num_mels) * delta * 2;
    if (produced != hp.input_dim) {
        return fail("granite5_ctc: frontend produces %lld features (%d mel x %d delta x %d stack) but encoder.input_dim "
                    "is %d",
                    static_cast<long long>(produced), hp.num_mels, delta, 2, hp.input_dim);
    }
    // An odd kernel K pads (K - 1) / 2 frames on both sides, 7 and 7 for K = 15; an even one has
    // no equal split.
    if (hp.conv_kernel_size % 2 == 0) {
        return fail("granite5_ctc: conv_kernel_size %d is even; SAME padding requires an odd kernel",
                    hp.conv_kernel_size);
    }
    // precompute_pad_mask divides by this value.
    if (hp.context_size <= 0) return fail("granite5_ctc: context_size must be positive, got %d", hp.context_size);
    int32_t channels = 0;
    if (const transcribe_status st =
            checked_size("granite5_ctc", "encoder.hidden x conv_expansion", hp.conv_channels(), channels)) {
        return st;
    }
    // The encoder is one graph of at most k_graph_nodes nodes; a stack that
    // cannot fit is refused here rather than failing every run.
    if (hp.n_layers > k_max_layers) {
        return fail("granite5_ctc: %d encoder layers do not fit the encoder graph (at most %d)", hp.n_layers,
                    k_max_layers);
    }
    // The upper bound is inclusive, unlike that of a block number: n_layers itself is accepted.
    if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers) {
        return fail("granite5_ctc: self_cond_layer %d out of range [0, %d]", hp.self_cond_layer, hp.n_layers);
    }
    // The position rows reach max_pos_emb +- (context_size - 1) of every
    // block's table; a longer block would read outside it.
    if (int64_t(hp.context_size) > int64_t(hp.max_pos_emb) + 1) {
        // With max_pos_emb = 4 the table has rows 0 to 8. A context of 5 uses exactly these, while
        // a context of 6 would ask for rows 9 and -1.
        return fail("granite5_ctc: context_size %d needs max_pos_emb >= %d, got %d (the relative positions would fall "
                    "outside attn.rel_pos_emb)",
                    hp.context_size, hp.context_size - 1, hp.max_pos_emb);
    }
    return TRANSCRIBE_STATUS_OK;
}

// Binds one block's tensors under the prefix "enc.blocks.<index>.". Shapes are in ggml order,
// innermost dimension first, so a matrix {H, I} takes H values to I. On failure the block may be
// left partly bound, and the caller gives up the load.
transcribe_status bind_block(ggml_context * ctx, const Granite5CtcHParams & hp, int32_t index, Granite5CtcEncBlock & b) {
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, "enc.blocks.%d.", index);
    const std::string p = prefix;
    // A is the total attention width and need not equal H, since attn.out maps A back to H.
    const int64_t H = hp.hidden, I = hp.intermediate, C = hp.conv_channels(), A = int64_t(hp.n_heads) * hp.head_dim;
    // One table row per offset from -max_pos_emb to max_pos_emb, the indexing precompute_pos_rows
    // uses; 4 gives 9 rows.
    const int64_t rows = 2 * int64_t(hp.max_pos_emb) + 1, K = hp.conv_kernel_size;
    // The chain stops at the first tensor that does not bind. pointwise1 yields 2 C channels where
    // the depthwise kernel and pointwise2 work on C, so the two sizes must not be made equal here.
    const bool ok =
        bind(ctx, p + "norm_ff1.weight", k_f32, {H}, b.norm_ff1_w) && bind(ctx, p + "norm_ff1.bias", k_f32, {H}, b.norm_ff1_b) &&
        bind(ctx, p + "ff1.linear1.weight", k_matrix, {H, I}, b.ff1_w1) &&
        bind(ctx, p + "ff1.linear1.bias", k_f32, {I}, b.ff1_b1) &&
        bind(ctx, p + "ff1.linear2.weight", k_matrix, {I, H}, b.ff1_w2) &&
        bind(ctx, p + "ff1.linear2.bias", k_f32, {H}, b.ff1_b2) &&
        bind(ctx, p + "norm_attn.weight", k_f32, {H}, b.norm_attn_w) &&
        bind(ctx, p + "norm_attn.bias", k_f32, {H}, b.norm_attn_b) &&
        bind(ctx, p + "attn.q.weight", k_matrix, {H, A}, b.attn_q) &&
        bind(ctx, p + "attn.kv.weight", k_matrix, {H, 2 * A}, b.attn_kv) &&
        bind(ctx, p + "attn.out.weight", k_matrix, {A, H}, b.attn_out_w) &&
        bind(ctx, p + "attn.out.bias", k_f32, {H}, b.attn_out_b) &&
        bind(ctx, p + "attn.rel_pos_emb.weight", k_matrix, {hp.head_dim, rows}, b.rel_pos_emb) &&
        bind(ctx, p + "norm_conv.weight", k_f32, {H}, b.norm_conv_w) &&
        bind(ctx, p + "norm_conv.bias", k_f32, {H}, b.norm_conv_b) &&
        bind(ctx, p + "conv.pointwise1.weight", k_matrix, {H, 2 * C}, b.pw1_w) &&
        bind(ctx, p + "conv.pointwise1.bias", k_f32, {2 * C}, b.pw1_b) &&
        bind(ctx, p + "conv.depthwise.weight", k_f32_f16, {K, 1, C}, b.dw_w) &&
        bind(ctx, p + "conv.bn.weight", k_f32, {C}, b.bn_w) && bind(ctx, p + "conv.bn.bias", k_f32, {C}, b.bn_b) &&
        bind(ctx, p + "conv.bn.running_mean", k_f32, {C}, b.bn_mean) &&
        bind(ctx, p + "conv.bn.running_var", k_f32, {C}, b.bn_var) &&
        bind(ctx, p + "conv.pointwise2.weight", k_matrix, {C, H}, b.pw2_w) &&
        bind(ctx, p + "conv.pointwise2.bias", k_f32, {H}, b.pw2_b) &&
        bind(ctx, p + "norm_ff2.weight", k_f32, {H}, b.norm_ff2_w) && bind(ctx, p + "norm_ff2.bias", k_f32, {H}, b.norm_ff2_b) &&
        bind(ctx, p + "ff2.linear1.weight", k_matrix, {H, I}, b.ff2_w1) &&
        bind(ctx, p + "ff2.linear1.bias", k_f32, {I}, b.ff2_b1) &&
        bind(ctx, p + "ff2.linear2.weight", k_matrix, {I, H}, b.ff2_w2) &&
        bind(ctx, p + "ff2.linear2.bias", k_f32, {H}, b.ff2_b2) &&
        bind(ctx, p + "norm_out.weight", k_f32, {H}, b.norm_out_w) && bind(ctx, p + "norm_out.bias", k_f32, {H}, b.norm_out_b);
    return ok ? TRANSCRIBE_STATUS_OK : kBad;
}

// The family's part of loading, called through load_model. The order matters: the hyperparameters
// size the mel tables, the tables go into the configuration before the front end is made from it,
// and the weights must be bound before anything folds or packs them.
transcribe_status load_into(Granite5CtcModel & m, Loader & loader, const transcribe_model_load_params * params) {
    // 3.
    apply_family_invariants(m);
    m.set_languages({});
    // 4.
    TRANSCRIBE_TRY(kit::read_header_keys(loader.gguf, k_name, m));
    TRANSCRIBE_TRY(read_granite5_ctc_hparams(loader.gguf, m.hp));
    // 5. Front end with the file's filterbank and window.
    const Granite5CtcHParams & hp = m.hp;
    MelConfig mc = kit::full_band_mel_config(hp);
    // A real FFT of n_fft points has n_fft / 2 + 1 bins, 257 for 512. A negative n_fft counts as
    // 0, which keeps the conversion to size_t from giving a huge number.
    const size_t bins = static_cast<size_t>(std::max(hp.n_fft, 0) / 2 + 1);
    TRANSCRIBE_TRY(kit::read_required_f32_table(loader, k_name, "frontend.mel_filterbank",
                                                static_cast<size_t>(hp.num_mels) * bins, mc.mel_filterbank));
    TRANSCRIBE_TRY(kit::read_required_f32_table(loader, k_name, "frontend.window", static_cast<size_t>(hp.win_length),
                                                mc.window_weights));
    TRANSCRIBE_TRY(kit::take_framed_mel(m, k_name, mc));
    // 6 to 9.
    TRANSCRIBE_TRY(audio_lm::take_weights(loader, params, k_name, m, m.weights_ctx, build_granite5_ctc_weights));
    // 10.
    TRANSCRIBE_TRY(fuse_batch_norm(m));
    // Last, because it collects tensor pointers from m.w, which are set once the weights are
    // bound.
    return pack_encoder_products(m);
}

}  // namespace

// Needs subsample_layers in ascending order, as read_subsample_layers leaves it. With an empty
// list the answer is false for any layer.
bool Granite5CtcHParams::is_subsampling(int32_t layer) const {
    return std::binary_search(subsample_layers.begin(), subsample_layers.end(), layer);
}

// The folded tensors go before the base frees the back ends.
Granite5CtcModel::~Granite5CtcModel() { kit::free_tensors(fusion_ctx, fusion_buffer); }

void apply_family_invariants(Granite5CtcModel & m) {
    m.caps.struct_size = sizeof(transcribe_capabilities);
    m.caps.sample_rate = 16000;
    m.caps.translate = false;
    // Sets its bit and keeps those already present.
    m.caps.features |= 0x08;
}

// Fills hp key by key and returns at the first bad one, so hp is partly filled after an error and
// must not be used. Optional keys get the default given in their call.
transcribe_status read_granite5_ctc_hparams(const gguf_context * ctx, Granite5CtcHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::string E = "stt.granite5_ctc.encoder.", F = "stt.frontend.";
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, "stt.variant", k_name, "", hp.variant));
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, k_name, E + "n_layers", hp.n_layers, read_u32));
    TRANSCRIBE_TRY(read_u32(ctx, E + "hidden", hp.hidden));
    TRANSCRIBE_TRY(read_u32(ctx, E + "n_heads", hp.n_heads));
    TRANSCRIBE_TRY(read_u32(ctx, E + "head_dim", hp.head_dim));
    TRANSCRIBE_TRY(read_u32(ctx, E + "intermediate", hp.intermediate));
    TRANSCRIBE_TRY(read_u32(ctx, E + "input_dim", hp.input_dim));
    TRANSCRIBE_TRY(read_u32(ctx, E + "output_dim", hp.output_dim));
    TRANSCRIBE_TRY(read_u32(ctx, E + "conv_kernel_size", hp.conv_kernel_size));
    TRANSCRIBE_TRY(read_u32(ctx, E + "conv_expansion", hp.conv_expansion));
    TRANSCRIBE_TRY(read_u32(ctx, E + "context_size", hp.context_size));
    TRANSCRIBE_TRY(read_u32(ctx, E + "max_pos_emb", hp.max_pos_emb));
    TRANSCRIBE_TRY(read_u32(ctx, E + "self_cond_layer", hp.self_cond_layer));
    // Has to follow n_layers, the bound for its entries.
    TRANSCRIBE_TRY(read_subsample_layers(ctx, hp));
    TRANSCRIBE_TRY(read_u32(ctx, "stt.granite5_ctc.blank_id", hp.blank_id));
    TRANSCRIBE_TRY(read_required_string_kv(ctx, (F + "type").c_str(), k_name, hp.frontend_type));
    TRANSCRIBE_TRY(read_u32(ctx, F + "sample_rate", hp.sample_rate));
    TRANSCRIBE_TRY(read_u32(ctx, F + "num_mels", hp.num_mels));
    TRANSCRIBE_TRY(read_u32(ctx, F + "n_fft", hp.n_fft));
    TRANSCRIBE_TRY(read_u32(ctx, F + "win_length", hp.win_length));
    TRANSCRIBE_TRY(read_u32(ctx, F + "hop_length", hp.hop_length));
    TRANSCRIBE_TRY(read_u32(ctx, F + "delta_win_length", hp.delta_win_length));
    TRANSCRIBE_TRY(read_u32(ctx, F + "stack_factor", hp.stack_factor));
    TRANSCRIBE_TRY(read_required_string_kv(ctx, (F + "window").c_str(), k_name, hp.window));
    TRANSCRIBE_TRY(read_required_string_kv(ctx, (F + "normalize").c_str(), k_name, hp.normalize));
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, (F + "pad_mode").c_str(), k_name, "reflect", hp.pad_mode));
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, (F + "mel_norm").c_str(), k_name, "htk", hp.mel_norm));
    TRANSCRIBE_TRY(read_required_f32_kv(ctx, (F + "dither").c_str(), k_name, hp.dither));
    TRANSCRIBE_TRY(read_required_f32_kv(ctx, (F + "logmel_floor_db").c_str(), k_name, hp.logmel_floor_db));
    // A file without this key gets deltas, and its input_dim must then count each mel band twice.
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, (F + "deltas").c_str(), k_name, true, hp.deltas));
    return check_hparams(hp);
}

// Resolves the weights in three groups: the two ends of the encoder, the blocks, and the front
// end's tables. Each tensor is checked against the shape the hyperparameters imply, so a file
// whose keys and tensors disagree is refused here.
transcribe_status build_granite5_ctc_weights(ggml_context * ctx, const Granite5CtcHParams & hp,
                                             Granite5CtcWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t H = hp.hidden, V = hp.output_dim;
    kit::TensorLookup get{ctx, k_name};
    kit::find_ctc_encoder_ends(get, hp.input_dim, H, V, w);
    // The lookup notes a failure in its flag, so one test covers the whole group.
    if (!get.ok) return kBad;
    // Sized in full before binding starts, with fresh entries that carry nothing over from an
    // earlier call.
    w.blocks.assign(static_cast<size_t>(std::max(hp.n_layers, 0)), Granite5CtcEncBlock{});
    for (int32_t i = 0; i < hp.n_layers; ++i) TRANSCRIBE_TRY(bind_block(ctx, hp, i, w.blocks[static_cast<size_t>(i)]));
    // load_into has read these two tables as host values for the mel front end; here the tensors
    // themselves are bound.
    if (!bind(ctx, "frontend.mel_filterbank", k_f32, {hp.n_fft / 2 + 1, hp.num_mels}, w.mel_filterbank) ||
        !bind(ctx, "frontend.window", k_f32, {hp.win_length}, w.window)) {
        return kBad;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status pack_encoder_products(Granite5CtcModel & m) {
    // Every product of the blocks and the input projection; the relative
    // position table is read by row and the CTC head and its bypass keep
    // their own types.
    std::vector<products::WeightToPack> weights = {m.w.input_w};
    // Nine matrices per block, so 16 blocks and the input projection make 145 entries. The
    // depthwise kernel is not among them, as it is a convolution kernel and no matrix product.
    for (const Granite5CtcEncBlock & b : m.w.blocks) {
        weights.insert(weights.end(), {b.ff1_w1, b.ff1_w2, b.attn_q, b.attn_kv, b.attn_out_w, b.pw1_w, b.pw2_w,
                                       b.ff2_w1, b.ff2_w2});
    }
    return products::pack_weights(m.plan, weights, k_name, m.packed);
}

// With its running statistics fixed, batch norm is a constant scale and shift per channel, which
// is why it can be folded at load time and left out of the runs. The new tensors live in
// fusion_ctx and fusion_buffer, which the model owns and its destructor frees.
transcribe_status fuse_batch_norm(Granite5CtcModel & m) {
    return kit::fold_batch_norm({.tag = k_name}, m.w.blocks, m.hp.conv_channels(), m.plan, m.fusion_ctx,
                                m.fusion_buffer, kit::plain_shift);
}

// load_model is given load_into as the family's step, along with the operation table and the
// default variant.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out) {
    return model_load::load_model<Granite5CtcModel>(loader, params, out, &arch, k_default_variant, load_into);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    return kit::new_session<Granite5CtcSession>(model, arch, params, out);
}

}  // namespace transcribe::granite5_ctc
