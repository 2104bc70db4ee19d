// Loading a moonshine model: keys, geometry checks, the tensor catalogue and
// weight placement.
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "arch/moonshine/moonshine.h"
#include "arch/kit/stack_keys.h"
#include "arch/kit/prenorm_blocks.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/tensor_types.h"
#include "arch/kit/try.h"
#include "arch/kit/size_checks.h"
#include "audio_lm/model.h"
#include "blocks/switches.h"
#include "core/log.h"
#include "loader/pack_weights.h"
#include "loader/file_limits.h"
#include "loader/loader.h"
#include "loader/model_load.h"
#include "loader/tagged_keys.h"

namespace transcribe::moonshine {

namespace {

constexpr const char * k_tag = "moonshine";

using tagged_keys::fail;

// The checks on the values read; the first failing one decides.
transcribe_status check_hparams(const MoonshineHParams & hp) {
    TRANSCRIBE_TRY(kit::check_stack_sizes(k_tag, "encoder",
                                          {hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim},
                                          "enc d_model", hp.enc_d_model, hp.enc_n_heads));
    TRANSCRIBE_TRY(kit::check_stack_sizes(k_tag, "decoder",
                                          {hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_ffn_dim,
                                           hp.max_position_embeddings, hp.vocab_size},
                                          "dec d_model", hp.dec_d_model, hp.dec_n_heads));
    if (hp.enc_d_model != hp.dec_d_model) {
        return fail("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                    hp.enc_d_model, hp.dec_d_model);
    }
    // Keys and values use the query head count; a file that asks for other
    // key/value head counts describes a network this family does not build.
    if (hp.enc_n_kv_heads != hp.enc_n_heads || hp.dec_n_kv_heads != hp.dec_n_heads) {
        return fail("moonshine: n_kv_heads (encoder %d, decoder %d) must equal n_heads (encoder %d, decoder %d)",
                    hp.enc_n_kv_heads, hp.dec_n_kv_heads, hp.enc_n_heads, hp.dec_n_heads);
    }
    if (hp.enc_activation != "gelu") {
        return fail("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")", hp.enc_activation.c_str());
    }
    if (hp.dec_activation != "silu") {
        return fail("moonshine: only \"silu\" decoder activation is supported (got \"%s\")", hp.dec_activation.c_str());
    }
    if (!hp.tie_word_embeddings) {
        return fail("moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head "
                    "tensor)");
    }
    if (hp.attention_bias) {
        return fail("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    }
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
        return fail("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                    static_cast<double>(hp.partial_rotary_factor));
    }
    if (hp.frontend_type != "raw") {
        return fail("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    }
    if (hp.sample_rate != 16000) {
        return fail("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    }
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) {
        return fail("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                    hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
    }
    const auto & c = hp.conv_channels;
    if (c[0] != hp.enc_d_model || c[2] != c[0]) {
        return fail("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1], c[2],
                    hp.enc_d_model);
    }
    // Every stem extent sizes a tensor or a loop: a zero, a negative (a stored
    // value of 2^31 or more) or a huge kernel would make the stem graph
    // meaningless, so they are refused here rather than at the first run.
    const auto & k = hp.conv_kernel_sizes;
    const auto & s = hp.conv_strides;
    if (c[1] < 1 || k[0] < 1 || k[1] < 1 || k[2] < 1 || s[0] < 1 || s[1] < 1 || s[2] < 1) {
        return fail("moonshine: conv stem channels [%d, %d, %d], kernel_sizes [%d, %d, %d] and strides [%d, %d, %d] "
                    "must be positive",
                    c[0], c[1], c[2], k[0], k[1], k[2], s[0], s[1], s[2]);
    }
    if (hp.groupnorm_num_groups != 1) {
        return fail("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
    }
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0) {
        return fail("moonshine: special token IDs must be set");
    }
    // The start token is looked up in the embedding and the end token is
    // compared with its rows: an id past the table would read outside it.
    if (hp.eos_token_id >= hp.vocab_size || hp.decoder_start_token_id >= hp.vocab_size) {
        return fail("moonshine: special token IDs (eos %d, decoder start %d) must be below vocab_size (%d)",
                    hp.eos_token_id, hp.decoder_start_token_id, hp.vocab_size);
    }
    // A stored value of 2^31 or more reads as negative and would round head
    // widths down instead of up.
    if (hp.pad_head_dim_to_multiple_of < 0) {
        return fail("moonshine: pad_head_dim_to_multiple_of=%d must not be negative", hp.pad_head_dim_to_multiple_of);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status read_moonshine_hparams(const gguf_context * ctx, MoonshineHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    TRANSCRIBE_TRY(kit::read_stack_keys(ctx, k_tag, "stt.moonshine.encoder.",
                                        {.n_layers = &hp.enc_n_layers,
                                         .d_model = &hp.enc_d_model,
                                         .n_heads = &hp.enc_n_heads,
                                         .n_kv_heads = &hp.enc_n_kv_heads,
                                         .ffn_dim = &hp.enc_ffn_dim,
                                         .activation = &hp.enc_activation}));
    TRANSCRIBE_TRY(kit::read_stack_keys(ctx, k_tag, "stt.moonshine.decoder.",
                                        {.n_layers = &hp.dec_n_layers,
                                         .d_model = &hp.dec_d_model,
                                         .n_heads = &hp.dec_n_heads,
                                         .n_kv_heads = &hp.dec_n_kv_heads,
                                         .ffn_dim = &hp.dec_ffn_dim,
                                         .activation = &hp.dec_activation}));
    TRANSCRIBE_TRY(kit::read_decoder_token_keys(ctx, k_tag, "stt.moonshine.", hp));
    TRANSCRIBE_TRY(tagged_keys::required_i32_array(ctx, k_tag, "stt.moonshine.conv_stem.channels", hp.conv_channels));
    TRANSCRIBE_TRY(tagged_keys::required_i32_array(ctx, k_tag, "stt.moonshine.conv_stem.kernel_sizes",
                                                   hp.conv_kernel_sizes));
    TRANSCRIBE_TRY(tagged_keys::required_i32_array(ctx, k_tag, "stt.moonshine.conv_stem.strides", hp.conv_strides));
    TRANSCRIBE_TRY(tagged_keys::optional_u32(ctx, k_tag, "stt.moonshine.conv_stem.groupnorm_num_groups", 1,
                                             hp.groupnorm_num_groups));
    TRANSCRIBE_TRY(tagged_keys::optional_f32(ctx, k_tag, "stt.moonshine.conv_stem.groupnorm_eps", 1e-5f,
                                             hp.groupnorm_eps));
    TRANSCRIBE_TRY(read_required_string_kv(ctx, "stt.frontend.type", k_tag, hp.frontend_type));
    TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, k_tag, "stt.frontend.sample_rate", hp.sample_rate));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.capability.lang_detect", k_tag, false, hp.cap_lang_detect));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.capability.translate", k_tag, false, hp.cap_translate));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.capability.timestamps", k_tag, false, hp.cap_timestamps));
    return check_hparams(hp);
}

transcribe_status build_moonshine_weights(ggml_context * ctx, const MoonshineHParams & hp, MoonshineWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::vector<ggml_type> & matrix = kit::matrix_types();
    const std::vector<ggml_type> kernel = {GGML_TYPE_F32, GGML_TYPE_F16};
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    const int64_t d = hp.enc_d_model;
    const int64_t fe = hp.enc_ffn_dim;
    const int64_t fd = hp.dec_ffn_dim;
    const int64_t V = hp.vocab_size;
    const auto & c = hp.conv_channels;
    const auto & k = hp.conv_kernel_sizes;

    kit::TensorLookup get{ctx, k_tag};

    get(w.conv0, "enc.conv.0.weight", kernel, {k[0], 1, c[0]});
    get(w.conv1, "enc.conv.1.weight", kernel, {k[1], c[0], c[1]});
    get(w.conv1_b, "enc.conv.1.bias", f32, {c[1]});
    get(w.conv2, "enc.conv.2.weight", kernel, {k[2], c[1], c[2]});
    get(w.conv2_b, "enc.conv.2.bias", f32, {c[2]});
    get(w.norm_w, "enc.conv.norm.weight", f32, {d});
    get(w.norm_b, "enc.conv.norm.bias", f32, {d});
    get(w.enc_final_norm, "enc.final_norm.weight", f32, {d});
    w.enc.assign(static_cast<size_t>(hp.enc_n_layers), MoonshineEncBlock{});
    for (int i = 0; i < hp.enc_n_layers && get.ok; ++i) {
        kit::find_encoder_block(get, i, d, d, fe, w.enc[static_cast<size_t>(i)]);
    }
    get(w.token_embd, "dec.token_embd.weight", matrix, {d, V});
    get(w.dec_final_norm, "dec.final_norm.weight", f32, {d});
    w.dec.assign(static_cast<size_t>(hp.dec_n_layers), MoonshineDecBlock{});
    for (int i = 0; i < hp.dec_n_layers && get.ok; ++i) {
        kit::find_decoder_block(get, i, d, fd, w.dec[static_cast<size_t>(i)]);
    }
    return get.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

bool prepare_stem(MoonshineModel & model, std::string & error) {
    const MoonshineWeights & w = model.w;
    const MoonshineHParams & hp = model.hp;
    blocks::FrameConvSpec specs[3];
    specs[0].kernel = w.conv0;
    specs[0].activation = blocks::FrameActivation::tanh;
    specs[1].kernel = w.conv1;
    specs[1].bias = w.conv1_b;
    specs[1].activation = blocks::FrameActivation::gelu_erf;
    specs[1].normalise_input = true;
    specs[1].norm_eps = hp.groupnorm_eps;
    specs[2].kernel = w.conv2;
    specs[2].bias = w.conv2_b;
    specs[2].activation = blocks::FrameActivation::gelu_erf;
    std::unique_ptr<blocks::FrameConv> made[3];
    for (size_t i = 0; i < 3; ++i) {
        specs[i].stride = hp.conv_strides[i];
        made[i] = blocks::FrameConv::make(specs[i], error);
        if (!made[i]) return false;
    }
    for (size_t i = 0; i < 3; ++i) model.stem[i] = std::move(made[i]);
    return true;
}

void apply_family_invariants(MoonshineModel & model) {
    model.caps.sample_rate = 16000;
    model.caps.max_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    model.caps.translate = false;
    model.caps.features = 0x08;
}

namespace {

transcribe_status load_into(MoonshineModel & m, Loader & loader, const transcribe_model_load_params * params) {
    apply_family_invariants(m);
    m.set_languages({});
    TRANSCRIBE_TRY(read_capability_kv(loader.gguf, m.caps));
    TRANSCRIBE_TRY(read_languages_kv(loader.gguf, m));
    if (const transcribe_status st = m.tok.load(loader.gguf)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: tokenizer could not be loaded from %s", k_tag, loader.path.c_str());
        return st;
    }
    TRANSCRIBE_TRY(read_moonshine_hparams(loader.gguf, m.hp));
    m.caps.max_audio_ms = static_cast<int64_t>(m.hp.max_position_embeddings) * 250;

    m.weights_ctx = loader.take_meta();
    if (!m.weights_ctx) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    TRANSCRIBE_TRY(build_moonshine_weights(m.weights_ctx, m.hp, m.w));
    TRANSCRIBE_TRY(audio_lm::place_weights(loader, params, k_tag, m.weights_ctx, m.plan, m.storage, m));
    // The encoder's matrices (used by its graph only, always through
    // blocks::matmul / blocks::linear) take the weight products; so do the
    // decoder's cross-attention keys and values, which multiply the whole
    // encoder output once per utterance. They take the f32 product on every
    // processor, Q8_0 ones too. Not the bf16 one where the processor
    // multiplies bfloat16: rounding both sides to 8-bit mantissas moved two
    // of twelve spoken sentences three words away from the float path's
    // transcripts. Not the int8 one: it quantises each frame's activations
    // with one scale, and its transcripts lost words against the float
    // path's (with byte dot products; without
    // them the encoder output strayed 11 % from the F32 model's, the first
    // feed-forward product most, every other one a share, where ggml's Q8_0
    // product strays 2 % and the float product 1 %). The attention's
    // output products stay on ggml's product over the file's Q8_0 blocks
    // (a tenth of the encoder's arithmetic): with them packed too, the
    // encoder is no less exact, but a spoken sentence of the speech test
    // lands on the other side of a close call between two words than the
    // float path and the F32 model do.
    std::vector<products::WeightToPack> mats;
    auto take = [&](std::initializer_list<const ggml_tensor *> ws) {
        for (const ggml_tensor * w : ws) mats.emplace_back(w, products::Kind::f32, products::Kind::f32);
    };
    for (const MoonshineEncBlock & b : m.w.enc) take({b.q, b.k, b.v, b.fc1, b.fc2});
    for (const MoonshineDecBlock & b : m.w.dec) take({b.cross_k, b.cross_v});
    TRANSCRIBE_TRY(products::pack_weights(m.plan, mats, k_tag, m.packed));
    if (!is_gpu_class(m.plan.primary_kind) && m.conv_switches.cpu_kernels) {
        std::string error;
        if (!prepare_stem(m, error)) {
            log_msg(TRANSCRIBE_LOG_WARN, "%s: the stem stays on ggml's operations: %s", k_tag, error.c_str());
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model) {
    return model_load::load_model<MoonshineModel>(loader, params, out_model, &arch, k_default_variant, load_into);
}

}  // namespace transcribe::moonshine
