// Loading a sensevoice GGUF file: capability, language and tokenizer keys,
// the family's keys and their checks, the tensor table, back ends, weight
// data and the filterbank front end with the file's CMVN vectors.
#include <cstdio>
#include <memory>

#include "arch/sensevoice/sensevoice.h"
#include "arch/kit/header_keys.h"
#include "arch/kit/host_values.h"
#include "arch/kit/keys.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/new_session.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/tensor_types.h"
#include "arch/kit/try.h"
#include "arch/kit/size_checks.h"
#include "audio_lm/model.h"
#include "core/log.h"
#include "loader/pack_weights.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"

namespace transcribe::sensevoice {

namespace {

constexpr transcribe_status kBad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// Binds the family name to the shared reader once, so it can be called directly and also be handed
// to read_layer_count as the reader.
constexpr auto read_u32 = kit::required_u32<k_name>;

// The accepted storage types by role: k_f32 for norms, biases, CMVN vectors and the query table,
// k_f32_f16 for the FSMN kernels, k_matrix for the weights of linear products.
const std::vector<ggml_type> & k_f32 = kit::f32_types();
const std::vector<ggml_type> & k_f32_f16 = kit::kernel_types();
const std::vector<ggml_type> & k_matrix = kit::matrix_types();

constexpr kit::BindTensor<k_name> bind{};

// Returns the load error as well as logging, so a check can report and leave in one statement.
transcribe_status fail(const char * what) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", what);
    return kBad;
}

// The checks after every key is read, in order; one error line each.
transcribe_status check_hparams(const SenseVoiceHParams & hp) {
    // Some messages quote strings from the file; snprintf cuts them to this buffer, whatever their
    // length.
    char msg[512];
    // n_blocks counts the projecting first block, so at least 2 leaves one block for the main
    // stack; tp_blocks may be 0. Refusing n_heads below 1 here also keeps the remainder in the
    // next check from dividing by zero.
    if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 || hp.d_ff < 1 ||
        hp.kernel_size < 1 || hp.kernel_size % 2 == 0) {
        std::snprintf(msg, sizeof msg,
                      "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d "
                      "d_ff=%d kernel=%d — kernel must be positive and odd)",
                      hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
        return fail(msg);
    }
    if (hp.d_model % hp.n_heads != 0) {
        std::snprintf(msg, sizeof msg, "sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model,
                      hp.n_heads);
        return fail(msg);
    }
    TRANSCRIBE_TRY(kit::check_frame_sizes(k_name, hp, {hp.lfr_m, hp.lfr_n}));
    TRANSCRIBE_TRY(kit::check_hop_within_window("sensevoice", hp.hop_length, hp.win_length));
    // Widened to 64 bits before multiplying, so large values from the file cannot overflow and
    // match d_input by accident. With 80 mel bands and lfr_m 7, d_input must be 560.
    const int64_t product = int64_t(hp.num_mels) * hp.lfr_m;
    if (hp.d_input != product) {
        std::snprintf(msg, sizeof msg, "sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld",
                      hp.d_input, hp.num_mels, hp.lfr_m, static_cast<long long>(product));
        return fail(msg);
    }
    const struct {
        const std::string & value;
        const char * want;
        const char * fmt;
    } texts[] = {
        {hp.attention_type, "sanm", "sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)"},
        {hp.frontend_type, "kaldi_fbank_lfr",
         "sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {hp.window, "hamming", "sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)"},
        {hp.normalize, "per_feature",
         "sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)"},
        {hp.fbank_style, "kaldi_htk", "sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)"},
    };
    for (const auto & t : texts) {
        // The left side is a std::string, so this compares the characters and not the pointers.
        if (t.value != t.want) {
            std::snprintf(msg, sizeof msg, t.fmt, t.value.c_str());
            return fail(msg);
        }
    }
    // The encoder is one graph of at most k_graph_nodes nodes; a stack that
    // cannot fit is refused here rather than failing every run.
    if (int64_t(hp.n_blocks) + hp.tp_blocks > k_max_blocks) {
        // The limit works out as (8192 - 128) / 72 = 112 blocks over both stacks: 100 + 12 passes,
        // 100 + 13 is refused.
        std::snprintf(msg, sizeof msg, "sensevoice: %lld SAN-M blocks do not fit the encoder graph (at most %d)",
                      static_cast<long long>(int64_t(hp.n_blocks) + hp.tp_blocks), k_max_blocks);
        return fail(msg);
    }
    // Every query row indexes the 16-row table enc.embed.weight; a row
    // beyond it would read outside the table at run time.
    const struct {
        const char * key;
        int32_t row;
    } rows[] = {{"lang_auto", hp.lang_auto}, {"lang_zh", hp.lang_zh},   {"lang_en", hp.lang_en},
                {"lang_yue", hp.lang_yue},   {"lang_ja", hp.lang_ja},   {"lang_ko", hp.lang_ko},
                {"lang_nospeech", hp.lang_nospeech}, {"withitn", hp.withitn}, {"woitn", hp.woitn}};
    for (const auto & r : rows) {
        // Rows 0 to 15 pass. The event and emotion rows are constants inside that range and need
        // no check.
        if (r.row < 0 || r.row >= k_query_rows) {
            std::snprintf(msg, sizeof msg,
                          "sensevoice: stt.sensevoice.special.%s = %u lies outside the %d rows of enc.embed.weight",
                          r.key, static_cast<unsigned>(r.row), k_query_rows);
            return fail(msg);
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

using kit::host_f32;

// Fills the model in dependency order: header keys bring the tokenizer, whose size fixes the CTC
// head's shape; the hyperparameters fix the other shapes; the front end needs loaded CMVN data;
// packing comes last because it needs the bound weights. A failing step ends the load with its
// status.
transcribe_status load_into(SenseVoiceModel & m, Loader & loader, const transcribe_model_load_params * params) {
    // 3.
    apply_family_invariants(m);
    m.set_languages({});
    // 4.
    TRANSCRIBE_TRY(kit::read_header_keys(loader.gguf, k_name, m));
    TRANSCRIBE_TRY(read_sensevoice_hparams(loader.gguf, m.hp));
    // 5.
    m.hp.vocab_size = static_cast<int32_t>(m.tok.tokens.size());
    m.caps.max_audio_ms = int64_t(k_trained_window_s) * 1000;
    // 6 to 9.
    TRANSCRIBE_TRY(audio_lm::take_weights(loader, params, k_name, m, m.weights_ctx, build_sensevoice_weights));
    // 10.
    KaldiFbankParams fp;
    fp.num_mels = m.hp.num_mels;
    fp.sample_rate = m.hp.sample_rate;
    fp.win_length = m.hp.win_length;
    fp.hop_length = m.hp.hop_length;
    fp.lfr_m = m.hp.lfr_m;
    fp.lfr_n = m.hp.lfr_n;
    // check_hparams has already made d_input equal num_mels x lfr_m, so this agrees with the
    // stacked frame the two settings above describe.
    fp.out_dim = m.hp.d_input;
    fp.upscale_samples = m.hp.upscale_samples;
    fp.apply_cmvn = true;
    // The CMVN vectors are applied on the host by the front end, which is why the encoder graph
    // takes its features as already normalised and does not use these two tensors.
    fp.cmvn_shift = host_f32(m.w.cmvn_shift);
    fp.cmvn_scale = host_f32(m.w.cmvn_scale);
    auto fbank = std::make_unique<KaldiFbankFrontend>(std::move(fp));
    // A null result means the parameters are usable. The front end moves into the model only after
    // this test, so m.fbank does not receive a rejected one.
    if (const char * problem = fbank->params_problem()) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice: frontend config unusable: %s", problem);
        return kBad;
    }
    m.fbank = std::move(fbank);
    // The blocks' products (all through blocks::linear); the FSMN kernels
    // are convolved and stay as they are.
    std::vector<products::WeightToPack> weights;
    // Four matrices per block: the joint query/key/value projection, the attention output and the
    // two feed-forward layers. The CTC head is not in the list.
    auto add = [&](const SenseVoiceBlock & b) {
        weights.insert(weights.end(), {b.qkv_w, b.attn_out_w, b.ffn_w1, b.ffn_w2});
    };
    add(m.w.first);
    for (const SenseVoiceBlock & b : m.w.blocks) add(b);
    for (const SenseVoiceBlock & b : m.w.tp_blocks) add(b);
    return products::pack_weights(m.plan, weights, k_name, m.packed);
}

}  // namespace

// Runs before the file's keys are read, so it sets what holds for the family whatever the file
// says. No timestamps are offered, in line with decode_and_populate, which reports one segment of
// kind NONE.
void apply_family_invariants(SenseVoiceModel & m) {
    m.caps.struct_size = sizeof(transcribe_capabilities);
    m.caps.sample_rate = 16000;
    m.caps.translate = false;
    m.caps.max_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    // Or-ed in, so feature bits that are already set survive.
    m.caps.features |= 0x08 | TRANSCRIBE_FEATURE_ITN;
}

// Reads every key first and checks ranges and combinations only at the end, because several checks
// compare encoder keys with front-end keys. hp is written in place, so after a failure it may be
// partly filled. vocab_size is not read here; load_into sets it.
transcribe_status read_sensevoice_hparams(const gguf_context * ctx, SenseVoiceHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::string E = "stt.sensevoice.encoder.", S = "stt.sensevoice.special.";
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, k_name, E + "n_blocks", hp.n_blocks, read_u32));
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, k_name, E + "tp_blocks", hp.tp_blocks, read_u32));
    TRANSCRIBE_TRY(read_u32(ctx, (E + "d_model").c_str(), hp.d_model));
    TRANSCRIBE_TRY(read_u32(ctx, (E + "d_input").c_str(), hp.d_input));
    TRANSCRIBE_TRY(read_u32(ctx, (E + "n_heads").c_str(), hp.n_heads));
    TRANSCRIBE_TRY(read_u32(ctx, (E + "d_ff").c_str(), hp.d_ff));
    TRANSCRIBE_TRY(read_u32(ctx, (E + "kernel_size").c_str(), hp.kernel_size));
    TRANSCRIBE_TRY(read_u32(ctx, (E + "sanm_shift").c_str(), hp.sanm_shift));
    TRANSCRIBE_TRY(read_required_string_kv(ctx, (E + "attention_type").c_str(), k_name, hp.attention_type));
    // The one optional key among those read directly here; true stands in when the file lacks it.
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, (E + "normalize_before").c_str(), k_name, true, hp.normalize_before));
    TRANSCRIBE_TRY(read_u32(ctx, (S + "lang_auto").c_str(), hp.lang_auto));
    TRANSCRIBE_TRY(read_u32(ctx, (S + "lang_zh").c_str(), hp.lang_zh));
    TRANSCRIBE_TRY(read_u32(ctx, (S + "lang_en").c_str(), hp.lang_en));
    TRANSCRIBE_TRY(read_u32(ctx, (S + "lang_yue").c_str(), hp.lang_yue));
    TRANSCRIBE_TRY(read_u32(ctx, (S + "lang_ja").c_str(), hp.lang_ja));
    TRANSCRIBE_TRY(read_u32(ctx, (S + "lang_ko").c_str(), hp.lang_ko));
    TRANSCRIBE_TRY(read_u32(ctx, (S + "lang_nospeech").c_str(), hp.lang_nospeech));
    TRANSCRIBE_TRY(read_u32(ctx, (S + "withitn").c_str(), hp.withitn));
    TRANSCRIBE_TRY(read_u32(ctx, (S + "woitn").c_str(), hp.woitn));
    TRANSCRIBE_TRY(kit::read_fbank_keys(ctx, k_name, hp.frontend_type, hp));
    return check_hparams(hp);
}

// d_in differs from d_model only for the first block. It sizes the attention norm and the input
// side of the qkv matrix; everything after that works on d_model values.
transcribe_status load_block(ggml_context * ctx, const char * prefix, int32_t d_in, int32_t d_model, int32_t d_ff,
                             int32_t kernel_size, SenseVoiceBlock & b) {
    const std::string p = prefix;
    const int64_t din = d_in, d = d_model, ff = d_ff, K = kernel_size;
    // Shapes are innermost first. With d_in 560 and d_model 512, qkv.weight is [560, 1536], the
    // three projections side by side in one matrix. The FSMN kernel {K, 1, d} holds one filter of
    // K taps per channel. The chain stops at the first tensor that fails to bind.
    const bool ok = bind(ctx, p + ".norm_attn.weight", k_f32, {din}, b.norm1_w) &&
                    bind(ctx, p + ".norm_attn.bias", k_f32, {din}, b.norm1_b) &&
                    bind(ctx, p + ".attn.qkv.weight", k_matrix, {din, 3 * d}, b.qkv_w) &&
                    bind(ctx, p + ".attn.qkv.bias", k_f32, {3 * d}, b.qkv_b) &&
                    bind(ctx, p + ".attn.out.weight", k_matrix, {d, d}, b.attn_out_w) &&
                    bind(ctx, p + ".attn.out.bias", k_f32, {d}, b.attn_out_b) &&
                    bind(ctx, p + ".attn.fsmn.weight", k_f32_f16, {K, 1, d}, b.fsmn_w) &&
                    bind(ctx, p + ".norm_ffn.weight", k_f32, {d}, b.norm2_w) &&
                    bind(ctx, p + ".norm_ffn.bias", k_f32, {d}, b.norm2_b) &&
                    bind(ctx, p + ".ffn.fc1.weight", k_matrix, {d, ff}, b.ffn_w1) &&
                    bind(ctx, p + ".ffn.fc1.bias", k_f32, {ff}, b.ffn_b1) &&
                    bind(ctx, p + ".ffn.fc2.weight", k_matrix, {ff, d}, b.ffn_w2) &&
                    bind(ctx, p + ".ffn.fc2.bias", k_f32, {d}, b.ffn_b2);
    return ok ? TRANSCRIBE_STATUS_OK : kBad;
}

transcribe_status build_sensevoice_weights(ggml_context * ctx, const SenseVoiceHParams & hp, SenseVoiceWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Guards the call order: without the tokenizer's size the CTC head has no expected shape.
    if (hp.vocab_size <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                hp.vocab_size);
        return kBad;
    }
    const int64_t din = hp.d_input, d = hp.d_model, V = hp.vocab_size;
    if (!bind(ctx, "frontend.cmvn.shift", k_f32, {din}, w.cmvn_shift) ||
        !bind(ctx, "frontend.cmvn.scale", k_f32, {din}, w.cmvn_scale) ||
        !bind(ctx, "enc.embed.weight", k_f32, {din, k_query_rows}, w.embed)) {
        return kBad;
    }
    TRANSCRIBE_TRY(load_block(ctx, "enc.encoders0.0", hp.d_input, hp.d_model, hp.d_ff, hp.kernel_size, w.first));
    char prefix[64];
    // The first block is kept apart in w.first, so n_blocks = 50 gives 49 entries here, named
    // enc.encoders.0 to enc.encoders.48. Sizing the vector up front lets load_block fill each
    // entry in place.
    w.blocks.assign(static_cast<size_t>(hp.n_blocks - 1), SenseVoiceBlock{});
    for (int32_t i = 0; i < hp.n_blocks - 1; ++i) {
        std::snprintf(prefix, sizeof prefix, "enc.encoders.%d", i);
        TRANSCRIBE_TRY(load_block(ctx, prefix, hp.d_model, hp.d_model, hp.d_ff, hp.kernel_size,
                                  w.blocks[static_cast<size_t>(i)]));
    }
    if (!bind(ctx, "enc.after_norm.weight", k_f32, {d}, w.after_norm_w) ||
        !bind(ctx, "enc.after_norm.bias", k_f32, {d}, w.after_norm_b)) {
        return kBad;
    }
    // With tp_blocks = 0 the vector is empty and the loop does nothing, but the tp-norm tensors
    // below are still required, as the graph applies that norm in either case.
    w.tp_blocks.assign(static_cast<size_t>(hp.tp_blocks), SenseVoiceBlock{});
    for (int32_t i = 0; i < hp.tp_blocks; ++i) {
        std::snprintf(prefix, sizeof prefix, "enc.tp_encoders.%d", i);
        TRANSCRIBE_TRY(load_block(ctx, prefix, hp.d_model, hp.d_model, hp.d_ff, hp.kernel_size,
                                  w.tp_blocks[static_cast<size_t>(i)]));
    }
    // V ties the head to the tokenizer, so each output column of the log-probabilities has a token
    // entry for decoding.
    if (!bind(ctx, "enc.tp_norm.weight", k_f32, {d}, w.tp_norm_w) ||
        !bind(ctx, "enc.tp_norm.bias", k_f32, {d}, w.tp_norm_b) ||
        !bind(ctx, "ctc.head.weight", k_matrix, {d, V}, w.ctc_w) || !bind(ctx, "ctc.head.bias", k_f32, {V}, w.ctc_b)) {
        return kBad;
    }
    return TRANSCRIBE_STATUS_OK;
}

// The shared loader gets the model type, this family's operation table, the default variant name
// and load_into as the step that does the family's work.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out) {
    return model_load::load_model<SenseVoiceModel>(loader, params, out, &arch, k_default_variant, load_into);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    // The session type must be SenseVoiceSession, since decode_and_populate writes to its
    // token_ids buffer.
    return kit::new_session<SenseVoiceSession>(model, arch, params, out);
}

}  // namespace transcribe::sensevoice
