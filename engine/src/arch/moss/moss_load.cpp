// Loading a moss model: capabilities, tokenizer, the keys and their checks,
// the hotword test, the mel front end, the tensor catalogue, weight
// placement and gate/up packing; and session creation.
#include <cstdio>
#include <utility>

#include "arch/moss/moss.h"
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
#include "gguf.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"
#include "loader/weights.h"

namespace transcribe::moss {

using audio_lm::load_fail;
using audio_lm::req_u32;
using audio_lm::req_f32;
using audio_lm::req_str;

namespace {

// Runs once every key has been read and stops at the first rule broken. The positive counts are
// tested first; among them is enc_n_heads, by which the encoder graph divides.
transcribe_status check_hparams(const MossHParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_num_mel_bins < 1) {
        return load_fail("moss: encoder hparams must be positive");
    }
    TRANSCRIBE_TRY(audio_lm::check_encoder_heads(hp, k_tag));
    TRANSCRIBE_TRY(audio_lm::check_gelu_encoder(hp, k_tag));
    // The product is taken in 64 bits so that large values from the file cannot wrap around and
    // match by accident. Together with the next test this forces the encoder and decoder widths to
    // be equal: with merge 4 and an input of 4096, both must be 1024.
    if (hp.audio_merge_size < 1 ||
        static_cast<int64_t>(hp.adaptor_input_dim) != static_cast<int64_t>(hp.dec_hidden) * hp.audio_merge_size) {
        return load_fail("moss: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", hp.adaptor_input_dim,
                         hp.dec_hidden, hp.audio_merge_size);
    }
    // The adaptor reads merge frames of the encoder's width as one row.
    if (static_cast<int64_t>(hp.adaptor_input_dim) != static_cast<int64_t>(hp.enc_d_model) * hp.audio_merge_size) {
        return load_fail("moss: adaptor_input_dim (%d) != encoder d_model (%d) * merge (%d)", hp.adaptor_input_dim,
                         hp.enc_d_model, hp.audio_merge_size);
    }
    TRANSCRIBE_TRY(audio_lm::check_decoder_sizes(hp, k_tag, "n_heads"));
    TRANSCRIBE_TRY(audio_lm::check_silu_decoder(hp, k_tag));
    if (hp.fe_type != "mel") return load_fail("moss: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    if (!hp.dec_tie_word_embeddings) {
        return load_fail("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    }
    // Every id of the prompt is looked up in the token embedding (the audio
    // rows too, before they are replaced): an id outside the vocabulary would
    // read past the table. The hotword instruction's head and tail ids are
    // part of the suffix whenever they are used.
    if (hp.audio_token_id < 0 || hp.audio_token_id >= hp.dec_vocab_size) {
        return load_fail("moss: audio_token_id (%d) must be below vocab_size (%d)", hp.audio_token_id,
                         hp.dec_vocab_size);
    }
    // The pairs hold pointers, so the id arrays are not copied, and the key travels along for the
    // error message.
    for (const auto & [key, ids] : {std::pair{"stt.moss.prompt_prefix_tokens", &hp.prompt_prefix_tokens},
                                    std::pair{"stt.moss.prompt_suffix_tokens", &hp.prompt_suffix_tokens},
                                    std::pair{"stt.moss.digit_tokens", &hp.digit_tokens}}) {
        for (const int32_t id : *ids) {
            if (id < 0 || id >= hp.dec_vocab_size) {
                return load_fail("moss: %s holds token id %d outside the vocabulary (%d)", key, id, hp.dec_vocab_size);
            }
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Accepts only a present, non-empty i32 array and treats everything else as a load failure. The
// ids are copied, so out does not depend on ctx afterwards, and on failure out is left as it was.
transcribe_status read_required_i32_array(const gguf_context * ctx, const char * key, std::vector<int32_t> & out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return load_fail("moss: missing required KV %s", key);
    // The order of the two tests matters: the element type may be asked for only once the value is
    // known to be an array.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_INT32) {
        return load_fail("moss: KV %s has wrong type (want i32 array)", key);
    }
    const size_t n = gguf_get_arr_n(ctx, id);
    if (n == 0) return load_fail("moss: KV %s is an empty array", key);
    const auto * data = static_cast<const int32_t *>(gguf_get_arr_data(ctx, id));
    out.assign(data, data + n);
    return TRANSCRIBE_STATUS_OK;
}

// Fills hp from the header keys and ends with check_hparams, so a successful return means the
// values have also been tested against each other. On failure hp may be partly filled.
transcribe_status read_moss_hparams(const gguf_context * ctx, MossHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::string e = "stt.moss.encoder.", d = "stt.moss.decoder.", m = "stt.moss.";
    TRANSCRIBE_TRY(audio_lm::read_encoder_keys(ctx, k_tag, e, hp));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, m + "adaptor.input_dim", hp.adaptor_input_dim));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, m + "audio_merge_size", hp.audio_merge_size));
    TRANSCRIBE_TRY(audio_lm::read_decoder_keys(ctx, k_tag, d, "hidden_act", true, hp));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, m + "audio_token_id", hp.audio_token_id));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, m + "audio_tokens_per_second", hp.audio_tokens_per_second));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, m + "time_marker_every_seconds", hp.time_marker_every_seconds));
    // Time markers are on when the file does not have this key.
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, (m + "enable_time_marker").c_str(), k_tag, true, hp.enable_time_marker));
    TRANSCRIBE_TRY(read_required_i32_array(ctx, (m + "prompt_prefix_tokens").c_str(), hp.prompt_prefix_tokens));
    TRANSCRIBE_TRY(read_required_i32_array(ctx, (m + "prompt_suffix_tokens").c_str(), hp.prompt_suffix_tokens));
    TRANSCRIBE_TRY(read_required_i32_array(ctx, (m + "digit_tokens").c_str(), hp.digit_tokens));
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, (m + "prompt_instruction").c_str(), k_tag, "", hp.prompt_instruction));
    // The hotword instruction needs both of its id arrays; without them it is off.
    bool instruction = read_int32_array_kv(ctx, (m + "prompt_instruction_head_tokens").c_str(),
                                           hp.prompt_instruction_head_tokens) == KV_READ;
    // The tail is read only when the head was found, so one missing array is enough to switch the
    // instruction off.
    instruction = instruction && read_int32_array_kv(ctx, (m + "prompt_instruction_tail_tokens").c_str(),
                                                     hp.prompt_instruction_tail_tokens) == KV_READ;
    // Clearing the text is what turns hotwords off, since moss_supports_hotwords returns false for
    // an empty instruction. The arrays are cleared as well, so that a head without a tail does not
    // linger.
    if (!instruction) {
        hp.prompt_instruction.clear();
        hp.prompt_instruction_head_tokens.clear();
        hp.prompt_instruction_tail_tokens.clear();
    }
    // build_audio_span uses the value of a decimal digit as the index into this array, so entry 7
    // must be the id for "7" and there must be exactly ten.
    if (hp.digit_tokens.size() != 10) {
        return load_fail("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp.digit_tokens.size());
    }
    // The mel keys have to be read before check_hparams, which tests the front end type they
    // carry.
    TRANSCRIBE_TRY(kit::read_windowed_mel_keys(ctx, k_tag, hp.fe_type, hp));
    return check_hparams(hp);
}

// Finds each tensor by name and checks its shape against the hyperparameters. Lookup failures are
// gathered in get.ok and turned into a status once, after the encoder and adaptor tensors, so no
// pointer in w may be relied on before that test.
transcribe_status build_moss_weights(ggml_context * ctx, const MossHParams & hp, MossWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The convolution kernels may be stored in half precision. Biases, norms and the position
    // table must be full F32.
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32}, kernel = {GGML_TYPE_F32, GGML_TYPE_F16};
    const auto & mat = audio_lm::matrix_types();
    const int64_t d = hp.enc_d_model, ff = hp.enc_ffn_dim, H = hp.dec_hidden;
    kit::TensorLookup get{ctx, k_tag};
    get(w.conv0_w, "enc.conv.0.weight", kernel, {3, hp.enc_num_mel_bins, d});
    get(w.conv0_b, "enc.conv.0.bias", f32, {d});
    get(w.conv1_w, "enc.conv.1.weight", kernel, {3, d, d});
    get(w.conv1_b, "enc.conv.1.bias", f32, {d});
    get(w.pos_emb, "enc.pos_emb.weight", f32, {d, hp.enc_max_source_positions});
    get(w.final_norm_w, "enc.final_norm.weight", f32, {d});
    get(w.final_norm_b, "enc.final_norm.bias", f32, {d});
    // build_encoder_graph takes its number of blocks from the size of this vector. The blocks
    // start out empty, and the loop stops at the first one that fails to bind.
    w.enc.assign(static_cast<size_t>(hp.enc_n_layers), MossEncBlock{});
    for (int32_t i = 0; i < hp.enc_n_layers && get.ok; ++i) {
        get.ok = audio_lm::bind_encoder_block(ctx, i, d, ff, false, k_tag, w.enc[static_cast<size_t>(i)]);
    }
    get(w.ad_fc1_w, "adaptor.fc1.weight", mat, {hp.adaptor_input_dim, H});
    get(w.ad_fc1_b, "adaptor.fc1.bias", f32, {H});
    get(w.ad_fc2_w, "adaptor.fc2.weight", mat, {H, H});
    get(w.ad_fc2_b, "adaptor.fc2.bias", f32, {H});
    get(w.ad_norm_w, "adaptor.norm_out.weight", f32, {H});
    get(w.ad_norm_b, "adaptor.norm_out.bias", f32, {H});
    if (!get.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Looked up directly because only the shape is checked here, not the type. The table must have
    // one row of dec_hidden values per vocabulary id, since prompt ids index it.
    w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (!w.token_embd) return load_fail("moss: missing tensor \"dec.token_embd.weight\"");
    if (w.token_embd->ne[0] != H || w.token_embd->ne[1] != hp.dec_vocab_size || w.token_embd->ne[2] != 1 ||
        w.token_embd->ne[3] != 1) {
        return load_fail("moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                         static_cast<long long>(w.token_embd->ne[0]), static_cast<long long>(w.token_embd->ne[1]),
                         static_cast<long long>(H), static_cast<long long>(hp.dec_vocab_size));
    }
    return kit::bind_blocks_and_norm(get, hp.decoder_shape(), true, "moss: ffn gate/up dtype mismatch at layer %d",
                                     w.dec, w.output_norm);
}

// Hotwords are possible only if the file's suffix can be rebuilt from its parts: head ids, the
// encoded instruction text, tail ids. If head is {1, 2}, the text encodes to {7, 8} and tail is
// {3}, the suffix must be exactly {1, 2, 7, 8, 3}. A match shows that moss_prompt_suffix can
// encode a longer instruction in the same place. A tokenizer that cannot encode, or fails to,
// simply means no support.
bool moss_supports_hotwords(const MossModel & m) {
    const MossHParams & hp = m.hp;
    if (hp.prompt_instruction.empty() || !m.tok.has_encoder()) return false;
    std::vector<int32_t> ids = hp.prompt_instruction_head_tokens, text;
    if (m.tok.encode(hp.prompt_instruction, text) != TRANSCRIBE_STATUS_OK) return false;
    ids.insert(ids.end(), text.begin(), text.end());
    ids.insert(ids.end(), hp.prompt_instruction_tail_tokens.begin(), hp.prompt_instruction_tail_tokens.end());
    return ids == hp.prompt_suffix_tokens;
}

// Sets what holds for each model of this family. The vocabulary feature is not among it, because
// it depends on the file's prompt and tokenizer; load_into decides it afterwards.
void apply_family_invariants(transcribe_model & m) {
    kit::set_lm_caps(m, TRANSCRIBE_TIMESTAMPS_SEGMENT, false, TRANSCRIBE_FEATURE_DIARIZATION);
}

namespace {

// Each step uses the results of the earlier ones and the first failure ends the load. Keys,
// tokenizer and mel geometry are settled before the weights are taken, so an unsuitable file is
// refused before that work starts.
transcribe_status load_into(MossModel & m, Loader & loader, const transcribe_model_load_params * params) {
    MossHParams & hp = m.hp;
    transcribe_status st = kit::read_header_and_keys(m, loader, apply_family_invariants, read_moss_hparams);
    if (st) return st;
    // Needs both the tokenizer and the prompt keys, so it has to follow read_header_and_keys. The
    // bit is written in both cases and does not depend on what was there before.
    if (moss_supports_hotwords(m)) {
        m.caps.features |= TRANSCRIBE_FEATURE_VOCABULARY;
    } else {
        m.caps.features &= ~TRANSCRIBE_FEATURE_VOCABULARY;
    }
    if ((st = audio_lm::check_tokenizer(m.tok, hp.dec_vocab_size, k_tag, hp.n_vocab_tokenizer, hp.bos_token_id,
                                        hp.eos_token_id))) {
        return st;
    }
    const audio_lm::DecoderShape shape = hp.decoder_shape();
    if (hp.dec_max_position_embeddings >= 1 && hp.hop_length >= 1 && hp.sample_rate >= 1) {
        // The last argument is the audio time of one token in milliseconds. With hop 160, merge 4
        // and 16 kHz it is 160 * 2 * 4 * 1000 / 16000 = 80. The guard above keeps a zero sample
        // rate out of the division. The prompt count covers only the fixed prefix and suffix ids.
        audio_lm::set_decoder_context(
            m, shape, static_cast<int32_t>(hp.prompt_prefix_tokens.size() + hp.prompt_suffix_tokens.size()),
            k_generation_reserve, static_cast<double>(hp.hop_length) * 2.0 * hp.audio_merge_size * 1000.0 / hp.sample_rate);
    }

    MelConfig mc = kit::mel_config(hp);
    if ((st = audio_lm::read_mel_tables(loader, k_tag, mc))) return st;
    // The encoder input holds num_mel_bins rows of the front end's output.
    if (hp.num_mels != hp.enc_num_mel_bins) {
        return load_fail("moss: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels,
                         hp.enc_num_mel_bins);
    }
    if ((st = kit::take_framed_mel(m, k_tag, mc))) return st;
    // Every window is padded to its full length before the encoder, whose
    // positions take two mel frames each ("per_utterance" and "global"
    // drop the last frame). A window of any other count fails every run.
    const int64_t window = window_samples(hp);
    // Counts frames for the padded window length, which is what encode_one passes to the front end
    // for the last window too. One test at load therefore covers every window of every run.
    const int64_t counted = m.mel->frame_count(static_cast<size_t>(window));
    const bool drops_last = mc.normalize == "per_utterance" || mc.normalize == "global";
    // If the front end counts 3001 frames for a window and the normalization drops the last one,
    // 3000 remain and fill 1500 positions. The guard keeps a count of zero from turning negative.
    const int64_t frames = drops_last && counted > 0 ? counted - 1 : counted;
    const int64_t most = 2 * static_cast<int64_t>(hp.enc_max_source_positions);
    // The same limits that build_encoder_graph applies to F, tested early so that a file that
    // could not encode anything fails at load. With 1500 positions, 3000 frames pass, while 3001
    // is odd and 3002 is too many.
    if (frames < 2 || frames % 2 != 0 || frames > most) {
        return load_fail("moss: stt.frontend.n_samples (%lld) gives %lld mel frames per window; the encoder's %d "
                         "positions take an even count from 2 to %lld",
                         static_cast<long long>(window), static_cast<long long>(frames), hp.enc_max_source_positions,
                         static_cast<long long>(most));
    }

    if ((st = audio_lm::take_weights(loader, params, k_tag, m, m.meta, build_moss_weights))) return st;
    // Must come after take_weights, which is handed build_moss_weights: the adaptor pointers
    // passed here are set by that function.
    return kit::pack_encoder_and_finish(m, {m.w.ad_fc1_w, m.w.ad_fc2_w}, shape, nullptr, k_tag);
}

}  // namespace

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model) {
    // The generic loader is handed load_into as the step that fills the model with everything
    // specific to moss.
    return model_load::load_model<MossModel>(loader, params, out_model, &arch, k_default_variant, load_into);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session) {
    return audio_lm::init_model_session<MossModel, MossSession>(model, &arch, params, true, true,
                                                                "moss init_context: KV cache allocation failed",
                                                                out_session);
}

}  // namespace transcribe::moss
