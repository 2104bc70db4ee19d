// Loading a cohere model: keys and their checks, capabilities, front end, the
// tensor catalogue, back ends and weights, then the three fix-ups (batch-norm
// folding, the query bias folded into the position biases, point-wise
// weights widened on the CPU).
#include <cstdarg>
#include <cstdio>

#include "arch/cohere/cohere.h"
#include "arch/kit/header_keys.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/mel_keys.h"
#include "arch/kit/keys.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/try.h"
#include "arch/kit/size_checks.h"
#include "core/log.h"
#include "frontend/real_fft.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"
#include "loader/tagged_keys.h"

namespace transcribe::cohere {

namespace {

// Passed to the shared readers and checks as the family's tag. It is also the template argument of
// u32 below, so it has to stay a constant expression.
constexpr const char * k_tag = "cohere";
constexpr transcribe_status kBad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

using transcribe::tagged_keys::fail;

constexpr auto u32 = kit::required_u32<k_tag>;

// Runs as the last step of read_cohere_hparams, so a caller that gets OK from there holds values
// that have passed every test here. The tests stop at the first failure, so one load reports one
// problem even when several keys are unusable.
transcribe_status check(const CohereHParams & hp) {
    TRANSCRIBE_TRY(encdec::check_encoder_sizes(geometry(hp), k_tag));
    TRANSCRIBE_TRY(kit::check_stack_sizes(k_tag, "decoder",
                                          {hp.dec_n_layers, hp.dec_hidden, hp.dec_n_heads, hp.dec_inner, hp.dec_max_seq_len},
                                          "decoder hidden", hp.dec_hidden, hp.dec_n_heads));
    TRANSCRIBE_TRY(encdec::check_decoder_activation(hp.dec_activation, k_tag));
    TRANSCRIBE_TRY(kit::check_mel_frame(k_tag, hp));
    if (hp.frontend_type != "mel") {
        return fail("cohere: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    }
    if (hp.window != "hann") {
        return fail("cohere: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
    }
    if (hp.normalize != "per_feature") {
        return fail("cohere: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                    hp.normalize.c_str());
    }
    // The test is on the transform length alone: an n_fft of 512 passes, while 400 is refused even
    // if the window itself is 400 samples long.
    if (!is_power_of_two(hp.n_fft)) return fail("cohere: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
        return fail("cohere: unsupported frontend pad_mode \"%s\" (only \"reflect\" and \"constant\" are implemented)",
                    hp.pad_mode.c_str());
    }
    return TRANSCRIBE_STATUS_OK;
}

// Initialised by position, so an entry added, dropped or moved here shifts all those after it into
// the wrong field of encdec::Texts. The entries with % are format strings: the number, type and
// order of their conversions must stay as they are, for instance two integers in the step failure
// message.
const encdec::Texts k_texts = {
    "cohere",
    -1,
    "enc.final",
    "enc_dec_proj.out",
    "encoder.block_mid.out",
    "encoder.block_last.out",
    "encoder.final",
    "encoder.enc_dec_proj",
    encdec::DecoderTaps::EveryBlock,
    true,
    "cohere kv_cache: unsupported kv_type=%d (only F16/F32)",
    "cohere run: model has no MelFrontend (load skipped?)",
    "cohere run: ggml_init for compute_ctx failed — out of memory.",
    "cohere run: encoder graph compute failed (%d)",
    "cohere run: KV cache allocation failed — out of memory. Lower transcribe_session_params.n_ctx or shorten the "
    "audio.",
    "cohere run: a %d-token decoder prompt does not fit the %d-token decoder context; raise "
    "transcribe_session_params.n_ctx",
    "cohere run: ggml_init for cross_kv failed — out of memory.",
    "cohere run: cross_kv graph allocation failed — out of memory.",
    "cohere run: ggml_init for decoder prompt failed — out of memory.",
    "cohere run: decoder prompt graph allocation failed — out of memory.",
    "cohere run: new_compute_ctx failed (step) — out of memory.",
    "cohere run: step compute failed (%d, n_past=%d)",
    nullptr,
    nullptr,
    "cohere run: output truncated at %d tokens — decode reached the context/budget before end-of-stream; transcript "
    "may be incomplete.",
    "cohere encode_one_to_host: ggml_init failed — out of memory.",
    "cohere run_batch: batched KV cache allocation failed — out of memory.",
    "cohere run_batch: ggml_init for cross_kv failed — out of memory.",
    "cohere run_batch: cross_kv graph allocation failed — out of memory.",
};

// A decoder block's tensors in the order they are looked up.
using L = encdec::DecoderLayer;
using T = encdec::DecoderTensor;
// Each row pairs a member of the layer with the end of its tensor name and the shape it must have.
// The two feed-forward matrices have opposite shapes: dense_in widens to the inner size, so its
// bias is a VecF, and dense_out comes back, so its bias is a VecD. Swapping those kinds would
// refuse a good file unless both sizes were equal.
const std::vector<T> k_decoder_tensors = {
    {&L::norm_self_w, "norm_self.weight", T::VecD},       {&L::norm_self_b, "norm_self.bias", T::VecD},
    {&L::self_q_w, "self_attn.q.weight", T::MatDD},       {&L::self_q_b, "self_attn.q.bias", T::VecD},
    {&L::self_k_w, "self_attn.k.weight", T::MatDD},       {&L::self_k_b, "self_attn.k.bias", T::VecD},
    {&L::self_v_w, "self_attn.v.weight", T::MatDD},       {&L::self_v_b, "self_attn.v.bias", T::VecD},
    {&L::self_o_w, "self_attn.out.weight", T::MatDD},     {&L::self_o_b, "self_attn.out.bias", T::VecD},
    {&L::norm_cross_w, "norm_cross.weight", T::VecD},     {&L::norm_cross_b, "norm_cross.bias", T::VecD},
    {&L::cross_q_w, "cross_attn.q.weight", T::MatDD},     {&L::cross_q_b, "cross_attn.q.bias", T::VecD},
    {&L::cross_k_w, "cross_attn.k.weight", T::MatDD},     {&L::cross_k_b, "cross_attn.k.bias", T::VecD},
    {&L::cross_v_w, "cross_attn.v.weight", T::MatDD},     {&L::cross_v_b, "cross_attn.v.bias", T::VecD},
    {&L::cross_o_w, "cross_attn.out.weight", T::MatDD},   {&L::cross_o_b, "cross_attn.out.bias", T::VecD},
    {&L::norm_ff_w, "norm_ff.weight", T::VecD},           {&L::norm_ff_b, "norm_ff.bias", T::VecD},
    {&L::ff_up_w, "ff.dense_in.weight", T::MatDF},        {&L::ff_up_b, "ff.dense_in.bias", T::VecF},
    {&L::ff_down_w, "ff.dense_out.weight", T::MatFD},     {&L::ff_down_b, "ff.dense_out.bias", T::VecD},
};

// The order matters: the header has to be read before the ids are taken from m.tok, and the
// hyper-parameters before the geometry, the audio limit and the mel configuration derived from
// them. The network comes last because its tensor shapes are looked up with these sizes.
transcribe_status load_into(CohereModel & m, Loader & loader, const transcribe_model_load_params * params) {
    // Points at the constant table above, which lives as long as the program, so the model has
    // nothing to release.
    m.texts = &k_texts;
    // 3, 4. Capabilities, languages and the vocabulary.
    apply_family_invariants(m);
    TRANSCRIBE_TRY(kit::read_model_header(loader, m));

    // 5, 6. Hyper-parameters and what they publish.
    TRANSCRIBE_TRY(read_cohere_hparams(loader.gguf, m.hp));
    // A reference, not a copy: the vocabulary size and ids written below must land in the model,
    // and the tensor callback reads the same object.
    CohereHParams & hp = m.hp;
    m.geo = geometry(hp);
    m.caps.max_audio_ms = cohere_max_audio_ms(hp);
    // With a value below 1 the decoder context is simply not published; the load itself carries
    // on.
    if (hp.dec_max_seq_len >= 1 && hp.subsampling_factor >= 1 && hp.hop_length >= 1 && hp.sample_rate >= 1) {
        // The prompt length goes along because its ten positions are taken before the first
        // generated token.
        encdec::publish_decoder_context(m, k_prompt_tokens);
    }

    // 7. Ids from the vocabulary.
    hp.vocab_size = static_cast<int32_t>(m.tok.tokens.size());
    hp.bos_id = m.tok.bos_id;
    hp.eos_id = m.tok.eos_id;
    // An id below zero means the vocabulary names no end token. Decoding needs one to know where a
    // transcript stops, so the load ends here; bos_id is stored without such a test.
    if (hp.eos_id < 0) {
        return fail("cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter");
    }
    // The shared base works on encdec::Model and cannot see CohereHParams, so it needs its own
    // copy of the id.
    m.eos_id = hp.eos_id;

    // 8 - 13. Front end, tensors, back ends, weight data and the fix-ups,
    // the query bias folded into the position biases among them.
    const MelConfig mel = kit::mel_config(hp);
    TRANSCRIBE_TRY(encdec::check_frontend(mel, loader, k_tag));
    // The first callback fills m.w with tensors found by name and shape. The second reads weight
    // values back, so it can only run once the data is in place. Its cast down holds because
    // load_into is only handed a CohereModel.
    return encdec::load_network(
        m, loader, params, mel, [&](ggml_context * meta) { return build_cohere_weights(meta, hp, m.w); },
        [](encdec::Model & base) { return fuse_encoder_q_bias(static_cast<CohereModel &>(base)); });
}

}  // namespace

const encdec::Texts & texts() { return k_texts; }

// Fields are written as they are read, so after a failure hp may be partly filled and must not be
// used. Keys are read in a fixed order, which decides which missing one is reported first.
transcribe_status read_cohere_hparams(const gguf_context * ctx, CohereHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::string E = "stt.cohere.encoder.", D = "stt.cohere.decoder.";
    TRANSCRIBE_TRY(encdec::read_encoder_keys(ctx, k_tag, E, hp));
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, k_tag, D + "n_layers", hp.dec_n_layers, u32));
    TRANSCRIBE_TRY(u32(ctx, (D + "hidden_size").c_str(), hp.dec_hidden));
    TRANSCRIBE_TRY(u32(ctx, (D + "n_heads").c_str(), hp.dec_n_heads));
    TRANSCRIBE_TRY(u32(ctx, (D + "inner_size").c_str(), hp.dec_inner));
    TRANSCRIBE_TRY(u32(ctx, (D + "max_seq_len").c_str(), hp.dec_max_seq_len));
    TRANSCRIBE_TRY(read_required_string_kv(ctx, (D + "activation").c_str(), k_tag, hp.dec_activation));
    TRANSCRIBE_TRY(u32(ctx, "stt.cohere.decoder_start_token_id", hp.decoder_start_token_id));
    // Both head switches may be absent from the file and then count as true; the decoder sizes
    // above have no such default.
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.cohere.head.log_softmax", k_tag, true, hp.head_log_softmax));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, "stt.cohere.head.tied_weights", k_tag, true, hp.head_tied));
    TRANSCRIBE_TRY(kit::read_mel_keys(ctx, k_tag, hp.frontend_type, hp));
    return check(hp);
}

// The decoder fields are only copied, with no division or other arithmetic, so check can call this
// on values that are not yet validated.
encdec::Geometry geometry(const CohereHParams & hp) {
    encdec::Geometry g = encdec::encoder_geometry(hp);
    g.dec_layers = hp.dec_n_layers;
    g.dec_width = hp.dec_hidden;
    g.dec_heads = hp.dec_n_heads;
    g.dec_ff = hp.dec_inner;
    g.dec_max_positions = hp.dec_max_seq_len;
    // Every name other than "relu" gives false here, without an error. Refusing unsupported names
    // is left to check_decoder_activation, which check calls.
    g.relu = hp.dec_activation == "relu";
    g.log_softmax = hp.head_log_softmax;
    return g;
}

// Fills w with pointers to tensors that belong to ctx; nothing is copied, so w is usable only as
// long as ctx is. On failure w may be partly filled.
transcribe_status build_cohere_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const encdec::Geometry g = geometry(hp);
    TRANSCRIBE_TRY(encdec::find_encoder_tensors(ctx, g, k_tag, w));
    const auto & M = encdec::matrix_types();
    const auto & F = encdec::f32_types();
    const int64_t D = hp.enc_d_model, H = hp.dec_hidden, I = hp.dec_inner;
    // A failed lookup is noted in get.ok instead of returning, so several lookups can follow one
    // another and be tested once. Leaving out the final test would let a missing tensor through as
    // a success.
    kit::TensorLookup get{ctx, k_tag};
    get(w.proj_w, "enc_dec_proj.weight", M, {D, H});
    get(w.proj_b, "enc_dec_proj.bias", F, {H});
    if (!get.ok) return kBad;

    // Looked up directly because its second dimension, the number of tokens, is not among the
    // expected sizes: it is learnt from the tensor itself, and only the width can be compared.
    w.tok_emb = ggml_get_tensor(ctx, "dec.embed.token.weight");
    if (!w.tok_emb) return fail("cohere: missing tensor \"dec.embed.token.weight\"");
    if (w.tok_emb->ne[0] != H) {
        return fail("cohere: dec.embed.token.weight ne[0]=%lld, expected %lld", static_cast<long long>(w.tok_emb->ne[0]),
                    static_cast<long long>(H));
    }
    // The row count becomes the required length of head.bias: an embedding of {1024, 16000} calls
    // for a bias of 16000 values, one for each token scored.
    const int64_t V = w.tok_emb->ne[1];
    // The same tensor under a second name, not a copy: whatever changes the data of one changes
    // the other.
    w.head_w = w.tok_emb;
    get(w.pos_emb, "dec.embed.pos_enc", F, {H, hp.dec_max_seq_len});
    get(w.emb_norm_w, "dec.embed.norm.weight", F, {H});
    get(w.emb_norm_b, "dec.embed.norm.bias", F, {H});

    encdec::find_decoder_layers(get, "dec.blocks.", hp.dec_n_layers, H, I, k_decoder_tensors, w.dec);
    get(w.final_norm_w, "dec.final_norm.weight", F, {H});
    get(w.final_norm_b, "dec.final_norm.bias", F, {H});
    get(w.head_b, "head.bias", F, {V});
    (void) D;
    // Covers every lookup made through get since the earlier test, the decoder blocks included.
    return get.ok ? TRANSCRIBE_STATUS_OK : kBad;
}

void apply_family_invariants(CohereModel & m) {
    m.caps.struct_size = sizeof(transcribe_capabilities);
    m.caps.sample_rate = 16000;
    m.caps.max_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    m.caps.translate = false;
    // The bit is added with OR, so feature bits that are already set survive.
    m.caps.features |= 0x08;
}

// Relative-position attention uses the query in two sums, (q + u) with the keys and (q + v) with
// the positions. With q = Wx + b, adding b to both u and v gives the same scores and saves an
// addition at run time. For one element, b = 0.5, u = 0.25 and v = -0.1 become u = 0.75 and v =
// 0.4. Must run once per model, after the weights are loaded, since it clears q_b.
transcribe_status fuse_encoder_q_bias(CohereModel & m) {
    if (m.w.enc.empty()) return TRANSCRIBE_STATUS_OK;
    const size_t n = m.w.enc.size();
    // Room for the headers of two tensors per block, 48 for 24 blocks, plus a little slack. The
    // last field, no_alloc, keeps the tensor data out of this context; it gets its own buffer
    // below.
    ggml_init_params ip = {2 * n * ggml_tensor_overhead() + 256, nullptr, true};
    // Kept in the model, as is the buffer, because the blocks go on pointing at these tensors
    // after the function returns.
    m.qbias_ctx = ggml_init(ip);
    if (!m.qbias_ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> u(n), v(n);
    for (size_t i = 0; i < n; ++i) {
        const encdec::EncoderBlock & b = m.w.enc[i];
        // Duplicates type and shape only. The values are undefined until they are written in the
        // second loop.
        u[i] = ggml_dup_tensor(m.qbias_ctx, b.pos_bias_u);
        v[i] = ggml_dup_tensor(m.qbias_ctx, b.pos_bias_v);
        ggml_set_name(u[i], ggml_get_name(b.pos_bias_u));
        ggml_set_name(v[i], ggml_get_name(b.pos_bias_v));
    }
    // One buffer for all tensors of the context, so it can only be made once the loop above has
    // created every one of them.
    m.qbias_buffer = ggml_backend_alloc_ctx_tensors(m.qbias_ctx, m.plan.primary);
    if (!m.qbias_buffer) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    // Marks the buffer as holding weights, which the ggml scheduler takes into account when it
    // chooses a back end for the operations that use them.
    ggml_backend_buffer_set_usage(m.qbias_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const size_t D = static_cast<size_t>(m.hp.enc_d_model);
    std::vector<float> bq(D), pu(D), pv(D);
    for (size_t i = 0; i < n; ++i) {
        encdec::EncoderBlock & b = m.w.enc[i];
        // Goes through host memory because the tensors may live on a device. Each read takes D
        // floats, so all three tensors must be F32 and hold at least enc_d_model values.
        ggml_backend_tensor_get(b.q_b, bq.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(b.pos_bias_u, pu.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(b.pos_bias_v, pv.data(), 0, D * sizeof(float));
        for (size_t k = 0; k < D; ++k) {
            pu[k] += bq[k];
            pv[k] += bq[k];
        }
        ggml_backend_tensor_set(u[i], pu.data(), 0, D * sizeof(float));
        ggml_backend_tensor_set(v[i], pv.data(), 0, D * sizeof(float));
        // The block is switched over only after its old values have been read and the sums
        // written. The old tensors stay where they are, just no longer used by the block.
        b.pos_bias_u = u[i];
        b.pos_bias_v = v[i];
        // Left in place, the bias would count twice, once in the query and once in the position
        // biases.
        b.q_b = nullptr;
    }
    log_msg(TRANSCRIBE_LOG_INFO, "cohere: fused Q bias into pos_u/pos_v for %zu encoder blocks", n);
    return TRANSCRIBE_STATUS_OK;
}

// The limit follows from the length of the encoder's position table: 8 positions, with a factor of
// 8 and 10 ms per mel frame, cover 64 frames, or 640 ms.
int64_t cohere_max_audio_ms(const CohereHParams & hp) {
    return encdec::max_audio_ms(hp.pos_emb_max_len, hp.subsampling_factor, hp.hop_length, hp.sample_rate);
}

int32_t cohere_predict_t_enc(int32_t n_mel_frames, int32_t factor) { return encdec::predict_t_enc(n_mel_frames, factor); }

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model) {
    return model_load::load_model<CohereModel>(loader, params, out_model, &arch, k_default_variant, load_into);
}

}  // namespace transcribe::cohere
