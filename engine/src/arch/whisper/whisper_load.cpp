// A whisper model from a GGUF file: keys, vocabulary, front end, the tensor
// catalogue, weight placement and languages; and the family's sessions.
#include <cstdio>
#include <memory>
#include <tuple>

#include "arch/whisper/whisper.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/tensor_types.h"
#include "core/env.h"
#include "core/log.h"
#include "loader/pack_weights.h"
#include "loader/loader.h"
#include "loader/model_load.h"
#include "runtime/session_compute.h"

namespace transcribe::whisper {

namespace {

constexpr const char * k_tag = "whisper";

using stage_clock::now_us;

}  // namespace

transcribe_status install_mel_from_buffers(const WhisperHParams & hp, std::vector<float> && filterbank,
                                           std::vector<float> && window, std::unique_ptr<MelFrontend> & out) {
    MelConfig mc;
    mc.pad_mode = "reflect";
    mc.window = "hann_symmetric";
    mc.normalize = "per_feature";
    const auto & f = hp.frontend;
    mc.sample_rate = f.sample_rate;
    mc.num_mels = f.num_mels;
    mc.n_fft = f.n_fft;
    mc.win_length = f.win_length;
    mc.hop_length = f.hop_length;
    mc.pre_emphasis = f.pre_emphasis;
    mc.f_min = f.f_min;
    mc.f_max = f.f_max;
    mc.pad_mode = f.pad_mode;
    mc.window = f.window;
    if (f.normalize == "whisper_logmel" || f.normalize == "per_utterance") {
        mc.normalize = "per_utterance";
    } else {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper: unsupported fe_normalize='%s'", f.normalize.c_str());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    mc.mel_filterbank = std::move(filterbank);
    mc.window_weights = std::move(window);
    out.reset();
    out = std::make_unique<MelFrontend>(mc);
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status build_whisper_weights(ggml_context * ctx, const WhisperHParams & hp, WhisperWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::vector<ggml_type> & matrix = kit::matrix_types();
    const std::vector<ggml_type> kernel = {GGML_TYPE_F32, GGML_TYPE_F16};
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    const int64_t M = hp.encoder.num_mel_bins;
    const int64_t N = hp.frontend.n_fft;
    const int64_t de = hp.encoder.d_model;
    const int64_t fe = hp.encoder.ffn_dim;
    const int64_t dd = hp.decoder.d_model;
    const int64_t fd = hp.decoder.ffn_dim;

    kit::TensorLookup get{ctx, k_tag};
    char buf[128];
    auto fmt = [&](const char * pattern, int i) -> const char * {
        std::snprintf(buf, sizeof buf, pattern, i);
        return buf;
    };

    get(w.mel_filterbank, "frontend.mel_filterbank", f32, {N / 2 + 1, M});
    get(w.window, "frontend.window", f32, {N});
    get(w.conv0_w, "enc.conv.0.weight", kernel, {3, M, de});
    get(w.conv0_b, "enc.conv.0.bias", f32, {de});
    get(w.conv1_w, "enc.conv.1.weight", kernel, {3, de, de});
    get(w.conv1_b, "enc.conv.1.bias", f32, {de});
    get(w.enc_pos_emb, "enc.pos_emb.weight", f32, {de, hp.encoder.max_source_positions});
    get(w.enc_final_norm_w, "enc.final_norm.weight", f32, {de});
    get(w.enc_final_norm_b, "enc.final_norm.bias", f32, {de});
    if (!get.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    w.enc.assign(static_cast<size_t>(hp.encoder.n_layers), WhisperEncBlock{});
    for (int i = 0; i < hp.encoder.n_layers && get.ok; ++i) {
        WhisperEncBlock & b = w.enc[static_cast<size_t>(i)];
        get(b.norm_attn_w, fmt("enc.blocks.%d.norm_attn.weight", i), f32, {de});
        get(b.norm_attn_b, fmt("enc.blocks.%d.norm_attn.bias", i), f32, {de});
        get(b.q_w, fmt("enc.blocks.%d.attn.q.weight", i), matrix, {de, de});
        get(b.q_b, fmt("enc.blocks.%d.attn.q.bias", i), f32, {de});
        get(b.k_w, fmt("enc.blocks.%d.attn.k.weight", i), matrix, {de, de});
        get(b.v_w, fmt("enc.blocks.%d.attn.v.weight", i), matrix, {de, de});
        get(b.v_b, fmt("enc.blocks.%d.attn.v.bias", i), f32, {de});
        get(b.out_w, fmt("enc.blocks.%d.attn.out.weight", i), matrix, {de, de});
        get(b.out_b, fmt("enc.blocks.%d.attn.out.bias", i), f32, {de});
        get(b.norm_ffn_w, fmt("enc.blocks.%d.norm_ffn.weight", i), f32, {de});
        get(b.norm_ffn_b, fmt("enc.blocks.%d.norm_ffn.bias", i), f32, {de});
        get(b.fc1_w, fmt("enc.blocks.%d.ffn.fc1.weight", i), matrix, {de, fe});
        get(b.fc1_b, fmt("enc.blocks.%d.ffn.fc1.bias", i), f32, {fe});
        get(b.fc2_w, fmt("enc.blocks.%d.ffn.fc2.weight", i), matrix, {fe, de});
        get(b.fc2_b, fmt("enc.blocks.%d.ffn.fc2.bias", i), f32, {de});
    }
    get(w.token_embd, "dec.token_embd.weight", matrix, {dd, hp.decoder.vocab_size});
    get(w.dec_pos_emb, "dec.pos_emb.weight", f32, {dd, hp.decoder.max_target_positions});
    get(w.dec_final_norm_w, "dec.final_norm.weight", f32, {dd});
    get(w.dec_final_norm_b, "dec.final_norm.bias", f32, {dd});
    if (!get.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    w.dec.assign(static_cast<size_t>(hp.decoder.n_layers), WhisperDecBlock{});
    for (int i = 0; i < hp.decoder.n_layers && get.ok; ++i) {
        WhisperDecBlock & b = w.dec[static_cast<size_t>(i)];
        get(b.norm_self_w, fmt("dec.blocks.%d.norm_self.weight", i), f32, {dd});
        get(b.norm_self_b, fmt("dec.blocks.%d.norm_self.bias", i), f32, {dd});
        get(b.self_q_w, fmt("dec.blocks.%d.self_attn.q.weight", i), matrix, {dd, dd});
        get(b.self_q_b, fmt("dec.blocks.%d.self_attn.q.bias", i), f32, {dd});
        get(b.self_k_w, fmt("dec.blocks.%d.self_attn.k.weight", i), matrix, {dd, dd});
        get(b.self_v_w, fmt("dec.blocks.%d.self_attn.v.weight", i), matrix, {dd, dd});
        get(b.self_v_b, fmt("dec.blocks.%d.self_attn.v.bias", i), f32, {dd});
        get(b.self_out_w, fmt("dec.blocks.%d.self_attn.out.weight", i), matrix, {dd, dd});
        get(b.self_out_b, fmt("dec.blocks.%d.self_attn.out.bias", i), f32, {dd});
        get(b.norm_cross_w, fmt("dec.blocks.%d.norm_cross.weight", i), f32, {dd});
        get(b.norm_cross_b, fmt("dec.blocks.%d.norm_cross.bias", i), f32, {dd});
        get(b.cross_q_w, fmt("dec.blocks.%d.cross_attn.q.weight", i), matrix, {dd, dd});
        get(b.cross_q_b, fmt("dec.blocks.%d.cross_attn.q.bias", i), f32, {dd});
        get(b.cross_k_w, fmt("dec.blocks.%d.cross_attn.k.weight", i), matrix, {dd, dd});
        get(b.cross_v_w, fmt("dec.blocks.%d.cross_attn.v.weight", i), matrix, {dd, dd});
        get(b.cross_v_b, fmt("dec.blocks.%d.cross_attn.v.bias", i), f32, {dd});
        get(b.cross_out_w, fmt("dec.blocks.%d.cross_attn.out.weight", i), matrix, {dd, dd});
        get(b.cross_out_b, fmt("dec.blocks.%d.cross_attn.out.bias", i), f32, {dd});
        get(b.norm_ffn_w, fmt("dec.blocks.%d.norm_ffn.weight", i), f32, {dd});
        get(b.norm_ffn_b, fmt("dec.blocks.%d.norm_ffn.bias", i), f32, {dd});
        get(b.fc1_w, fmt("dec.blocks.%d.ffn.fc1.weight", i), matrix, {dd, fd});
        get(b.fc1_b, fmt("dec.blocks.%d.ffn.fc1.bias", i), f32, {fd});
        get(b.fc2_w, fmt("dec.blocks.%d.ffn.fc2.weight", i), matrix, {fd, dd});
        get(b.fc2_b, fmt("dec.blocks.%d.ffn.fc2.bias", i), f32, {dd});
    }
    return get.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status pack_encoder_products(WhisperModel & m) {
    // Every use of these goes through blocks::linear / blocks::matmul (the
    // encoder graph only); the convolution kernels stay with ggml's convolution.
    std::vector<products::WeightToPack> weights;
    for (const WhisperEncBlock & b : m.w.enc) weights.insert(weights.end(), {b.q_w, b.k_w, b.v_w, b.out_w, b.fc1_w, b.fc2_w});
    return products::pack_weights(m.plan, weights, k_tag, m.packed);
}

WhisperModel::~WhisperModel() {
    packed.reset();
    if (weights_ctx) {
        ggml_free(weights_ctx);
        weights_ctx = nullptr;
    }
    storage.reset();
    plan.reset();
    mel.reset();
}

transcribe_status whisper_load(Loader & loader, const transcribe_model_load_params * params,
                               transcribe_model ** out_model) {
    if (!out_model || !loader.gguf) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t t0 = now_us();
    auto m = std::make_unique<WhisperModel>();
    m->ops = &arch;
    m->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    m->backend_name.clear();

    transcribe_status st = read_whisper_hparams(loader.gguf, m->hp);
    if (st) return st;
    st = m->tok.load(loader.gguf);
    if (st) return st;
    m->tok.pre = "gpt2";

    const WhisperHParams & hp = m->hp;
    const size_t n_bins = static_cast<size_t>(hp.frontend.n_fft / 2 + 1);
    std::vector<float> filterbank, window;
    for (auto [name, count, out] :
         {std::tuple{"frontend.mel_filterbank", static_cast<size_t>(hp.frontend.num_mels) * n_bins, &filterbank},
          std::tuple{"frontend.window", static_cast<size_t>(hp.frontend.n_fft), &window}}) {
        st = load_common::read_f32_tensor_checked(loader.gguf, loader.path.c_str(), name, count, k_tag, *out);
        if (st == TRANSCRIBE_STATUS_INVALID_ARGUMENT) {  // absent
            out->clear();
        } else if (st != TRANSCRIBE_STATUS_OK) {
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    st = install_mel_from_buffers(hp, std::move(filterbank), std::move(window), m->mel);
    if (st) return st;

    m->weights_ctx = loader.take_meta();
    if (!m->weights_ctx) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    st = build_whisper_weights(m->weights_ctx, hp, m->w);
    if (st) return st;

    st = load_common::init_backends(params ? params->backend : TRANSCRIBE_BACKEND_AUTO, params ? params->device : nullptr,
                                    k_tag, m->plan);
    if (st) return st;
    m->backend = m->plan.primary;
    m->backend_name = ggml_backend_name(m->plan.primary);
    st = load_common::load_weights(loader.path.c_str(), loader.gguf, m->weights_ctx, m->plan, params, k_tag,
                                   m->storage);
    if (st) return st;
    st = pack_encoder_products(*m);
    if (st) return st;

    apply_family_invariants(*m);
    m->set_languages({});
    st = read_capability_kv(loader.gguf, m->caps);
    if (st) return st;
    st = read_languages_kv(loader.gguf, *m);
    if (st) return st;

    m->lang_codes.clear();
    m->lang_tokens.clear();
    for (int32_t i = 0; i < m->caps.n_languages; ++i) {
        const char * code = m->caps.languages[i];
        if (!code || !*code) continue;
        if (m->caps.lang_detect) {
            const std::string piece = std::string("<|") + code + "|>";
            const int32_t id = m->tok.find(piece);
            if (id < 0) {
                log_msg(TRANSCRIBE_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code,
                        piece.c_str());
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            }
            m->lang_tokens.push_back(id);
        }
        m->lang_codes.emplace_back(code);
    }
    m->load_us = now_us() - t0;
    *out_model = m.release();
    return TRANSCRIBE_STATUS_OK;
}

WhisperSession::~WhisperSession() {
    cache.free();
    enc_out.free();
    mel.clear();
    enc_host.clear();
    traces.clear();
}

transcribe_status whisper_init_context(transcribe_model * model, const transcribe_session_params * params,
                                       transcribe_session ** out_session) {
    if (!model || model->ops != &arch || !out_session) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto s = std::make_unique<WhisperSession>();
    s->model = model;
    s->apply_session_params(params);
    s->enc_flash = true;
    s->dec_flash = true;
    flash::apply_env_overrides(s->enc_flash, s->dec_flash);
    *out_session = s.release();
    return TRANSCRIBE_STATUS_OK;
}

int32_t n_chunk_traces(const transcribe_session * session) {
    if (!kit::session_of(session, arch)) return 0;
    return static_cast<int32_t>(static_cast<const WhisperSession *>(session)->traces.size());
}

transcribe_status get_chunk_trace(const transcribe_session * session, int32_t index,
                                  transcribe_whisper_chunk_trace * out) {
    if (!out || index < 0 || index >= n_chunk_traces(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < sizeof *out) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    *out = static_cast<const WhisperSession *>(session)->traces[static_cast<size_t>(index)];
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
