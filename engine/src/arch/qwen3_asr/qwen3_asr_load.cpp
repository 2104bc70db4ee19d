// Loading a qwen3_asr model: capabilities, tokenizer and chat pieces, the
// hyper-parameters with their checks, the front end, the tensor catalogue,
// weight placement and gate/up packing; and session creation.
#include <cstdio>
#include <limits>
#include <utility>

#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/kit/header_keys.h"
#include "arch/kit/lm_decoder_binds.h"
#include "arch/kit/lm_load_start.h"
#include "arch/kit/lm_load_steps.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/mel_keys.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/try.h"
#include "audio_lm/encoder_block.h"
#include "audio_lm/load_keys.h"
#include "core/log.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"
#include "loader/weights.h"

namespace transcribe::qwen3_asr {

using audio_lm::load_fail;
using audio_lm::req_u32;
using audio_lm::req_str;

namespace {

// Runs as the last step of read_qwen3_asr_hparams, once every key has been read, and stops at the
// first check that fails. The binding and graph code relies on these limits without testing them
// again: build_qwen3_asr_weights, for one, casts enc_n_layers to size_t, which a negative count
// would turn into a huge allocation.
transcribe_status check_hparams(const QwenAsrHParams & hp) {
    // A window of no frames cuts no chunk for any audio: every run would fail.
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_num_mel_bins < 1 || hp.enc_downsample_hidden < 1 || hp.enc_output_dim < 1 || hp.enc_n_window < 1) {
        return load_fail("qwen3_asr: encoder hparams must be positive");
    }
    // A chunk is 2 x n_window frames, counted in an int.
    if (hp.enc_n_window > std::numeric_limits<int32_t>::max() / 2) {
        // The largest window accepted is 1073741823: doubled it gives 2147483646, which still fits
        // an int32_t, while one more would overflow.
        return load_fail("qwen3_asr: encoder n_window (%d) too large", hp.enc_n_window);
    }
    TRANSCRIBE_TRY(audio_lm::check_encoder_heads(hp, k_tag));
    TRANSCRIBE_TRY(audio_lm::check_decoder_sizes(hp, k_tag, "n_heads"));
    TRANSCRIBE_TRY(audio_lm::check_silu_decoder(hp, k_tag));
    TRANSCRIBE_TRY(audio_lm::check_gelu_encoder(hp, k_tag));
    if (hp.frontend_type != "mel")
        return load_fail("qwen3_asr: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    TRANSCRIBE_TRY(kit::check_hop_within_window("qwen3_asr", hp.hop_length, hp.win_length));
    if (!hp.dec_tie_word_embeddings) {
        return load_fail(
            "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied "
            "lm_head)");
    }
    // The three sections are added as int64_t, so that large values from the file cannot overflow
    // the sum before checked_size narrows it to 32 bits.
    int32_t sections = 0;
    if (const transcribe_status st = checked_size(
            "qwen3_asr", "rope_mrope_section t+h+w", int64_t(hp.dec_mrope_t) + hp.dec_mrope_h + hp.dec_mrope_w,
            sections)) {
        return st;
    }
    // The sections share out the rotary frequencies, one for each pair of head dimensions.
    // Sections of 24, 20 and 20 add up to 64 and so need a head_dim of 128.
    if (sections != hp.dec_head_dim / 2) {
        return load_fail(
            "qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer "
            "valid",
            sections, hp.dec_head_dim / 2);
    }
    if (!hp.dec_mrope_interleaved) {
        return load_fail(
            "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the "
            "interleaved MRoPE layout");
    }
    if (hp.enc_output_dim != hp.dec_hidden) {
        return load_fail("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                         hp.enc_output_dim, hp.dec_hidden);
    }
    // The stem reads num_mel_bins rows of every packed chunk of front-end
    // features: another mel count would read past the chunks.
    if (hp.num_mels != hp.enc_num_mel_bins) {
        return load_fail("qwen3_asr: stt.frontend.num_mels (%d) != encoder.num_mel_bins (%d)", hp.num_mels,
                         hp.enc_num_mel_bins);
    }
    // Every id below is looked up in the embedding and every placeholder row
    // indexes it: an id past the vocabulary would read outside the table.
    const int32_t ids[] = {hp.audio_token_id, hp.audio_start_token_id, hp.audio_end_token_id};
    // The valid range is 0 to dec_vocab_size - 1: with a vocabulary of 1000, id 999 passes and id
    // 1000 is refused. build_prompt_tokens puts these ids into the prompt without looking at them
    // again.
    for (int32_t id : ids) {
        if (id < 0 || id >= hp.dec_vocab_size) {
            return load_fail("qwen3_asr: audio token ids (%d, %d, %d) must be below vocab_size (%d)", hp.audio_token_id,
                             hp.audio_start_token_id, hp.audio_end_token_id, hp.dec_vocab_size);
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Fills hp key by key and returns at the first key that cannot be read, so after a failure hp may
// be half filled and must not be used. A successful return means that check_hparams has passed as
// well.
transcribe_status read_qwen3_asr_hparams(const gguf_context * ctx, QwenAsrHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::string e = "stt.qwen3_asr.encoder.", d = "stt.qwen3_asr.decoder.";
    TRANSCRIBE_TRY(audio_lm::read_encoder_keys(
        ctx, k_tag, e, hp, {},
        {{"downsample_hidden", &hp.enc_downsample_hidden}, {"output_dim", &hp.enc_output_dim}},
        {{"n_window", &hp.enc_n_window},
         {"n_window_infer", &hp.enc_n_window_infer},
         {"conv_chunksize", &hp.enc_conv_chunksize}}));
    TRANSCRIBE_TRY(audio_lm::read_decoder_keys(ctx, k_tag, d, "hidden_act", true, hp));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, d + "rope_mrope_section_t", hp.dec_mrope_t));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, d + "rope_mrope_section_h", hp.dec_mrope_h));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, d + "rope_mrope_section_w", hp.dec_mrope_w));
    // The default is true, so a file without this key passes the interleaved check in
    // check_hparams; only an explicit false is refused there.
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, (d + "rope_mrope_interleaved").c_str(), k_tag, true,
                                         hp.dec_mrope_interleaved));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, "stt.qwen3_asr.audio_token_id", hp.audio_token_id));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, "stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, "stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id));
    // The front-end keys have to be read before check_hparams, which compares num_mels with the
    // encoder's mel count and hop_length with win_length.
    TRANSCRIBE_TRY(kit::read_windowed_mel_keys(ctx, k_tag, hp.frontend_type, hp));
    return check_hparams(hp);
}

// Looks up each tensor by name and checks its type and shape against the hyper-parameters. Shapes
// are in ggml order, fastest dimension first, so a matrix is {inputs, outputs} and a kernel is
// {width, height, channels in, channels out}. hp must have passed check_hparams.
transcribe_status build_qwen3_asr_weights(ggml_context * ctx, const QwenAsrHParams & hp, QwenAsrWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Biases and norms must be F32, while the convolution kernels may also be F16. Block-quantized
    // types are left to the matrices, whose list comes from matrix_types().
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32}, kernel = {GGML_TYPE_F32, GGML_TYPE_F16};
    const auto & m = audio_lm::matrix_types();
    // Fp is the number of mel rows left after the convolutions. Channels and rows are flattened
    // together before conv_out, so its input is C * Fp wide: 16 channels with 4 rows left would
    // make 64.
    const int64_t C = hp.enc_downsample_hidden, Fp = aftercnn_len(hp.enc_num_mel_bins), d = hp.enc_d_model;
    const int64_t f = hp.enc_ffn_dim, O = hp.enc_output_dim;
    kit::TensorLookup get{ctx, k_tag};
    get(w.conv0_w, "enc.conv.0.weight", kernel, {3, 3, 1, C});
    get(w.conv0_b, "enc.conv.0.bias", f32, {C});
    get(w.conv1_w, "enc.conv.1.weight", kernel, {3, 3, C, C});
    get(w.conv1_b, "enc.conv.1.bias", f32, {C});
    get(w.conv2_w, "enc.conv.2.weight", kernel, {3, 3, C, C});
    get(w.conv2_b, "enc.conv.2.bias", f32, {C});
    get(w.conv_out, "enc.conv_out.weight", m, {C * Fp, d});
    // Every block starts out empty, and the vector gets its full size before binding, so the
    // references handed to bind_encoder_block are not moved by a reallocation.
    w.enc.assign(static_cast<size_t>(hp.enc_n_layers), QwenAsrEncBlock{});
    for (int32_t i = 0; i < hp.enc_n_layers && get.ok; ++i) {
        // Assigning over get.ok loses no earlier failure, because the loop body is entered only
        // while it is still true. The first block that fails ends the loop.
        get.ok = audio_lm::bind_encoder_block(ctx, i, d, f, true, k_tag, w.enc[static_cast<size_t>(i)]);
    }
    get(w.ln_post_w, "enc.ln_post.weight", f32, {d});
    get(w.ln_post_b, "enc.ln_post.bias", f32, {d});
    get(w.proj1_w, "enc.proj1.weight", m, {d, d});
    get(w.proj1_b, "enc.proj1.bias", f32, {d});
    get(w.proj2_w, "enc.proj2.weight", m, {d, O});
    get(w.proj2_b, "enc.proj2.bias", f32, {O});
    // The lookups above note a failure in get.ok instead of returning, so this single test covers
    // them all before the decoder is bound.
    if (!get.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    // The token embedding takes any type; its shape is checked here.
    return kit::bind_embd_blocks_and_norm(get, hp.decoder_shape(), true,
                                          "qwen3_asr: ffn gate/up dtype mismatch at layer %d (%d vs %d)", w.token_embd,
                                          w.dec, w.output_norm);
}

// The two features declared here are the inputs that encode_system_context puts into the system
// turn: the vocabulary terms and the context prompt.
void apply_family_invariants(transcribe_model & m) {
    kit::set_lm_caps(m, TRANSCRIBE_TIMESTAMPS_NONE, false, TRANSCRIBE_FEATURE_VOCABULARY | TRANSCRIBE_FEATURE_CONTEXT_PROMPT);
}

namespace {

// The order of the steps matters. The chat pieces are looked up in the tokenizer, so the header
// comes first; the tokenizer check, the mel front end and the weights all need hyper-parameters
// that have been read and checked.
transcribe_status load_into(QwenAsrModel & m, Loader & loader, const transcribe_model_load_params * params) {
    QwenAsrHParams & hp = m.hp;
    apply_family_invariants(m);
    transcribe_status st = kit::read_model_header(loader, m);
    if (st) return st;
    // The template is optional: any result other than a successful read leaves it empty and
    // loading goes on.
    if (read_string_kv(loader.gguf, "tokenizer.chat_template", m.chat_template) != KV_READ) m.chat_template.clear();

    if ((st = audio_lm::find_chat_tokens(m.tok, "qwen3_asr: chat-template piece \"%s\" not in tokenizer", m.chat))) {
        return st;
    }
    if ((st = read_qwen3_asr_hparams(loader.gguf, hp))) return st;

    const int64_t maxpos = hp.dec_max_position_embeddings;
    // The 304 positions held back are the 48 and 256 passed to set_decoder_context below, so 305
    // is the first size that leaves room for one audio token. Each token spans 8 hops: with 1024
    // positions, a hop of 160 and 16000 Hz, 720 tokens give 57600 ms. The division comes last so
    // that rounding down happens once.
    if (maxpos >= 305 && hp.hop_length >= 1 && hp.sample_rate >= 1) {
        m.caps.max_audio_ms = static_cast<int64_t>(static_cast<uint64_t>(hp.hop_length) *
                                                   static_cast<uint64_t>(maxpos - 304) * 8000u /
                                                   static_cast<uint64_t>(hp.sample_rate));
    } else {
        m.caps.max_audio_ms = 0;
    }
    const audio_lm::DecoderShape shape = hp.decoder_shape();
    if (maxpos >= 1 && hp.hop_length >= 1 && hp.sample_rate >= 1) {
        // The last argument is the length of one audio token in milliseconds, 80 for a hop of 160
        // at 16000 Hz. Starting from 8.0 keeps the arithmetic in floating point, so fractions
        // survive.
        audio_lm::set_decoder_context(m, shape, 48, 256, hp.hop_length * 8.0 * 1000.0 / hp.sample_rate);
    }
    if ((st = audio_lm::check_tokenizer(m.tok, hp.dec_vocab_size, k_tag, hp.n_tokens, hp.bos_token_id,
                                        hp.eos_token_id))) {
        return st;
    }

    MelConfig mc = kit::mel_config(hp);
    // This has to be set before the next call, which moves mc away.
    mc.global_log_mel_max = 1.5f;
    if ((st = kit::take_checked_mel(m, loader, k_tag, std::move(mc)))) return st;

    if ((st = audio_lm::take_weights(loader, params, k_tag, m, m.meta, build_qwen3_asr_weights))) return st;
    // Must follow take_weights, which binds the tensors of m.w. The three matrices are named one
    // by one because they lie outside the encoder blocks.
    return kit::pack_encoder_and_finish(m, {m.w.conv_out, m.w.proj1_w, m.w.proj2_w}, shape, nullptr, k_tag);
}

}  // namespace

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model) {
    return model_load::load_model<QwenAsrModel>(loader, params, out_model, &arch, k_default_variant, load_into);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session) {
    return audio_lm::init_model_session<QwenAsrModel, QwenAsrSession>(
        model, &arch, params, true, true, out_session);
}

// Looks at the primary backend alone: a plan that has the CPU only as a further backend gives
// false.
bool cpu_gelu(const QwenAsrModel & m) {
    return m.plan.primary_kind == BACKEND_KIND_CPU;
}

}  // namespace transcribe::qwen3_asr
