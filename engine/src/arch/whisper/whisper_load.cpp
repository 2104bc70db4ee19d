// A whisper model from a GGUF file: keys, vocabulary, front end, the tensor
// catalogue, weight placement and languages; and the family's sessions.
#include <cstdio>
#include <memory>
#include <tuple>

#include "arch/whisper/whisper.h"
#include "arch/kit/open_session.h"
#include "arch/kit/host_values.h"
#include "arch/kit/mel_keys.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/tensor_types.h"
#include "arch/kit/try.h"
#include "audio_lm/model.h"
#include "core/env.h"
#include "core/log.h"
#include "loader/pack_weights.h"
#include "loader/loader.h"
#include "loader/model_load.h"
#include "runtime/session_compute.h"

namespace transcribe::whisper {

namespace {

// A separate constant from the one in the hparams source, each local to its own unit; change both
// to keep the log prefix the same.
constexpr const char * k_tag = "whisper";

}  // namespace

// Takes over both tables and builds the front end from them. An unsupported normalize leaves out
// as it was, while a config that fails its check leaves it empty, because the reset comes in
// between.
transcribe_status install_mel_from_buffers(const WhisperHParams & hp, std::vector<float> && filterbank,
                                           std::vector<float> && window, std::unique_ptr<MelFrontend> & out) {
    const auto & f = hp.frontend;
    MelConfig mc = kit::mel_config(f);
    // Both names select the same mode: "whisper_logmel" is the family's own name for it in the
    // file, and MelConfig is given "per_utterance" in either case.
    if (f.normalize == "whisper_logmel" || f.normalize == "per_utterance") {
        mc.normalize = "per_utterance";
    } else {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper: unsupported fe_normalize='%s'", f.normalize.c_str());
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Moved in before check_mel_config runs, so that the check sees the config with its tables in
    // place.
    mc.mel_filterbank = std::move(filterbank);
    mc.window_weights = std::move(window);
    out.reset();
    // A front end that cannot run is refused here, not at every run.
    TRANSCRIBE_TRY(model_load::check_mel_config(mc, k_tag));
    out = std::make_unique<MelFrontend>(mc);
    return TRANSCRIBE_STATUS_OK;
}

// Finds each tensor by name and checks its type and shape against hp, storing only pointers into
// ctx, so ctx must outlive w. Shapes are in ggml order, innermost dimension first: {d, f} is a
// matrix taking d inputs to f outputs. Lookup failures are collected in get.ok, and w is complete
// only on OK.
transcribe_status build_whisper_weights(ggml_context * ctx, const WhisperHParams & hp, WhisperWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::vector<ggml_type> & matrix = kit::matrix_types();
    // The convolution kernels get a shorter type list than the matrices; norms, biases, position
    // tables and front end tables must be F32.
    const std::vector<ggml_type> kernel = {GGML_TYPE_F32, GGML_TYPE_F16};
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    const int64_t M = hp.encoder.num_mel_bins;
    const int64_t N = hp.frontend.n_fft;
    const int64_t de = hp.encoder.d_model;
    const int64_t fe = hp.encoder.ffn_dim;
    const int64_t dd = hp.decoder.d_model;
    const int64_t fd = hp.decoder.ffn_dim;

    kit::TensorLookup get{ctx, k_tag};
    // One buffer shared by all block names: the pointer fmt returns is valid only until the next
    // fmt call, so each name must be used in the lookup that asked for it.
    char buf[128];
    // Names are "<blocks>.<i>.<part>".
    auto fmt = [&](const char * blocks, int i, const char * part) -> const char * {
        std::snprintf(buf, sizeof buf, "%s.%d.%s", blocks, i, part);
        return buf;
    };
    auto norm = [&](const char * block, int i, const char * name, ggml_tensor *& weight, ggml_tensor *& bias,
                    int64_t d) {
        // The part name needs its own buffer, because fmt prints it into buf, and snprintf may not
        // read from the buffer it writes.
        char part[64];
        std::snprintf(part, sizeof part, "%s.weight", name);
        get(weight, fmt(block, i, part), f32, {d});
        std::snprintf(part, sizeof part, "%s.bias", name);
        get(bias, fmt(block, i, part), f32, {d});
    };
    // One attention: the key projection has no bias.
    auto attention = [&](const char * block, int i, const char * name, int64_t d, ggml_tensor *& q_w,
                         ggml_tensor *& q_b, ggml_tensor *& k_w, ggml_tensor *& v_w, ggml_tensor *& v_b,
                         ggml_tensor *& out_w, ggml_tensor *& out_b) {
        char part[64];
        const auto named = [&](const char * leaf) {
            // Built in two steps: "cross_attn" and "k.weight" give "cross_attn.k.weight", which
            // fmt turns into "dec.blocks.2.cross_attn.k.weight" for block 2.
            std::snprintf(part, sizeof part, "%s.%s", name, leaf);
            return fmt(block, i, part);
        };
        get(q_w, named("q.weight"), matrix, {d, d});
        get(q_b, named("q.bias"), f32, {d});
        get(k_w, named("k.weight"), matrix, {d, d});
        get(v_w, named("v.weight"), matrix, {d, d});
        get(v_b, named("v.bias"), f32, {d});
        get(out_w, named("out.weight"), matrix, {d, d});
        get(out_b, named("out.bias"), f32, {d});
    };
    // fc1 widens from d to f and fc2 narrows back, so the biases follow the output side: f values
    // for fc1 and d for fc2.
    auto ffn = [&](const char * block, int i, int64_t d, int64_t f, ggml_tensor *& fc1_w, ggml_tensor *& fc1_b,
                   ggml_tensor *& fc2_w, ggml_tensor *& fc2_b) {
        get(fc1_w, fmt(block, i, "ffn.fc1.weight"), matrix, {d, f});
        get(fc1_b, fmt(block, i, "ffn.fc1.bias"), f32, {f});
        get(fc2_w, fmt(block, i, "ffn.fc2.weight"), matrix, {f, d});
        get(fc2_b, fmt(block, i, "ffn.fc2.bias"), f32, {d});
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
    // Stops before the block list is allocated when one of the tensors outside the blocks has
    // already failed.
    if (!get.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Fills the list with fresh blocks, dropping pointers from an earlier call. It isn't resized
    // inside the loop, so the reference b stays valid.
    w.enc.assign(static_cast<size_t>(hp.encoder.n_layers), WhisperEncBlock{});
    for (int i = 0; i < hp.encoder.n_layers && get.ok; ++i) {
        WhisperEncBlock & b = w.enc[static_cast<size_t>(i)];
        const char * block = "enc.blocks";
        norm(block, i, "norm_attn", b.norm_attn_w, b.norm_attn_b, de);
        attention(block, i, "attn", de, b.q_w, b.q_b, b.k_w, b.v_w, b.v_b, b.out_w, b.out_b);
        norm(block, i, "norm_ffn", b.norm_ffn_w, b.norm_ffn_b, de);
        ffn(block, i, de, fe, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
    }
    get(w.token_embd, "dec.token_embd.weight", matrix, {dd, hp.decoder.vocab_size});
    get(w.dec_pos_emb, "dec.pos_emb.weight", f32, {dd, hp.decoder.max_target_positions});
    get(w.dec_final_norm_w, "dec.final_norm.weight", f32, {dd});
    get(w.dec_final_norm_b, "dec.final_norm.bias", f32, {dd});
    if (!get.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    w.dec.assign(static_cast<size_t>(hp.decoder.n_layers), WhisperDecBlock{});
    for (int i = 0; i < hp.decoder.n_layers && get.ok; ++i) {
        WhisperDecBlock & b = w.dec[static_cast<size_t>(i)];
        const char * block = "dec.blocks";
        norm(block, i, "norm_self", b.norm_self_w, b.norm_self_b, dd);
        attention(block, i, "self_attn", dd, b.self_q_w, b.self_q_b, b.self_k_w, b.self_v_w, b.self_v_b,
                  b.self_out_w, b.self_out_b);
        norm(block, i, "norm_cross", b.norm_cross_w, b.norm_cross_b, dd);
        // Uses the decoder width for keys and values too, though they are computed from encoder
        // output; check() has made the two widths equal.
        attention(block, i, "cross_attn", dd, b.cross_q_w, b.cross_q_b, b.cross_k_w, b.cross_v_w, b.cross_v_b,
                  b.cross_out_w, b.cross_out_b);
        norm(block, i, "norm_ffn", b.norm_ffn_w, b.norm_ffn_b, dd);
        ffn(block, i, dd, fd, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b);
    }
    // The loop ends quietly after a block with a failed lookup, so the result has to be taken from
    // get.ok here.
    return get.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Needs the pointers from build_whisper_weights and the plan from place_weights, so it comes after
// both in load_into.
transcribe_status pack_encoder_products(WhisperModel & m) {
    // Every use of these goes through blocks::linear / blocks::matmul (the
    // encoder graph only); the convolution kernels stay with ggml's convolution.
    std::vector<products::WeightToPack> weights;
    // Six matrices per block, so a 4-layer encoder lists 24. Biases, norms and all decoder weights
    // are left out.
    for (const WhisperEncBlock & b : m.w.enc) weights.insert(weights.end(), {b.q_w, b.k_w, b.v_w, b.out_w, b.fc1_w, b.fc2_w});
    return products::pack_weights(m.plan, weights, k_tag, m.packed);
}

namespace {

// The order matters: the hyperparameters size the tables and the catalogue, the catalogue precedes
// placement and packing, and the tokenizer must be loaded before the language tokens are looked
// up. The first failure ends the load.
transcribe_status load_into(WhisperModel & m, Loader & loader, const transcribe_model_load_params * params) {
    TRANSCRIBE_TRY(read_whisper_hparams(loader.gguf, m.hp));
    TRANSCRIBE_TRY(m.tok.load(loader.gguf));
    // Set after load so that it replaces whatever the tokenizer took from the file.
    m.tok.pre = "gpt2";

    const WhisperHParams & hp = m.hp;
    // A real FFT of n_fft points has n_fft / 2 + 1 distinct bins: 400 gives 201, and with 80 mel
    // bands the filterbank holds 16080 values.
    const size_t n_bins = static_cast<size_t>(hp.frontend.n_fft / 2 + 1);
    std::vector<float> filterbank, window;
    for (auto [name, count, out] :
         {std::tuple{"frontend.mel_filterbank", static_cast<size_t>(hp.frontend.num_mels) * n_bins, &filterbank},
          std::tuple{"frontend.window", static_cast<size_t>(hp.frontend.n_fft), &window}}) {
        TRANSCRIBE_TRY(kit::read_optional_f32_table(loader, k_tag, name, count, *out));
    }
    TRANSCRIBE_TRY(install_mel_from_buffers(hp, std::move(filterbank), std::move(window), m.mel));

    // m.w will point into this context, so the model has to keep it for as long as the weights are
    // used.
    m.weights_ctx = loader.take_meta();
    if (!m.weights_ctx) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    TRANSCRIBE_TRY(build_whisper_weights(m.weights_ctx, hp, m.w));
    TRANSCRIBE_TRY(audio_lm::place_weights(loader, params, k_tag, m.weights_ctx, m.plan, m.storage, m));
    TRANSCRIBE_TRY(pack_encoder_products(m));

    apply_family_invariants(m);
    // Starts from an empty list, so the languages come from the file's keys alone.
    m.set_languages({});
    TRANSCRIBE_TRY(read_capability_kv(loader.gguf, m.caps));
    TRANSCRIBE_TRY(read_languages_kv(loader.gguf, m));

    m.lang_codes.clear();
    m.lang_tokens.clear();
    for (int32_t i = 0; i < m.caps.n_languages; ++i) {
        const char * code = m.caps.languages[i];
        if (!code || !*code) continue;
        // Tested after the file's keys have been read. Without detection lang_tokens stays empty
        // while lang_codes is still filled, so the two can be indexed together only when
        // lang_detect is set.
        if (m.caps.lang_detect) {
            // The code "en" is looked up as "<|en|>". One language without its token fails the
            // whole load.
            const std::string piece = std::string("<|") + code + "|>";
            const int32_t id = m.tok.find(piece);
            if (id < 0) {
                log_msg(TRANSCRIBE_LOG_ERROR, "whisper: language '%s' has no '%s' token in tokenizer vocab", code,
                        piece.c_str());
                return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            }
            m.lang_tokens.push_back(id);
        }
        // Added only after the token was found, so with detection on, entry i of both lists
        // belongs to the same language.
        m.lang_codes.emplace_back(code);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status whisper_load(Loader & loader, const transcribe_model_load_params * params,
                               transcribe_model ** out_model) {
    return model_load::load_model<WhisperModel>(loader, params, out_model, &arch, k_default_variant, load_into);
}

// The body runs before the members and the base class are destroyed, so the cache and encoder
// output are freed while the rest of the session still exists.
WhisperSession::~WhisperSession() {
    cache.free();
    enc_out.free();
    mel.clear();
    enc_host.clear();
    traces.clear();
}

transcribe_status whisper_init_context(transcribe_model * model, const transcribe_session_params * params,
                                       transcribe_session ** out_session) {
    // open_session handles the generic part and calls back with the session and model in their
    // concrete types to start the session.
    return kit::open_session<WhisperSession, WhisperModel>(
        model, arch, out_session,
        [&](WhisperSession & s, WhisperModel & m) { kit::start_session(s, m, params, true, true); });
}

int32_t n_chunk_traces(const transcribe_session * session) {
    // A session that session_of rejects counts as having no traces; the cast below is reached only
    // past this test.
    if (!kit::session_of(session, arch)) return 0;
    return static_cast<int32_t>(static_cast<const WhisperSession *>(session)->traces.size());
}

transcribe_status get_chunk_trace(const transcribe_session * session, int32_t index,
                                  transcribe_whisper_chunk_trace * out) {
    // out is tested first because the next line reads from it. A rejected session has a count of
    // 0, which puts every index out of range, so this test also guards the cast below. With 3
    // traces, valid indexes are 0 to 2.
    if (!out || index < 0 || index >= n_chunk_traces(session)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The caller must set struct_size beforehand. A smaller struct is refused because the copy
    // writes sizeof *out bytes; a larger one is accepted.
    if (out->struct_size < sizeof *out) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    *out = static_cast<const WhisperSession *>(session)->traces[static_cast<size_t>(index)];
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
