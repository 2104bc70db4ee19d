// Loading a parakeet model: keys, front end, tensors, back ends, weight
// data, embedded diarizer, batch-norm folding, pointwise widening and the
// host decoder.
#include <memory>

#include "arch/parakeet/parakeet_model.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/model_release.h"
#include "arch/kit/try.h"
#include "blocks/conv.h"
#include "core/env.h"
#include "core/log.h"
#include "loader/model_load.h"
#include "gguf.h"
#include "loader/pack_weights.h"

namespace transcribe::parakeet {

extern const ArchOps arch;

const char * const k_default_variant = "tdt-0.6b-v2";

namespace {

constexpr transcribe_status kBad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

MelConfig recogniser_mel_config(const ParakeetHParams & hp) {
    MelConfig c = kit::mel_geometry(hp);
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = hp.f_min;
    c.f_max = hp.f_max;
    c.normalize = hp.normalize;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    c.ceil_frames = false;
    return c;
}

// Every token a head can emit (blank excluded) must have a vocabulary piece.
transcribe_status check_output_ids(const ParakeetModel & m) {
    const int64_t pieces = static_cast<int64_t>(m.tok.tokens.size());
    const int64_t outputs = m.hp.head_kind == HEAD_CTC ? m.hp.ctc_vocab : m.hp.predictor_vocab;
    if (outputs - 1 > pieces) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "parakeet: the head emits %lld token ids but the vocabulary has only %lld pieces",
                static_cast<long long>(outputs - 1), static_cast<long long>(pieces));
        return kBad;
    }
    return TRANSCRIBE_STATUS_OK;
}

// stt.parakeet.diarizer.embedded (BOOL) and .tensor_prefix (STRING).
transcribe_status read_diarizer_keys(const gguf_context * ctx, bool & embedded, std::string & prefix) {
    embedded = false;
    prefix = "sortformer.";
    if (read_bool_kv(ctx, "stt.parakeet.diarizer.embedded", embedded) == KV_WRONG_TYPE) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: optional KV \"%s\" has wrong type", "stt.parakeet.diarizer.embedded");
        return kBad;
    }
    if (read_string_kv(ctx, "stt.parakeet.diarizer.tensor_prefix", prefix) == KV_WRONG_TYPE) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: optional KV \"%s\" has wrong type",
                "stt.parakeet.diarizer.tensor_prefix");
        return kBad;
    }
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status load_into(ParakeetModel & m, Loader & loader, const transcribe_model_load_params * params) {
    // 2. Family values, then the common keys.
    apply_family_invariants(m);
    if (read_capability_kv(loader.gguf, m.caps) != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: stt.capability.* keys must be BOOL");
        return kBad;
    }
    if (read_languages_kv(loader.gguf, m) != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: language keys have wrong type");
        return kBad;
    }
    const transcribe_status tok_st = m.tok.load(loader.gguf);
    if (tok_st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: tokenizer could not be read (%s)", transcribe_status_string(tok_st));
        return tok_st;
    }

    // 3. Hyper-parameters.
    TRANSCRIBE_TRY(read_parakeet_hparams(loader.gguf, m.hp));
    const ParakeetHParams & hp = m.hp;
    if (hp.has_vad_head) m.caps.features |= 0x04;
    if ((hp.att_context_style == ATT_CHUNKED_LIMITED && hp.att_context_left >= 0 && hp.att_context_right >= 0) ||
        (hp.att_context_style == ATT_CHUNKED_LIMITED_WITH_RC && !hp.att_chunk_left_choices.empty() &&
         !hp.att_chunk_chunk_choices.empty() && !hp.att_chunk_right_choices.empty())) {
        m.caps.streaming = true;
    }

    // 4. Front end.
    const MelConfig mc = recogniser_mel_config(hp);
    TRANSCRIBE_TRY(model_load::check_mel_config(mc, "parakeet"));
    m.mel.emplace(mc);

    // 5, 6. Tensors.
    TRANSCRIBE_TRY(model_load::take_meta(loader, "parakeet", m.meta));
    TRANSCRIBE_TRY(build_parakeet_weights(m.meta, m.hp, m.w));
    TRANSCRIBE_TRY(check_output_ids(m));

    // 7. Back ends.
    TRANSCRIBE_TRY(model_load::init_backends(params, "parakeet", m.plan, m));
    m.choices = encoder_choices(m);

    // 8. Weight data.
    TRANSCRIBE_TRY(load_common::load_weights(loader.path.c_str(), loader.gguf, m.meta, m.plan, params, "parakeet",
                                             m.storage));

    // 9. Embedded diarizer.
    bool embedded = false;
    std::string prefix;
    TRANSCRIBE_TRY(read_diarizer_keys(loader.gguf, embedded, prefix));
    if (embedded) {
        m.diarizer = std::make_unique<sortformer::SortformerEmbedded>();
        TRANSCRIBE_TRY(sortformer::init_embedded_diarizer(loader.gguf, m.meta, prefix.c_str(), *m.diarizer));
        TRANSCRIBE_TRY(model_load::check_mel_config(sortformer::diarizer_mel_config(m.diarizer->hp), "sortformer"));
    }

    // 10.
    gguf_free(loader.gguf);
    loader.gguf = nullptr;

    // 11, 12, 13.
    if (hp.conv_norm_type == CONV_NORM_BATCH) TRANSCRIBE_TRY(fuse_batch_norm(m));
    TRANSCRIBE_TRY(promote_conv_pw_to_f32_on_cpu(m));
    TRANSCRIBE_TRY(build_host_decoder_weights(m.hp, m.w, m.decoder));
    TRANSCRIBE_TRY(pack_encoder_products(m));

    // 14.
    if (m.diarizer) {
        TRANSCRIBE_TRY(sortformer::fuse_embedded_diar_bn(*m.diarizer, m.plan, m.diar_bn_ctx, m.diar_bn_buffer));
        m.diar_mel.emplace(sortformer::diarizer_mel_config(m.diarizer->hp));
        m.caps.features |= TRANSCRIBE_FEATURE_DIARIZATION;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

ParakeetModel::~ParakeetModel() {
    packed.reset();
    kit::free_tensors(bn_ctx, bn_buffer);
    kit::free_tensors(pw_ctx, pw_buffer);
    kit::free_tensors(diar_bn_ctx, diar_bn_buffer);
    kit::release_model(*this, meta);
    diar_mel.reset();
    diarizer.reset();
    decoder.predictor.release();
    decoder.joint.release();
    mel.reset();
}

void apply_family_invariants(ParakeetModel & m) {
    m.caps.struct_size = sizeof(transcribe_capabilities);
    m.caps.sample_rate = 16000;
    m.caps.translate = false;
    m.caps.max_timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    m.caps.features |= 0x08;
}

transcribe_status fuse_batch_norm(ParakeetModel & m) {
    if (m.w.blocks.empty()) return TRANSCRIBE_STATUS_OK;
    if (m.plan.backends.empty()) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    const transcribe_status st =
        sortformer::fuse_conformer_bn_core(m.w.blocks, m.hp.d_model, m.plan, m.bn_ctx, m.bn_buffer);
    if (st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet: batch-norm folding failed (%s)", transcribe_status_string(st));
        return st == TRANSCRIBE_STATUS_GGUF_LOAD_ERROR ? st : TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    return st;
}

transcribe_status promote_conv_pw_to_f32_on_cpu(ParakeetModel & m) {
    // Widening serves the F32 1-D convolution path of the pointwise
    // convolutions. When they run as matrix products (the CPU's default) the
    // stored F16 weights are used as they are: an F32 twin would add half a
    // model's pointwise weights again to the resident memory for no gain.
    if (m.choices.conv.pointwise_matmul) return TRANSCRIBE_STATUS_OK;
    std::vector<load_common::ConvPwF32Slot> slots;
    for (ParakeetBlock & b : m.w.blocks) {
        if (b.pw1_w && b.pw1_w->type == GGML_TYPE_F16) slots.push_back({&b.pw1_w, b.pw1_w});
        if (b.pw2_w && b.pw2_w->type == GGML_TYPE_F16) slots.push_back({&b.pw2_w, b.pw2_w});
    }
    return load_common::promote_conv_pw_f16_to_f32_on_cpu(m.plan, slots, "parakeet", &m.pw_ctx, &m.pw_buffer);
}

transcribe_status pack_encoder_products(ParakeetModel & m) {
    const bool pw_products = m.choices.conv.pointwise_matmul;
    std::vector<products::WeightToPack> weights = {m.w.pre_encode.sub_out_w};
    // The subsampler's pointwise kernels are products only on the CPU nodes'
    // path (the plain graph convolves them); they keep float activations,
    // so their F16 form takes the bf16 product.
    if (m.choices.conv.channel_last) weights.insert(weights.end(), {m.w.pre_encode.conv3_w, m.w.pre_encode.conv6_w});
    for (const ParakeetBlock & b : m.w.blocks) {
        weights.insert(weights.end(), {b.ff1_linear1_w, b.ff1_linear2_w, b.q_w, b.k_w, b.v_w, b.out_w, b.pos_w,
                                       b.ff2_linear1_w, b.ff2_linear2_w});
        // The pointwise kernels stay F16 in a file whose matrices are Q8_0;
        // such a model was chosen for 8-bit products, so they take the int8
        // one too (it is about three times the speed of bf16 here).
        const products::Kind pw_kind =
            b.ff1_linear1_w && b.ff1_linear1_w->type == GGML_TYPE_Q8_0 ? products::Kind::int8 : products::Kind::bf16;
        if (pw_products) weights.insert(weights.end(), {{b.pw1_w, pw_kind}, {b.pw2_w, pw_kind}});
    }
    return products::pack_weights(m.plan, weights, "parakeet", m.packed);
}

EncoderChoices encoder_choices(const transcribe_model & m) {
    EncoderChoices c;
    c.conv = conformer::backend_conv_policy(m.backend_name.c_str(), m.conv_switches);
    bool unused = true;
    flash::apply_env_overrides(c.flash, unused);
    return c;
}

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out) {
    return model_load::load_model<ParakeetModel>(loader, params, out, &arch, k_default_variant, load_into);
}

}  // namespace transcribe::parakeet
