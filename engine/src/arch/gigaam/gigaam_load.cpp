// Loading a gigaam GGUF file: capability, language and tokenizer keys, the
// family's keys and their checks, the tensor table of the chosen head, back
// ends and weight data, the host copies of the head and the front end.
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "arch/gigaam/gigaam.h"
#include "arch/kit/frame_keys.h"
#include "arch/kit/header_keys.h"
#include "arch/kit/keys.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/new_session.h"
#include "arch/kit/tensor_types.h"
#include "arch/kit/try.h"
#include "audio_lm/model.h"
#include "core/log.h"
#include "loader/pack_weights.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"
#include "loader/tagged_keys.h"

namespace transcribe::gigaam {

namespace {

// Takes a GGUF file to a ready GigaamModel, each step relying on the ones before it. load_model is
// handed load_into, which fills the hyperparameters, refuses unusable geometry and then passes
// build_gigaam_weights on as the callback that binds tensors to slots. The host decoder weights,
// the mel front end and the packed products come last because they read those bound tensors. A
// failing step returns its status at once, so no later step runs on half-checked values.
constexpr transcribe_status kBad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

using transcribe::tagged_keys::fail;

// Readers for required keys with the family name fixed as a template argument, so a call gives
// only the context, the key and the destination.
constexpr auto u32 = kit::required_u32<k_name>;
constexpr auto f32 = kit::required_f32<k_name>;
constexpr auto str = kit::required_str<k_name>;

// The element types a tensor may be stored in. k_f32 goes with norms, biases and the front-end
// tables, k_f32_f16 with convolution kernels, and k_matrix with linear layers, the embedding and
// the LSTM matrices.
const std::vector<ggml_type> & k_f32 = kit::f32_types();
const std::vector<ggml_type> & k_f32_f16 = kit::kernel_types();
const std::vector<ggml_type> & k_matrix = kit::matrix_types();

// Looks one tensor up; the name is formatted into a per-thread buffer.
bool bind(ggml_context * ctx, const std::vector<ggml_type> & types, std::vector<int64_t> ne, ggml_tensor *& slot,
          const char * fmt, int index = -1) {
    // Names without a %d come through here too: snprintf ignores the surplus index argument. A
    // name longer than 127 characters would be cut and then looked up in its cut form.
    thread_local char name[128];
    std::snprintf(name, sizeof name, fmt, index);
    // The slot takes the result even when it is null, so a failed lookup does not leave an earlier
    // pointer in place.
    slot = weights::find_tensor(ctx, name, types, ne, k_name);
    return slot != nullptr;
}

// Shapes are in ggml order, fastest dimension first: a linear weight is {inputs, outputs} and a
// kernel {length, input channels, output channels}. With D = 768 the first pointwise kernel is {1,
// 768, 1536} and the second {1, 768, 768}, so the channels must be halved between them. The
// depthwise kernel has one input channel per output. The chain stops at the first tensor that
// fails and leaves the later slots untouched.
bool bind_block(ggml_context * ctx, const GigaamHParams & hp, int i, GigaamBlock & b) {
    const int64_t D = hp.d_model, F = hp.d_ff, K = hp.conv_kernel;
    return bind(ctx, k_f32, {D}, b.norm_ff1_w, "enc.blocks.%d.norm_ff1.weight", i) &&
           bind(ctx, k_f32, {D}, b.norm_ff1_b, "enc.blocks.%d.norm_ff1.bias", i) &&
           bind(ctx, k_matrix, {D, F}, b.ff1_w1, "enc.blocks.%d.ff1.linear1.weight", i) &&
           bind(ctx, k_f32, {F}, b.ff1_b1, "enc.blocks.%d.ff1.linear1.bias", i) &&
           bind(ctx, k_matrix, {F, D}, b.ff1_w2, "enc.blocks.%d.ff1.linear2.weight", i) &&
           bind(ctx, k_f32, {D}, b.ff1_b2, "enc.blocks.%d.ff1.linear2.bias", i) &&
           bind(ctx, k_f32, {D}, b.norm_conv_w, "enc.blocks.%d.norm_conv.weight", i) &&
           bind(ctx, k_f32, {D}, b.norm_conv_b, "enc.blocks.%d.norm_conv.bias", i) &&
           bind(ctx, k_f32_f16, {1, D, 2 * D}, b.pw1_w, "enc.blocks.%d.conv.pointwise1.weight", i) &&
           bind(ctx, k_f32, {2 * D}, b.pw1_b, "enc.blocks.%d.conv.pointwise1.bias", i) &&
           bind(ctx, k_f32_f16, {K, 1, D}, b.dw_w, "enc.blocks.%d.conv.depthwise.weight", i) &&
           bind(ctx, k_f32, {D}, b.dw_b, "enc.blocks.%d.conv.depthwise.bias", i) &&
           bind(ctx, k_f32, {D}, b.conv_ln_w, "enc.blocks.%d.conv.ln.weight", i) &&
           bind(ctx, k_f32, {D}, b.conv_ln_b, "enc.blocks.%d.conv.ln.bias", i) &&
           bind(ctx, k_f32_f16, {1, D, D}, b.pw2_w, "enc.blocks.%d.conv.pointwise2.weight", i) &&
           bind(ctx, k_f32, {D}, b.pw2_b, "enc.blocks.%d.conv.pointwise2.bias", i) &&
           bind(ctx, k_f32, {D}, b.norm_attn_w, "enc.blocks.%d.norm_attn.weight", i) &&
           bind(ctx, k_f32, {D}, b.norm_attn_b, "enc.blocks.%d.norm_attn.bias", i) &&
           bind(ctx, k_matrix, {D, D}, b.q_w, "enc.blocks.%d.attn.linear_q.weight", i) &&
           bind(ctx, k_f32, {D}, b.q_b, "enc.blocks.%d.attn.linear_q.bias", i) &&
           bind(ctx, k_matrix, {D, D}, b.k_w, "enc.blocks.%d.attn.linear_k.weight", i) &&
           bind(ctx, k_f32, {D}, b.k_b, "enc.blocks.%d.attn.linear_k.bias", i) &&
           bind(ctx, k_matrix, {D, D}, b.v_w, "enc.blocks.%d.attn.linear_v.weight", i) &&
           bind(ctx, k_f32, {D}, b.v_b, "enc.blocks.%d.attn.linear_v.bias", i) &&
           bind(ctx, k_matrix, {D, D}, b.out_w, "enc.blocks.%d.attn.linear_out.weight", i) &&
           bind(ctx, k_f32, {D}, b.out_b, "enc.blocks.%d.attn.linear_out.bias", i) &&
           bind(ctx, k_f32, {D}, b.norm_ff2_w, "enc.blocks.%d.norm_ff2.weight", i) &&
           bind(ctx, k_f32, {D}, b.norm_ff2_b, "enc.blocks.%d.norm_ff2.bias", i) &&
           bind(ctx, k_matrix, {D, F}, b.ff2_w1, "enc.blocks.%d.ff2.linear1.weight", i) &&
           bind(ctx, k_f32, {F}, b.ff2_b1, "enc.blocks.%d.ff2.linear1.bias", i) &&
           bind(ctx, k_matrix, {F, D}, b.ff2_w2, "enc.blocks.%d.ff2.linear2.weight", i) &&
           bind(ctx, k_f32, {D}, b.ff2_b2, "enc.blocks.%d.ff2.linear2.bias", i) &&
           bind(ctx, k_f32, {D}, b.norm_out_w, "enc.blocks.%d.norm_out.weight", i) &&
           bind(ctx, k_f32, {D}, b.norm_out_b, "enc.blocks.%d.norm_out.bias", i);
}

// Geometry the graph and the front end cannot work with. A file that fails
// one of these would otherwise stop the process inside ggml or write past a
// front-end buffer, so it is refused at load.
transcribe_status check_geometry(const GigaamHParams & hp) {
    // The front end produces num_mels rows while the first convolution is bound with feat_in input
    // channels, so the two must agree.
    if (hp.feat_in != hp.num_mels) {
        return fail("gigaam: encoder.feat_in (%d) != frontend.num_mels (%d)", hp.feat_in, hp.num_mels);
    }
    // Only an odd kernel can be padded equally on both sides without changing the length: 5 taps
    // take 2 + 2, whereas 4 taps would need 3 in all.
    if (hp.conv_kernel % 2 == 0 || hp.subs_kernel_size % 2 == 0) {
        return fail("gigaam: conv_kernel (%d) and subs_kernel_size (%d) must be odd", hp.conv_kernel,
                    hp.subs_kernel_size);
    }
    // The front end writes win_length samples into a transform input of n_fft and leaves the rest
    // zero, so the window must fit. An n_fft of 0 would make mixed_radix_fft call itself without
    // end, since half of 0 is 0 and it stops only at 1 or at an odd length.
    if (hp.n_fft < 1 || hp.win_length < 1 || hp.win_length > hp.n_fft) {
        return fail("gigaam: frontend needs 1 <= win_length <= n_fft (win_length=%d, n_fft=%d)", hp.win_length,
                    hp.n_fft);
    }
    TRANSCRIBE_TRY(kit::check_hop_within_window("gigaam", hp.hop_length, hp.win_length));
    // The layer count is read for the RNNT head alone, so a CTC file must not be judged by it.
    if (hp.head_kind == HEAD_RNNT && hp.pred_n_layers < 1) {
        return fail("gigaam: predictor.n_layers must be at least 1 (got %d)", hp.pred_n_layers);
    }
    return TRANSCRIBE_STATUS_OK;
}

// Family-specific part of loading, called back by load_model. The capabilities of the family are
// set first, before any key of the file is read.
transcribe_status load_into(GigaamModel & m, Loader & loader, const transcribe_model_load_params * params) {
    // 4, 5.
    apply_family_invariants(m);
    TRANSCRIBE_TRY(kit::read_model_header(loader, m));
    // 6, 7.
    TRANSCRIBE_TRY(read_gigaam_hparams(loader.gguf, m.hp));
    // Comes before the weights, so a file with bad geometry is refused before its tensors are
    // bound with shapes derived from these numbers.
    TRANSCRIBE_TRY(check_geometry(m.hp));
    // Written after the header has been read, so this value stands whatever that step stored. Long
    // audio is split into windows by run.
    m.caps.max_audio_ms = 0;
    // 8 to 11.
    TRANSCRIBE_TRY(audio_lm::take_weights(loader, params, k_name, m, m.weights_ctx, build_gigaam_weights));
    // 12, 13.
    TRANSCRIBE_TRY(build_host_decoder_weights(m.w, m.hp, m.host));
    // Copies the window and filter bank out of the bound tensors, so the weight data must already
    // be loaded. init keeps zeros when the element counts differ, but the shapes bound in
    // build_gigaam_weights are the same ones it computes.
    m.mel.init(m.hp, m.w);
    TRANSCRIBE_TRY(pack_encoder_products(m));
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Drops what a session holds between runs. last_out points at a tensor of the last encoder graph
// and must not outlive it.
void GigaamSession::on_scratch_released() {
    last_out = nullptr;
    for (std::vector<float> * v : {&mel, &slice, &enc_out}) {
        // Swapping with an empty vector gives the memory back, which clear() would not do. Smaller
        // buffers stay for the next run to reuse.
        if (v->capacity() * sizeof(float) > k_scratch_keep_bytes) std::vector<float>().swap(*v);
    }
}

// Capabilities that do not depend on the file. The feature bits are or-ed in, so bits set earlier
// survive. run uses the sample rate to turn sample counts into milliseconds, 32000 samples being
// 2000 ms.
void apply_family_invariants(GigaamModel & m) {
    m.caps.struct_size = sizeof(transcribe_capabilities);
    m.caps.sample_rate = 16000;
    m.caps.translate = false;
    m.caps.max_timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    m.caps.features |= 0x04 | 0x08;
}

// Fills hp key by key and returns at the first missing or unsupported one, so after a failure hp
// may be partly filled and must not be used.
transcribe_status read_gigaam_hparams(const gguf_context * ctx, GigaamHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::string head;
    TRANSCRIBE_TRY(str(ctx, "stt.gigaam.head_kind", head));
    // The head is settled first because it decides which of the two key groups below is required.
    if (head == "rnnt") {
        hp.head_kind = HEAD_RNNT;
    } else if (head == "ctc") {
        hp.head_kind = HEAD_CTC;
    } else {
        return fail("gigaam: unsupported stt.gigaam.head_kind=%s", head.c_str());
    }
    TRANSCRIBE_TRY(kit::read_conformer_sizes(ctx, k_name, "stt.gigaam.encoder.", hp, u32));
    TRANSCRIBE_TRY(u32(ctx, "stt.gigaam.encoder.subs_kernel_size", hp.subs_kernel_size));
    TRANSCRIBE_TRY(u32(ctx, "stt.gigaam.encoder.pos_emb_max_len", hp.pos_emb_max_len));
    TRANSCRIBE_TRY(u32(ctx, "stt.gigaam.encoder.feat_in", hp.feat_in));
    TRANSCRIBE_TRY(str(ctx, "stt.gigaam.encoder.self_attention_model", hp.self_attention_model));
    TRANSCRIBE_TRY(str(ctx, "stt.gigaam.encoder.conv_norm_type", hp.conv_norm_type));
    // n_heads is tested before the remainder is taken, which keeps a zero from becoming a division
    // by zero. A d_model of 768 splits into 16 heads of 48, while 10 heads would leave 8 over and
    // are refused.
    if (hp.n_heads < 1 || hp.d_model % hp.n_heads != 0) {
        return fail("gigaam: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", hp.d_model, hp.n_heads);
    }
    if (hp.self_attention_model != "rotary") {
        return fail("gigaam: unsupported self_attention_model=%s (expected rotary)", hp.self_attention_model.c_str());
    }
    // bind_block asks for one weight and one bias under conv.ln, which is what a layer norm needs;
    // another kind of norm has no slots here.
    if (hp.conv_norm_type != "layer_norm") {
        return fail("gigaam: unsupported conv_norm_type=%s (expected layer_norm)", hp.conv_norm_type.c_str());
    }
    if (hp.head_kind == HEAD_CTC) {
        TRANSCRIBE_TRY(u32(ctx, "stt.gigaam.head.feat_in", hp.head_feat_in));
        TRANSCRIBE_TRY(u32(ctx, "stt.gigaam.head.num_classes", hp.head_num_classes));
        // The CTC kernel is bound as {1, d_model, num_classes} and applied to encoder frames, so
        // its input width has to be the encoder's.
        if (hp.head_feat_in != hp.d_model) {
            return fail("gigaam: ctc head.feat_in (%d) != encoder.d_model (%d)", hp.head_feat_in, hp.d_model);
        }
    } else {
        TRANSCRIBE_TRY(u32(ctx, "stt.gigaam.predictor.hidden", hp.pred_hidden));
        TRANSCRIBE_TRY(kit::read_layer_count(ctx, k_name, "stt.gigaam.predictor.n_layers", hp.pred_n_layers, u32));
        TRANSCRIBE_TRY(u32(ctx, "stt.gigaam.predictor.vocab", hp.pred_vocab));
        TRANSCRIBE_TRY(u32(ctx, "stt.gigaam.joint.hidden", hp.joint_hidden));
        TRANSCRIBE_TRY(u32(ctx, "stt.gigaam.joint.num_classes", hp.joint_num_classes));
        TRANSCRIBE_TRY(str(ctx, "stt.gigaam.joint.activation", hp.joint_activation));
        // Token ids index both the rows of the prediction embedding and the joint outputs, so the
        // two tables must cover the same range.
        if (hp.pred_vocab != hp.joint_num_classes) {
            return fail("gigaam: pred_vocab (%d) != joint_n_classes (%d)", hp.pred_vocab, hp.joint_num_classes);
        }
    }
    TRANSCRIBE_TRY(str(ctx, "stt.frontend.type", hp.frontend_type));
    TRANSCRIBE_TRY(kit::read_frame_keys(ctx, hp, u32, str, f32));
    TRANSCRIBE_TRY(f32(ctx, "stt.frontend.f_min", hp.f_min));
    TRANSCRIBE_TRY(f32(ctx, "stt.frontend.f_max", hp.f_max));
    // May be absent and then counts as false. That agrees with the front end, whose first frame
    // starts at sample 0 without padding.
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.frontend.center", k_name, false, hp.center));
    TRANSCRIBE_TRY(str(ctx, "stt.frontend.mel_norm", hp.mel_norm));
    TRANSCRIBE_TRY(f32(ctx, "stt.frontend.log_clamp_min", hp.log_clamp_min));
    TRANSCRIBE_TRY(f32(ctx, "stt.frontend.log_clamp_max", hp.log_clamp_max));
    return TRANSCRIBE_STATUS_OK;
}

// Points the slots of w at tensors owned by ctx, matching name, element type and shape against hp.
// On failure w may be partly bound.
transcribe_status build_gigaam_weights(ggml_context * ctx, const GigaamHParams & hp, GigaamWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t D = hp.d_model, S = hp.subs_kernel_size, C = hp.feat_in;
    // The filter bank has the bins as its fastest dimension, the layout filter_bank_product reads
    // as filters[m * B + k]. With n_fft = 320 and 64 bands it is {161, 64}.
    if (!bind(ctx, k_f32, {hp.n_fft / 2 + 1, hp.num_mels}, w.mel_filterbank, "frontend.mel_filterbank") ||
        !bind(ctx, k_f32, {hp.win_length}, w.window, "frontend.window") ||
        !bind(ctx, k_f32_f16, {S, C, D}, w.pre_conv0_w, "enc.pre_encode.conv.0.weight") ||
        !bind(ctx, k_f32, {D}, w.pre_conv0_b, "enc.pre_encode.conv.0.bias") ||
        !bind(ctx, k_f32_f16, {S, D, D}, w.pre_conv2_w, "enc.pre_encode.conv.2.weight") ||
        !bind(ctx, k_f32, {D}, w.pre_conv2_b, "enc.pre_encode.conv.2.bias")) {
        return kBad;
    }
    // Sized in full before binding, because bind_block keeps writing through a reference into this
    // vector and growth would invalidate it.
    w.blocks.assign(static_cast<size_t>(hp.n_layers), GigaamBlock{});
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        if (!bind_block(ctx, hp, i, w.blocks[static_cast<size_t>(i)])) return kBad;
    }
    if (hp.head_kind == HEAD_CTC) {
        const int64_t Vc = hp.head_num_classes;
        if (!bind(ctx, k_f32_f16, {1, D, Vc}, w.ctc_w, "head.ctc.weight") ||
            !bind(ctx, k_f32, {Vc}, w.ctc_b, "head.ctc.bias")) {
            return kBad;
        }
        // The predictor and joint slots stay unbound for a CTC model; code that reads them must
        // check head_kind first.
        return TRANSCRIBE_STATUS_OK;
    }
    const int64_t H = hp.pred_hidden, P = hp.pred_vocab, J = hp.joint_hidden, V = hp.joint_num_classes;
    if (!bind(ctx, k_matrix, {H, P}, w.predictor.embed, "pred.embed.weight")) return kBad;
    w.predictor.lstm.assign(static_cast<size_t>(hp.pred_n_layers), GigaamPredictor::LstmLayer{});
    for (int32_t l = 0; l < hp.pred_n_layers; ++l) {
        // The four gates of an LSTM layer are stacked in one matrix, hence 4 * H outputs: H = 320
        // gives 1280. Each layer takes H inputs, since the embedding and the layer below both
        // deliver width H.
        GigaamPredictor::LstmLayer & layer = w.predictor.lstm[static_cast<size_t>(l)];
        if (!bind(ctx, k_matrix, {H, 4 * H}, layer.wx, "pred.lstm.%d.Wx", l) ||
            !bind(ctx, k_matrix, {H, 4 * H}, layer.wh, "pred.lstm.%d.Wh", l) ||
            !bind(ctx, k_f32, {4 * H}, layer.bias, "pred.lstm.%d.bias", l)) {
            return kBad;
        }
    }
    // Encoder width D and predictor width H are both projected to J so that they can be combined
    // before the output layer maps J to V classes.
    if (!bind(ctx, k_matrix, {D, J}, w.joint_enc_w, "joint.enc.weight") ||
        !bind(ctx, k_f32, {J}, w.joint_enc_b, "joint.enc.bias") ||
        !bind(ctx, k_matrix, {H, J}, w.joint_pred_w, "joint.pred.weight") ||
        !bind(ctx, k_f32, {J}, w.joint_pred_b, "joint.pred.bias") ||
        !bind(ctx, k_matrix, {J, V}, w.joint_out_w, "joint.out.weight") ||
        !bind(ctx, k_f32, {V}, w.joint_out_b, "joint.out.bias")) {
        return kBad;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Lists each block's matrices for packing, eight per block and ten when the pointwise kernels
// count as products, so 16 blocks give 128 or 160. The head's weights are left out because the
// decoders work from m.host.
transcribe_status pack_encoder_products(GigaamModel & m) {
    // The pointwise kernels are products only where the graphs take them as
    // matrices; a single run on a back end that convolves them reads them as
    // they are stored.
    const bool pw_products = conformer::detect_direct_pw(m.backend_name.c_str(), m.conv_switches.pointwise_matmul);
    std::vector<products::WeightToPack> weights;
    for (const GigaamBlock & b : m.w.blocks) {
        weights.insert(weights.end(), {b.ff1_w1, b.ff1_w2, b.q_w, b.k_w, b.v_w, b.out_w, b.ff2_w1, b.ff2_w2});
        // A file whose matrices are Q8_0 keeps its pointwise kernels F16; it
        // was chosen for 8-bit products, so they take the int8 one too.
        const products::Kind pw_kind = b.ff1_w1->type == GGML_TYPE_Q8_0 ? products::Kind::int8 : products::Kind::bf16;
        if (pw_products) weights.insert(weights.end(), {{b.pw1_w, pw_kind}, {b.pw2_w, pw_kind}});
    }
    return products::pack_weights(m.plan, weights, k_name, m.packed);
}

// Entry point for loading: the shared loader does the common work and calls load_into for the
// rest.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out) {
    return model_load::load_model<GigaamModel>(loader, params, out, &arch, k_default_variant, load_into);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    return kit::new_session<GigaamSession>(model, arch, params, out);
}

}  // namespace transcribe::gigaam
