// The model loader: architecture check, hyper-parameters, tables, weight
// placement, tensor binding, shape checks and batch-norm folding.
#include "model/load.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/gguf_loader.h"
#include "ggml-cpu.h"
#include "model/keys.h"
#include "model/shapes.h"

namespace {

constexpr const char * kWho = "cohere_v2";

}  // namespace

// Each field goes in with its present value and keeps it when the key is absent, so an incomplete
// file still gets through here; cohere_v2_check_hparams comes later. The bos and eos ids are read
// in read_tables, as their keys lack the model prefix.
void cohere_v2_read_hparams(const gguf_context * g, cohere_v2_hparams & hp) {
    cohere_v2_kv_u32(g, "vocab_size", hp.vocab_size);
    cohere_v2_kv_u32(g, "encoder.n_layers", hp.enc_n_layers);
    cohere_v2_kv_u32(g, "encoder.d_model", hp.enc_d_model);
    cohere_v2_kv_u32(g, "encoder.n_heads", hp.enc_n_heads);
    cohere_v2_kv_u32(g, "encoder.ffn_dim", hp.enc_ffn_dim);
    cohere_v2_kv_u32(g, "encoder.conv_kernel", hp.enc_conv_kernel);
    cohere_v2_kv_u32(g, "encoder.subsampling_channels", hp.enc_subsampling_channels);
    cohere_v2_kv_f32(g, "encoder.rms_norm_eps", hp.enc_rms_norm_eps);
    cohere_v2_kv_f32(g, "encoder.rope_theta", hp.enc_rope_theta);
    cohere_v2_kv_f32(g, "encoder.ff_residual_scale", hp.enc_ff_residual_scale);
    cohere_v2_kv_u32(g, "decoder.n_layers", hp.dec_n_layers);
    cohere_v2_kv_u32(g, "decoder.d_model", hp.dec_d_model);
    cohere_v2_kv_u32(g, "decoder.n_heads", hp.dec_n_heads);
    cohere_v2_kv_u32(g, "decoder.n_kv_heads", hp.dec_n_kv_heads);
    cohere_v2_kv_u32(g, "decoder.head_dim", hp.dec_head_dim);
    cohere_v2_kv_u32(g, "decoder.ffn_dim", hp.dec_ffn_dim);
    cohere_v2_kv_u32(g, "decoder.max_ctx", hp.dec_max_ctx);
    cohere_v2_kv_f32(g, "decoder.rms_norm_eps", hp.dec_rms_norm_eps);
    cohere_v2_kv_f32(g, "decoder.rope_theta", hp.dec_rope_theta);
    cohere_v2_kv_u32(g, "decoder.start_token_id", hp.dec_start_token_id);
    cohere_v2_kv_u32(g, "decoder.max_length", hp.dec_max_length);
    cohere_v2_kv_u32(g, "ctc.vocab_size", hp.ctc_vocab_size);
    cohere_v2_kv_u32(g, "audio.sample_rate", hp.sample_rate);
    cohere_v2_kv_u32(g, "audio.n_mels", hp.n_mels);
    cohere_v2_kv_u32(g, "audio.n_fft", hp.n_fft);
    cohere_v2_kv_u32(g, "audio.hop_length", hp.hop_length);
    cohere_v2_kv_u32(g, "audio.win_length", hp.win_length);
    cohere_v2_kv_u32(g, "audio.max_clip_s", hp.max_clip_s);
    cohere_v2_kv_u32(g, "audio.overlap_chunk_s", hp.overlap_chunk_s);
    cohere_v2_kv_f32(g, "audio.preemphasis", hp.preemphasis);
    cohere_v2_kv_u32(g, "ctc.layer", hp.ctc_layer);
    cohere_v2_kv_u32(g, "wb.layer", hp.wb_layer);
    cohere_v2_kv_u32(g, "wb.window_frames", hp.wb_window_frames);
    cohere_v2_kv_u32(g, "wb.min_duration_frames", hp.wb_min_duration_frames);
    cohere_v2_kv_f32(g, "wb.penalty", hp.wb_penalty);
}

namespace {

void read_tables(const gguf_context * g, cohere_v2_model & m) {
    const std::string p = kCohereV2Prefix;
    // Values are appended, so the model must start out empty. The list's length also sets how many
    // wb blocks bind_all expects: three dilations mean wb.blk.0 to wb.blk.2.
    for (int64_t d : cohere_v2_kv_int_list(g, (p + "wb.dilations").c_str())) m.wb_dilations.push_back(static_cast<int32_t>(d));
    m.ctc_vocab = core_gguf::kv_str_array(g, (p + "ctc.vocab").c_str());
    for (size_t i = 0; i < m.ctc_vocab.size(); ++i) m.ctc_lookup.emplace(m.ctc_vocab[i], static_cast<int32_t>(i));
    // The blank is the index just after the listed symbols: 30 symbols take 0 to 29 and the blank
    // is 30. With no vocabulary it is -1.
    m.ctc_blank = m.ctc_vocab.empty() ? -1 : static_cast<int32_t>(m.ctc_vocab.size());
    cohere_v2_load_char_map(g, "text.nfkc_cp", "text.nfkc_to", m.text.nfkc);
    cohere_v2_load_char_map(g, "text.casefold_cp", "text.casefold_to", m.text.casefold);
    m.token_type = cohere_v2_kv_int_list(g, "tokenizer.ggml.token_type");
    const auto merges = core_gguf::kv_str_array(g, "tokenizer.ggml.merges");
    // A merge's position is stored as its value, so merges listed earlier get lower numbers and a
    // repeated one keeps its earliest.
    for (size_t i = 0; i < merges.size(); ++i) m.text.merges.emplace(merges[i], static_cast<int32_t>(i));
    m.hp.bos_token_id = core_gguf::kv_u32(g, "tokenizer.ggml.bos_token_id", m.hp.bos_token_id);
    m.hp.eos_token_id = core_gguf::kv_u32(g, "tokenizer.ggml.eos_token_id", m.hp.eos_token_id);
    m.text.tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
    m.languages = core_gguf::kv_str_array(g, (p + "supported_languages").c_str());
    m.modes = core_gguf::kv_str_array(g, (p + "transcript_modes").c_str());
    m.prompt_template = core_gguf::kv_str_array(g, (p + "prompt_template").c_str());
    m.auto_language_token = core_gguf::kv_str(g, (p + "auto_language_token").c_str(), "<|unklang|>");
}

// token_ids takes every token text, token_map only those not marked as type 3, so a control
// token's id never enters the second map. Ids past the end of token_type count as ordinary, and a
// file without types feeds all tokens to both maps. Of equal texts, the lowest id offered to a map
// stays.
void build_token_maps(cohere_v2_model & m) {
    for (size_t id = 0; id < m.text.tokens.size(); ++id) {
        const auto i = static_cast<int32_t>(id);
        m.token_ids.emplace(m.text.tokens[id], i);
        const bool control = id < m.token_type.size() && m.token_type[id] == 3;
        if (!control) m.text.token_map.emplace(m.text.tokens[id], i);
    }
}

// Binds tensors by name; a missing required one is reported and remembered.
class Binder {
public:
    explicit Binder(const std::map<std::string, ggml_tensor *> & tensors) : tensors_(tensors) {}
    // A null result doesn't stop the binding: later names are still looked up, so one load reports
    // all the required tensors that are absent. Don't dereference a result until missing() has
    // been checked.
    ggml_tensor * need(const std::string & name) {
        ggml_tensor * t = core_gguf::require(tensors_, name.c_str(), kWho);
        if (!t) missing_ = true;
        return t;
    }
    // Null is an accepted answer here and doesn't set missing_. Callers use it for an optional
    // bias and to choose between a fused and a split layout.
    ggml_tensor * maybe(const std::string & name) { return core_gguf::try_get(tensors_, name.c_str()); }
    bool missing() const { return missing_; }

private:
    const std::map<std::string, ggml_tensor *> & tensors_;
    bool missing_ = false;
};

// The fused gate_up weight decides the layout. When it is there, its bias is optional and the
// separate gate and up pointers are left as they were; when it isn't, both weights and both biases
// are required. A null gate_up therefore tells the split layout apart.
void bind_ffn(Binder & b, const std::string & p, ggml_tensor *& norm, ggml_tensor *& gate_up, ggml_tensor *& gate_up_b,
              ggml_tensor *& gate, ggml_tensor *& gate_b, ggml_tensor *& up, ggml_tensor *& up_b, ggml_tensor *& down,
              ggml_tensor *& down_b) {
    norm = b.need(p + "norm.weight");
    gate_up = b.maybe(p + "gate_up.weight");
    gate_up_b = b.maybe(p + "gate_up.bias");
    if (!gate_up) {
        gate = b.need(p + "gate.weight");
        gate_b = b.need(p + "gate.bias");
        up = b.need(p + "up.weight");
        up_b = b.need(p + "up.bias");
    }
    down = b.need(p + "down.weight");
    down_b = b.need(p + "down.bias");
}

// An attention's norm and its projections: one fused q/k/v weight when the
// file has it, else the three apart.
void bind_attention(Binder & b, const std::string & p, ggml_tensor *& norm, ggml_tensor *& qkv, ggml_tensor *& q,
                    ggml_tensor *& k, ggml_tensor *& v) {
    // The prefix brings its own joiner: "enc.blk.0.attn." leads to enc.blk.0.attn.q.weight, and
    // "dec.blk.0.attn_" to dec.blk.0.attn_q.weight.
    norm = b.need(p + "norm.weight");
    qkv = b.maybe(p + "qkv.weight");
    if (!qkv) {
        q = b.need(p + "q.weight");
        k = b.need(p + "k.weight");
        v = b.need(p + "v.weight");
    }
}

bool bind_all(cohere_v2_model & m) {
    Binder b(m.weights.tensors);
    // The first two tensors are only checked for presence; cohere_v2_load_model looks them up
    // again to copy their values and relies on this check for a non-null result.
    b.need("fe.mel_fb");
    b.need("fe.window");
    // The array slot equals the number in the tensor name, so slots 1 and 4 are not bound.
    for (int n : {0, 2, 3, 5, 6}) {
        m.pre_conv_w[n] = b.need("enc.pre.conv." + std::to_string(n) + ".weight");
        m.pre_conv_b[n] = b.need("enc.pre.conv." + std::to_string(n) + ".bias");
    }
    m.pre_out_w = b.need("enc.pre.out.weight");
    m.pre_out_b = b.need("enc.pre.out.bias");
    m.enc_out_norm = b.need("enc.out_norm.weight");
    m.bridge = b.need("enc.bridge.weight");
    m.dec_emb = b.need("dec.emb.weight");
    m.dec_out_norm = b.need("dec.out_norm.weight");
    m.ctc_w = b.need("ctc.weight");
    m.ctc_b = b.need("ctc.bias");
    m.wb_enc_proj_w = b.need("wb.enc_proj.weight");
    m.wb_enc_proj_b = b.need("wb.enc_proj.bias");
    m.wb_mel_proj_w = b.need("wb.mel_proj.weight");
    m.wb_mel_proj_b = b.need("wb.mel_proj.bias");
    m.wb_sub = b.need("wb.sub");
    m.wb_out_w = b.need("wb.out.weight");
    m.wb_out_b = b.need("wb.out.bias");

    m.wb.resize(m.wb_dilations.size());
    for (size_t i = 0; i < m.wb.size(); ++i) {
        const std::string p = "wb.blk." + std::to_string(i) + ".";
        auto & w = m.wb[i];
        w.norm_w = b.need(p + "norm.weight");
        w.norm_b = b.need(p + "norm.bias");
        w.conv_w = b.need(p + "conv.weight");
        w.conv_b = b.need(p + "conv.bias");
        w.pw_w = b.need(p + "pw.weight");
        w.pw_b = b.need(p + "pw.bias");
    }

    // cohere_v2_load_model has already held the layer count against the file's tensor count, which
    // bounds this allocation.
    m.enc.resize(m.hp.enc_n_layers);
    for (uint32_t i = 0; i < m.hp.enc_n_layers; ++i) {
        const std::string p = "enc.blk." + std::to_string(i) + ".";
        auto & l = m.enc[i];
        bind_ffn(b, p + "ff1.", l.ff1_norm, l.ff1_gate_up, l.ff1_gate_up_b, l.ff1_gate, l.ff1_gate_b, l.ff1_up, l.ff1_up_b,
                 l.ff1_down, l.ff1_down_b);
        bind_attention(b, p + "attn.", l.attn_norm, l.attn_qkv, l.attn_q, l.attn_k, l.attn_v);
        l.attn_q_norm = b.need(p + "attn.q_norm.weight");
        l.attn_k_norm = b.need(p + "attn.k_norm.weight");
        l.attn_out = b.need(p + "attn.out.weight");
        l.attn_out_b = b.need(p + "attn.out.bias");
        l.conv_norm = b.need(p + "conv.norm.weight");
        l.conv_pw1 = b.need(p + "conv.pw1.weight");
        l.conv_pw1_b = b.need(p + "conv.pw1.bias");
        l.conv_dw = b.need(p + "conv.dw.weight");
        l.conv_dw_b = b.need(p + "conv.dw.bias");
        l.conv_bn_w = b.need(p + "conv.bn.weight");
        l.conv_bn_b = b.need(p + "conv.bn.bias");
        l.conv_bn_mean = b.need(p + "conv.bn.mean");
        l.conv_bn_var = b.need(p + "conv.bn.var");
        l.conv_pw2 = b.need(p + "conv.pw2.weight");
        l.conv_pw2_b = b.need(p + "conv.pw2.bias");
        bind_ffn(b, p + "ff2.", l.ff2_norm, l.ff2_gate_up, l.ff2_gate_up_b, l.ff2_gate, l.ff2_gate_b, l.ff2_up, l.ff2_up_b,
                 l.ff2_down, l.ff2_down_b);
    }

    m.dec.resize(m.hp.dec_n_layers);
    for (uint32_t i = 0; i < m.hp.dec_n_layers; ++i) {
        const std::string p = "dec.blk." + std::to_string(i) + ".";
        auto & l = m.dec[i];
        bind_attention(b, p + "attn_", l.attn_norm, l.attn_qkv, l.attn_q, l.attn_k, l.attn_v);
        l.attn_o = b.need(p + "attn_o.weight");
        l.attn_q_norm = b.need(p + "attn_q_norm.weight");
        l.attn_k_norm = b.need(p + "attn_k_norm.weight");
        l.cross_norm = b.need(p + "cross_norm.weight");
        l.cross_q = b.need(p + "cross_q.weight");
        l.cross_k = b.need(p + "cross_k.weight");
        l.cross_v = b.need(p + "cross_v.weight");
        l.cross_o = b.need(p + "cross_o.weight");
        l.cross_q_norm = b.need(p + "cross_q_norm.weight");
        l.cross_k_norm = b.need(p + "cross_k_norm.weight");
        l.ffn_norm = b.need(p + "ffn_norm.weight");
        // The decoder's feed-forward is bound without biases, so it can't go through bind_ffn,
        // which would report them missing.
        l.ffn_gate_up = b.maybe(p + "ffn_gate_up.weight");
        if (!l.ffn_gate_up) {
            l.ffn_gate = b.need(p + "ffn_gate.weight");
            l.ffn_up = b.need(p + "ffn_up.weight");
        }
        l.ffn_down = b.need(p + "ffn_down.weight");
    }
    return !b.missing();
}

// Folds each encoder block's batch-norm statistics into its depthwise
// convolution: s = γ / sqrt(σ² + 1e-5); weight row c × s; bias (b − μ) s + β.
bool fold_batch_norm(cohere_v2_model & m) {
    const size_t D = m.hp.enc_d_model, K = m.hp.enc_conv_kernel;
    for (size_t i = 0; i < m.enc.size(); ++i) {
        auto & l = m.enc[i];
        // The result is written back in place as raw floats, so both tensors must already be F32
        // with exactly these counts. With D = 512 and K = 9 the weight must hold 4608 values.
        if (l.conv_dw->type != GGML_TYPE_F32 || l.conv_dw_b->type != GGML_TYPE_F32 ||
            static_cast<size_t>(ggml_nelements(l.conv_dw)) != D * K || static_cast<size_t>(ggml_nelements(l.conv_dw_b)) != D) {
            std::fprintf(stderr, "%s: enc.blk.%zu.conv.dw must hold %zu x %zu and %zu 32-bit floats\n", kWho, i, D, K, D);
            return false;
        }
        std::vector<float> w = cohere_v2_read_floats(l.conv_dw), bias = cohere_v2_read_floats(l.conv_dw_b);
        // These four go through the converting reader, so they need not be stored as F32. Each is
        // indexed up to D - 1 and must hold at least D values.
        const auto gamma = cohere_v2_read_floats(l.conv_bn_w), beta = cohere_v2_read_floats(l.conv_bn_b);
        const auto mean = cohere_v2_read_floats(l.conv_bn_mean), var = cohere_v2_read_floats(l.conv_bn_var);
        for (size_t c = 0; c < D; ++c) {
            // The normalised output is (y + b − μ) s + β with y = w · x, so scaling w and shifting
            // b gives the same result. With γ = 2, σ² = 4, μ = 0.5, b = 0.25 and β = 0.1, s is
            // about 1 and the new bias about -0.15. The small constant keeps a zero variance from
            // dividing by zero.
            const float s = gamma[c] / std::sqrt(var[c] + 1e-5f);
            // Channel c owns the K consecutive weights from c × K: with K = 9, channel 2 covers 18
            // to 26.
            for (size_t k = 0; k < K; ++k) w[c * K + k] *= s;
            bias[c] = (bias[c] - mean[c]) * s + beta[c];
        }
        // From here on the convolution includes the normalisation. Applying the conv_bn tensors in
        // a graph, or folding the same model again, would count it twice.
        ggml_backend_tensor_set(l.conv_dw, w.data(), 0, w.size() * sizeof(float));
        ggml_backend_tensor_set(l.conv_dw_b, bias.data(), 0, bias.size() * sizeof(float));
    }
    return true;
}

}  // namespace

// Metadata is read and judged before weights are placed, so a file of the wrong kind is refused
// early. The later steps depend on their order: binding gives the pointers that the folding uses,
// and folding comes last because it rewrites weights. A false return can leave the model partly
// filled, and since some tables append, a retry needs a fresh cohere_v2_model.
bool cohere_v2_load_model(cohere_v2_model & m, const char * path, ggml_backend_t backend) {
    gguf_context * g = core_gguf::open_metadata(path);
    if (!g) return false;
    const std::string arch = core_gguf::kv_str(g, "general.architecture", "");
    if (arch != "cohere-transcribe-v2") {
        std::fprintf(stderr, "%s: '%s' has architecture '%s', expected 'cohere-transcribe-v2'\n", kWho, path, arch.c_str());
        core_gguf::free_metadata(g);
        return false;
    }
    cohere_v2_read_hparams(g, m.hp);
    read_tables(g, m);
    // Taken now because the handle is freed on the next line, while the layer check below still
    // needs the count.
    const int64_t n_tensors = gguf_get_n_tensors(g);
    core_gguf::free_metadata(g);

    // Equal sizes mean that each id below vocab_size has a text in tokens.
    if (m.hp.vocab_size != m.text.tokens.size() || m.prompt_template.empty()) {
        std::fprintf(stderr, "%s: bad tokenizer/prompt metadata (vocab %zu, template %zu)\n", kWho, m.text.tokens.size(),
                     m.prompt_template.size());
        return false;
    }
    // Every layer has tensors of its own: a layer count above the file's
    // tensor count marks a damaged file, refused before the layers are sized.
    if (m.hp.enc_n_layers > n_tensors || m.hp.dec_n_layers > n_tensors) {
        std::fprintf(stderr, "%s: %u encoder and %u decoder layers in a file of %lld tensors: the model file is damaged\n",
                     kWho, m.hp.enc_n_layers, m.hp.dec_n_layers, static_cast<long long>(n_tensors));
        return false;
    }
    if (!cohere_v2_check_hparams(m)) return false;
    build_token_maps(m);

    bool placed;
    // Repacking rearranges weights for the CPU's own kernels, so other back ends take the plain
    // load without a filter.
    if (ggml_backend_is_cpu(backend)) {
        placed = core_gguf::load_weights_repack(path, backend, cohere_v2_repack_filter, nullptr, kWho, m.weights, &m.repacked);
    } else {
        placed = core_gguf::load_weights(path, backend, kWho, m.weights);
    }
    if (!placed) return false;
    // A missing tensor leaves a null pointer in the model, so this must pass before later steps
    // use the bound tensors.
    if (!bind_all(m)) return false;
    if (!cohere_v2_check_shapes(m)) return false;
    m.mel_fb = cohere_v2_read_floats(core_gguf::try_get(m.weights.tensors, "fe.mel_fb"));
    m.window = cohere_v2_read_floats(core_gguf::try_get(m.weights.tensors, "fe.window"));
    return fold_batch_norm(m);
}
