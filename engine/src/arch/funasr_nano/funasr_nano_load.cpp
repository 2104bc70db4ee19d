// Loading a funasr_nano model: capabilities, tokenizer and chat pieces, the
// keys and their checks, the tensor catalogue, weight placement, gate/up
// packing and the Kaldi filterbank front end; and session creation.
#include <cstdio>

#include "arch/funasr_nano/funasr_nano.h"
#include "arch/kit/header_keys.h"
#include "arch/kit/lm_decoder_binds.h"
#include "arch/kit/lm_load_start.h"
#include "arch/kit/layer_lookup.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/try.h"
#include "audio_lm/load_keys.h"
#include "core/log.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"
#include "loader/weights.h"
#include "loader/pack_weights.h"

namespace transcribe::funasr_nano {

using audio_lm::load_fail;
using audio_lm::req_u32;
using audio_lm::req_f32;
using audio_lm::req_str;

namespace {

// Runs after every key has been read and stops at the first broken rule. The graph builders and
// the tensor catalogue rely on these relations without testing them again, so a change to either
// may need a change here.
transcribe_status check_hparams(const FunAsrNanoHParams & hp) {
    // Two blocks is the minimum because the first is the projection block and the residual stack
    // takes the other n_blocks - 1. Zero tp blocks is allowed. An odd kernel has a centre, so it
    // can be padded equally on both sides: 11 needs 5 and 5.
    if (hp.enc_n_blocks < 2 || hp.enc_tp_blocks < 0 || hp.enc_d_model < 1 || hp.enc_d_input < 1 ||
        hp.enc_n_heads < 1 || hp.enc_d_ff < 1 || hp.enc_kernel_size < 1 || hp.enc_kernel_size % 2 == 0) {
        return load_fail(
            "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
            "d_ff=%d kernel=%d — kernel must be positive and odd)",
            hp.enc_n_blocks, hp.enc_tp_blocks, hp.enc_d_model, hp.enc_d_input, hp.enc_n_heads, hp.enc_d_ff,
            hp.enc_kernel_size);
    }
    // Each head gets d_model / n_heads values, for example 512 / 4 = 128. The check above has
    // already ruled out a zero divisor.
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return load_fail("funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                         hp.enc_n_heads);
    }
    // One encoder input frame is lfr_m mel frames side by side, for example 80 * 7 = 560. The
    // product is taken in 64 bits so that large values from a file cannot wrap around into a
    // match.
    const int64_t stacked = static_cast<int64_t>(hp.num_mels) * hp.lfr_m;
    if (hp.enc_d_input != stacked) {
        return load_fail("funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
                         hp.enc_d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
    }
    // Stacked frames start lfr_n frames apart: with none between them the
    // front end yields no frame for any audio.
    if (hp.lfr_n < 1) return load_fail("funasr_nano: stt.frontend.lfr_n (%d) must be at least 1", hp.lfr_n);
    if (hp.enc_attention_type != "sanm") {
        return load_fail("funasr_nano: unsupported encoder attention type \"%s\"", hp.enc_attention_type.c_str());
    }
    // The adaptor splits llm_dim into heads by reshaping, which needs an exact product such as 8 *
    // 128 = 1024. A head width of at least 1 also keeps the attention scale 1 / sqrt(d_head)
    // finite.
    if (hp.ad_n_heads < 1 || hp.ad_d_head < 1 ||
        static_cast<int64_t>(hp.ad_llm_dim) != static_cast<int64_t>(hp.ad_n_heads) * hp.ad_d_head) {
        return load_fail("funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.ad_llm_dim,
                         hp.ad_n_heads, hp.ad_d_head);
    }
    // The adaptor graph has ReLU written into it, so another value would run but give wrong
    // results; it is refused here instead.
    if (hp.ad_activation != "relu") {
        return load_fail("funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)",
                         hp.ad_activation.c_str());
    }
    TRANSCRIBE_TRY(audio_lm::check_decoder_sizes(hp, k_tag, "dec n_heads"));
    // Both names stand for the same function, x * sigmoid(x).
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return load_fail("funasr_nano: unsupported decoder activation \"%s\"", hp.dec_hidden_act.c_str());
    }
    // No separate head tensor is bound at load, so an untied model would have nothing to compute
    // its logits with.
    if (!hp.dec_tie_word_embeddings) {
        return load_fail(
            "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
            "dec.token_embd.weight as the lm_head)");
    }
    // Adaptor rows enter the decoder's input sequence beside token embeddings, so both need the
    // same width.
    if (hp.ad_llm_dim != hp.dec_hidden) {
        return load_fail("funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.ad_llm_dim, hp.dec_hidden);
    }
    // The string checks from here on reject front ends that the filterbank set up in load_into
    // does not reproduce; a mismatch would otherwise show just as poor transcripts.
    if (hp.fe_type != "kaldi_fbank_lfr")
        return load_fail("funasr_nano: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    TRANSCRIBE_TRY(kit::check_hop_within_window("funasr_nano", hp.hop_length, hp.win_length));
    if (hp.window != "hamming") return load_fail("funasr_nano: unsupported frontend window \"%s\"", hp.window.c_str());
    if (hp.normalize != "none") {
        return load_fail(
            "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was "
            "dropped at convert)",
            hp.normalize.c_str());
    }
    if (hp.fbank_style != "kaldi_htk")
        return load_fail("funasr_nano: unsupported fbank_style \"%s\"", hp.fbank_style.c_str());
    // The encoder output is the adaptor's input as it stands.
    if (hp.ad_encoder_dim != hp.enc_d_model) {
        return load_fail("funasr_nano: adaptor.encoder_dim (%d) != encoder.d_model (%d)", hp.ad_encoder_dim,
                         hp.enc_d_model);
    }
    // The file carries no normalisation statistics to apply.
    if (hp.apply_cmvn) {
        return load_fail(
            "funasr_nano: stt.frontend.apply_cmvn=true is not supported (the file carries no CMVN statistics)");
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Reads the encoder, adaptor, decoder and front-end keys in turn, returns at the first one that is
// missing or malformed, and ends with check_hparams. A success therefore means that the values are
// present and also fit together. On failure hp may be partly filled and must not be used.
transcribe_status read_funasr_nano_hparams(const gguf_context * ctx, FunAsrNanoHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Every key is one of these prefixes plus a short name, so the dot at the end of each is
    // required.
    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.",
                      f = "stt.frontend.";
    // For keys a file may leave out: `def` is then the value used.
    auto flag = [&](const std::string & key, bool def, bool & out) {
        return read_optional_bool_kv(ctx, key.c_str(), k_tag, def, out);
    };
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "n_blocks", hp.enc_n_blocks));
    // Block counts later size the weight vectors, so each is checked as soon as it is read, before
    // anything is allocated from it.
    TRANSCRIBE_TRY(check_layer_count(ctx, "funasr_nano", e + "n_blocks", hp.enc_n_blocks));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "tp_blocks", hp.enc_tp_blocks));
    TRANSCRIBE_TRY(check_layer_count(ctx, "funasr_nano", e + "tp_blocks", hp.enc_tp_blocks));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "d_model", hp.enc_d_model));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "d_input", hp.enc_d_input));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "n_heads", hp.enc_n_heads));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "d_ff", hp.enc_d_ff));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "kernel_size", hp.enc_kernel_size));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "sanm_shift", hp.enc_sanm_shift));
    TRANSCRIBE_TRY(req_str(ctx, k_tag, e + "attention_type", hp.enc_attention_type));
    TRANSCRIBE_TRY(flag(e + "normalize_before", true, hp.enc_normalize_before));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, a + "n_blocks", hp.ad_n_blocks));
    TRANSCRIBE_TRY(check_layer_count(ctx, "funasr_nano", a + "n_blocks", hp.ad_n_blocks));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, a + "encoder_dim", hp.ad_encoder_dim));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, a + "llm_dim", hp.ad_llm_dim));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, a + "pre_ffn_dim", hp.ad_pre_ffn_dim));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, a + "block_ffn_dim", hp.ad_block_ffn_dim));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, a + "n_heads", hp.ad_n_heads));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, a + "d_head", hp.ad_d_head));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, a + "layer_norm_eps", hp.ad_layer_norm_eps));
    TRANSCRIBE_TRY(req_str(ctx, k_tag, a + "activation", hp.ad_activation));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, a + "downsample_rate", hp.ad_downsample_rate));
    // A file without this key gets the low-rate token count, one audio token for 8 frames. The
    // flag affects both the prompt length and the audio limit computed below.
    TRANSCRIBE_TRY(flag(a + "use_low_frame_rate", true, hp.ad_use_low_frame_rate));
    TRANSCRIBE_TRY(audio_lm::read_decoder_keys(ctx, k_tag, d, "activation", true, hp));
    TRANSCRIBE_TRY(kit::read_fbank_keys(ctx, k_tag, hp.fe_type, hp));
    // An absent key counts as false and passes; an explicit true is refused by check_hparams.
    TRANSCRIBE_TRY(flag(f + "apply_cmvn", false, hp.apply_cmvn));
    return check_hparams(hp);
}

// Binds one SAN-M block by name, type and shape. d_in differs from d just for the projection
// block, where it sets the width of the first norm and of the qkv input. Shapes are in ggml order,
// input width first: with d_in = 560 and d = 512 the joined qkv matrix is {560, 1536}, holding
// query, key and value together.
transcribe_status load_enc_block(ggml_context * ctx, const char * prefix, int64_t d_in, int64_t d, int64_t d_ff,
                                 int64_t K, EncBlock & b) {
    // Norms and biases must be F32. The FSMN kernel may also be F16, and the other matrices take
    // the types that matrix_types allows.
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32}, kernel = {GGML_TYPE_F32, GGML_TYPE_F16};
    const auto & m = audio_lm::matrix_types();
    char name[160];
    kit::TensorLookup find{ctx, k_tag};
    // Builds the full name in the shared buffer, which the next call overwrites, so the name must
    // not be kept.
    auto get = [&](ggml_tensor *& slot, const char * leaf, const std::vector<ggml_type> & types,
                   const std::vector<int64_t> & ne) {
        std::snprintf(name, sizeof name, "%s.%s", prefix, leaf);
        find(slot, name, types, ne);
    };
    get(b.norm_attn_w, "norm_attn.weight", f32, {d_in});
    get(b.norm_attn_b, "norm_attn.bias", f32, {d_in});
    get(b.qkv_w, "attn.qkv.weight", m, {d_in, 3 * d});
    get(b.qkv_b, "attn.qkv.bias", f32, {3 * d});
    get(b.out_w, "attn.out.weight", m, {d, d});
    get(b.out_b, "attn.out.bias", f32, {d});
    get(b.fsmn_w, "attn.fsmn.weight", kernel, {K, 1, d});
    get(b.norm_ffn_w, "norm_ffn.weight", f32, {d});
    get(b.norm_ffn_b, "norm_ffn.bias", f32, {d});
    get(b.fc1_w, "ffn.fc1.weight", m, {d, d_ff});
    get(b.fc1_b, "ffn.fc1.bias", f32, {d_ff});
    get(b.fc2_w, "ffn.fc2.weight", m, {d_ff, d});
    get(b.fc2_b, "ffn.fc2.bias", f32, {d});
    // Lookup failures are gathered in find.ok, which is why the single calls above go untested.
    return find.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Fills w with pointers to the tensors in ctx. load_into hands this function to take_weights as a
// callback, so its signature has to stay in step with what that expects. It relies on hparams that
// have passed check_hparams.
transcribe_status build_funasr_nano_weights(ggml_context * ctx, const FunAsrNanoHParams & hp, FunAsrNanoWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    const auto & mat = audio_lm::matrix_types();
    const int64_t d = hp.enc_d_model, ff = hp.enc_d_ff, K = hp.enc_kernel_size;
    transcribe_status st;
    char name[160];
    if ((st = load_enc_block(ctx, "enc.encoders0.0", hp.enc_d_input, d, ff, K, w.first))) return st;
    // The projection block counts towards n_blocks but is stored apart in w.first: a value of 50
    // gives 49 entries here, and tensor numbering starts again at 0 under "enc.encoders". The
    // minimum of two blocks keeps the subtraction positive.
    w.encoders.assign(static_cast<size_t>(hp.enc_n_blocks - 1), EncBlock{});
    for (size_t i = 0; i < w.encoders.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.encoders.%zu", i);
        if ((st = load_enc_block(ctx, name, d, d, ff, K, w.encoders[i]))) return st;
    }
    // This lookup is used for everything outside the SAN-M blocks; load_enc_block makes its own
    // and reports by status.
    kit::TensorLookup get{ctx, k_tag};
    get(w.after_norm_w, "enc.after_norm.weight", f32, {d});
    get(w.after_norm_b, "enc.after_norm.bias", f32, {d});
    if (!get.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // With zero tp blocks the vector is empty, but the tp norm is still looked up, because the
    // encoder graph applies it either way.
    w.tp_encoders.assign(static_cast<size_t>(hp.enc_tp_blocks), EncBlock{});
    for (size_t i = 0; i < w.tp_encoders.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.tp_encoders.%zu", i);
        if ((st = load_enc_block(ctx, name, d, d, ff, K, w.tp_encoders[i]))) return st;
    }
    get(w.tp_norm_w, "enc.tp_norm.weight", f32, {d});
    get(w.tp_norm_b, "enc.tp_norm.bias", f32, {d});

    // Widths run encoder_dim to pre to L through the two linear layers, and L to bff and back to L
    // inside each block.
    const int64_t L = hp.ad_llm_dim, pre = hp.ad_pre_ffn_dim, bff = hp.ad_block_ffn_dim;
    get(w.ad_linear1_w, "adaptor.linear1.weight", mat, {hp.ad_encoder_dim, pre});
    get(w.ad_linear1_b, "adaptor.linear1.bias", f32, {pre});
    get(w.ad_linear2_w, "adaptor.linear2.weight", mat, {pre, L});
    get(w.ad_linear2_b, "adaptor.linear2.bias", f32, {L});
    // check_hparams does not bound this count, so a negative value is clamped here; cast to size_t
    // it would ask for an enormous vector. Zero blocks is valid and leaves just the two linear
    // layers.
    w.adaptor.assign(static_cast<size_t>(hp.ad_n_blocks > 0 ? hp.ad_n_blocks : 0), AdaptorBlock{});
    // Also stops once a lookup has failed, so a broken file is not searched for every remaining
    // block.
    for (size_t i = 0; i < w.adaptor.size() && get.ok; ++i) {
        AdaptorBlock & b = w.adaptor[i];
        const kit::LayerLookup blk{get, "adaptor.blocks", static_cast<int32_t>(i)};
        blk(b.norm_attn_w, "norm_attn.weight", f32, {L});
        blk(b.norm_attn_b, "norm_attn.bias", f32, {L});
        // Query, key, value and output matrices are square because heads * d_head equals L.
        blk(b.q_w, "attn.q.weight", mat, {L, L});
        blk(b.q_b, "attn.q.bias", f32, {L});
        blk(b.k_w, "attn.k.weight", mat, {L, L});
        blk(b.k_b, "attn.k.bias", f32, {L});
        blk(b.v_w, "attn.v.weight", mat, {L, L});
        blk(b.v_b, "attn.v.bias", f32, {L});
        blk(b.out_w, "attn.out.weight", mat, {L, L});
        blk(b.out_b, "attn.out.bias", f32, {L});
        blk(b.norm_ffn_w, "norm_ffn.weight", f32, {L});
        blk(b.norm_ffn_b, "norm_ffn.bias", f32, {L});
        blk(b.fc1_w, "ffn.fc1.weight", mat, {L, bff});
        blk(b.fc1_b, "ffn.fc1.bias", f32, {bff});
        blk(b.fc2_w, "ffn.fc2.weight", mat, {bff, L});
        blk(b.fc2_b, "ffn.fc2.bias", f32, {L});
    }
    // Covers the tp norm, the linear layers and the blocks above, before the same lookup goes on
    // to the decoder.
    if (!get.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    // The embedding is also the head: any type, checked by shape only.
    return kit::bind_embd_blocks_and_norm(get, hp.decoder_shape(), true,
                                          "funasr_nano: ffn gate/up dtype mismatch at layer %d", w.token_embd, w.dec,
                                          w.output_norm, "dec.layers");
}

// The longest audio whose tokens still fit in the decoder's positions beside the reserved prompt
// and output. For example, with hop 160, lfr_n 6, 16000 Hz and 8 frames per token, one token
// covers 480 ms, so room for 1000 tokens gives 480000 ms.
int64_t funasr_nano_max_audio_ms(const FunAsrNanoHParams & hp) {
    // Returns 0 when not even one audio token would fit or when a rate is unusable. This also
    // keeps the subtraction below positive before it becomes unsigned, and the divisor nonzero.
    if (hp.dec_max_position_embeddings < k_prompt_reserve + k_output_reserve + 1 || hp.hop_length < 1 ||
        hp.sample_rate < 1 || hp.lfr_n < 1) {
        return 0;
    }
    const uint64_t tokens = static_cast<uint64_t>(hp.dec_max_position_embeddings - k_prompt_reserve - k_output_reserve);
    // Must agree with compute_fake_token_len, which divides by the same 8.
    const uint64_t per_token = hp.ad_use_low_frame_rate ? 8u : 1u;
    // Multiplies first and divides last, in 64 bits, so rounding happens once and downwards;
    // dividing early would lose part of a millisecond for each token.
    const uint64_t v = static_cast<uint64_t>(hp.hop_length) * static_cast<uint64_t>(hp.lfr_n) * tokens * per_token *
                       1000u / static_cast<uint64_t>(hp.sample_rate);
    return static_cast<int64_t>(v);
}

// Capabilities that hold for each model of this family, whatever the file says: no timestamps, but
// vocabulary hints and inverse text normalisation.
void apply_family_invariants(transcribe_model & m) {
    kit::set_lm_caps(m, TRANSCRIBE_TIMESTAMPS_NONE, false, TRANSCRIBE_FEATURE_VOCABULARY | TRANSCRIBE_FEATURE_ITN);
}

namespace {

// The SAN-M blocks' and the adaptor's matrices for the weight products
// (every use goes through blocks::linear); the FSMN kernels are convolved and
// stay as they are.
transcribe_status pack_encoder_products(FunAsrNanoModel & m) {
    const FunAsrNanoWeights & w = m.w;
    // Collects the matrices first and packs them in one call. A matrix added to the encoder or
    // adaptor graphs has to be added here as well if it is to be packed.
    std::vector<products::WeightToPack> weights = {w.ad_linear1_w, w.ad_linear2_w};
    auto add = [&](const EncBlock & b) { weights.insert(weights.end(), {b.qkv_w, b.out_w, b.fc1_w, b.fc2_w}); };
    add(w.first);
    for (const EncBlock & b : w.encoders) add(b);
    for (const EncBlock & b : w.tp_encoders) add(b);
    // Adaptor blocks have separate query, key and value matrices, so each gives six entries where
    // a SAN-M block gives four.
    for (const AdaptorBlock & b : w.adaptor)
        weights.insert(weights.end(), {b.q_w, b.k_w, b.v_w, b.out_w, b.fc1_w, b.fc2_w});
    return products::pack_weights(m.plan, weights, k_tag, m.packed);
}

// The steps build on each other: the header comes before the chat tokens, which are looked up in
// m.tok; the hyperparameters come before the tokenizer check and the weights, which use their
// sizes; and packing needs the weights to be in place. The front end comes last. Each failure
// returns at once, leaving m partly filled.
transcribe_status load_into(FunAsrNanoModel & m, Loader & loader, const transcribe_model_load_params * params) {
    FunAsrNanoHParams & hp = m.hp;
    apply_family_invariants(m);
    transcribe_status st = kit::read_model_header(loader, m);
    if (st) return st;
    (void) read_optional_string_kv(loader.gguf, "tokenizer.chat_template", k_tag, "", m.chat_template);
    if ((st = audio_lm::find_chat_tokens(m.tok, "funasr_nano: chat-template piece \"%s\" not in tokenizer", m.chat))) {
        return st;
    }
    // Later steps trust hp without checking it again, so nothing that depends on sizes may move
    // above this line.
    if ((st = read_funasr_nano_hparams(loader.gguf, hp))) return st;

    m.caps.max_audio_ms = funasr_nano_max_audio_ms(hp);
    // These tests keep the division below defined and the time per token above zero; otherwise the
    // decoder context is left unset.
    if (hp.dec_max_position_embeddings > 0 && hp.hop_length > 0 && hp.sample_rate > 0 && hp.lfr_n > 0) {
        // Milliseconds of audio behind one token: 8 * 6 * 160 * 1000 / 16000 = 480 at the low
        // rate, or 60 without it. Uses the same factors as funasr_nano_max_audio_ms, so the two
        // must change together.
        const double per_token = (hp.ad_use_low_frame_rate ? 8.0 : 1.0) * hp.lfr_n * hp.hop_length * 1000.0 /
                                 hp.sample_rate;
        audio_lm::set_decoder_context(m, hp.decoder_shape(), k_prompt_reserve, k_output_reserve, per_token);
    }
    // Has to follow the hyperparameters, since the tokenizer is compared with the decoder's
    // vocabulary size.
    if ((st = audio_lm::check_tokenizer(m.tok, hp.dec_vocab_size, k_tag, hp.n_tokens, hp.bos_token_id,
                                        hp.eos_token_id))) {
        return st;
    }
    if ((st = audio_lm::take_weights(loader, params, k_tag, m, m.meta, build_funasr_nano_weights))) return st;
    // Needs the tensors bound by the previous step; the result is kept in m.packed.
    if ((st = pack_encoder_products(m))) return st;
    if ((st = audio_lm::finish_decoder(m, hp.decoder_shape(), nullptr, k_tag))) return st;

    KaldiFbankParams fp;
    fp.num_mels = hp.num_mels;
    fp.sample_rate = hp.sample_rate;
    fp.win_length = hp.win_length;
    fp.hop_length = hp.hop_length;
    fp.lfr_m = hp.lfr_m;
    fp.lfr_n = hp.lfr_n;
    // Equals num_mels * lfr_m, as check_hparams has verified, so the front end's frames match the
    // encoder input exactly.
    fp.out_dim = hp.enc_d_input;
    fp.upscale_samples = hp.upscale_samples;
    // A fixed false loses nothing: a file that asks for CMVN has already been refused.
    fp.apply_cmvn = false;
    auto fbank = std::make_unique<KaldiFbankFrontend>(std::move(fp));
    // A null result means the settings are usable. The test comes before the move into m, so a
    // model never holds a front end that reported a problem.
    if (const char * problem = fbank->params_problem()) {
        return load_fail("funasr_nano: frontend config unusable: %s", problem);
    }
    m.fbank = std::move(fbank);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Hands the common loader the steps specific to this family as load_into, along with the operation
// table that sessions are later matched against.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model) {
    return model_load::load_model<FunAsrNanoModel>(loader, params, out_model, &arch, k_default_variant, load_into);
}

// Passes the same operation table as `load`, so that a model and its session refer to one family;
// run_batch checks its session against this table before casting it.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session) {
    return audio_lm::init_model_session<FunAsrNanoModel, FunAsrNanoSession>(
        model, &arch, params, true, true, out_session);
}

}  // namespace transcribe::funasr_nano
