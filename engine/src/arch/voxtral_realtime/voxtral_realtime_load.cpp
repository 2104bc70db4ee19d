// Loading a voxtral_realtime model: capabilities, tokenizer and special
// tokens, the hyper-parameters with their checks, the front end, the tensor
// catalogue, weight placement and gate/up packing; and session creation.
#include <cstdio>
#include <memory>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/kit/header_keys.h"
#include "arch/kit/lm_load_start.h"
#include "arch/kit/layer_lookup.h"
#include "arch/kit/keys.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/mel_keys.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/try.h"
#include "audio_lm/decoder.h"
#include "audio_lm/load_keys.h"
#include "audio_lm/model.h"
#include "blocks/switches.h"
#include "core/env.h"
#include "core/log.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"
#include "loader/pack_weights.h"

namespace transcribe::voxtral_realtime {

using audio_lm::load_fail;
using audio_lm::req_u32;
using audio_lm::req_f32;
using audio_lm::req_str;

namespace {

// Runs after all keys are read, because many rules tie encoder, projector and decoder values
// together. The graph builders reshape by these numbers and apply fixed activations without
// checking again.
transcribe_status check_hparams(const HParams & hp) {
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 || hp.enc_ffn_dim < 1 ||
        hp.enc_num_mel_bins < 1 || hp.enc_sliding_window < 1) {
        return load_fail("voxtral_realtime: encoder hparams must be positive");
    }
    // The encoder's project() reshapes q, k and v with one head count, so grouped key/value heads
    // would not fit.
    if (hp.enc_n_heads != hp.enc_n_kv_heads) {
        return load_fail("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
    }
    // project_tokens folds downsample_factor frames into one vector: a width of 1280 and a factor
    // of 4 need an input of 5120. The product is taken in 64 bits so that absurd header values
    // cannot wrap into a match.
    if (static_cast<int64_t>(hp.proj_input_dim) != static_cast<int64_t>(hp.enc_d_model) * hp.proj_downsample_factor) {
        return load_fail("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)",
                         hp.proj_input_dim, static_cast<long long>(hp.enc_d_model) * hp.proj_downsample_factor);
    }
    TRANSCRIBE_TRY(audio_lm::check_decoder_sizes(hp, k_tag, "n_heads"));
    // build_weights looks up no separate output matrix, so the token embedding has to serve for
    // the logits too.
    if (!hp.dec_tie_word_embeddings) return load_fail("voxtral_realtime: decoder expects tied lm_head");
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return load_fail("voxtral_realtime: unsupported decoder hidden_act \"%s\"", hp.dec_hidden_act.c_str());
    }
    // Both names mean the same function, and block_rest applies it in any case through the SwiGLU
    // operation; another activation would load but compute wrong values.
    if (hp.enc_hidden_act != "silu" && hp.enc_hidden_act != "swish") {
        return load_fail("voxtral_realtime: unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
    }
    // project_tokens has the erf form of GELU built in.
    if (hp.proj_hidden_act != "gelu") {
        return load_fail("voxtral_realtime: unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
    }
    if (hp.time_embed_dim != hp.dec_hidden) {
        return load_fail("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim, hp.dec_hidden);
    }
    if (hp.frontend_type != "mel") {
        return load_fail("voxtral_realtime: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    }
    // The padding of every signal counts audio tokens of audio_length_per_tok
    // hops; without them no position could be reached (and the streams would
    // divide by zero).
    if (hp.proj_downsample_factor < 1 || hp.proj_audio_length_per_tok < 1 || hp.hop_length < 1 ||
        hp.sample_rate < 1) {
        return load_fail(
            "voxtral_realtime: downsample_factor, audio_length_per_tok, hop_length and sample_rate must be positive");
    }
    // Each frame reads win_length samples around its hop: a longer hop
    // leaves the audio between frames unheard (and pads every signal in
    // tokens of that many hops).
    TRANSCRIBE_TRY(kit::check_hop_within_window("voxtral_realtime", hp.hop_length, hp.win_length));
    // The encoder gives one embedding per 2 x downsample_factor mel frames;
    // every decoder position stands for one audio token of the padding.
    if (static_cast<int64_t>(hp.proj_audio_length_per_tok) != 2 * static_cast<int64_t>(hp.proj_downsample_factor)) {
        // For a factor of 4 the value must be 8: 8 mel frames become 4 in the stride-2 convolution
        // and then fold into 1 token.
        return load_fail("voxtral_realtime: audio_length_per_tok (%d) != 2*downsample_factor (%lld)",
                         hp.proj_audio_length_per_tok, 2 * static_cast<long long>(hp.proj_downsample_factor));
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// init_context itself allocates only dec_kv, so a session can end before the ada tensors were ever
// made; hence the null tests. The buffer goes before the context that describes the tensors in it.
Session::~Session() {
    dec_kv.free();
    batch_kv.free();
    enc_ring.free();
    if (ada_buffer) safe_buffer_free(ada_buffer);
    if (ada_ctx) ggml_free(ada_ctx);
}

// Stops at the first missing or invalid key and returns its status, leaving hp partly filled; hp
// may be used only after an OK.
transcribe_status read_hparams(const gguf_context * ctx, HParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::string r = "stt.voxtral_realtime.", e = r + "encoder.", p = r + "projector.", d = r + "decoder.",
                      t = r + "time.", f = "stt.frontend.";
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "n_layers", hp.enc_n_layers));
    // Checked right after reading, before build_weights sizes its block vector by this count.
    TRANSCRIBE_TRY(check_layer_count(ctx, "voxtral_realtime", e + "n_layers", hp.enc_n_layers));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "d_model", hp.enc_d_model));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "n_heads", hp.enc_n_heads));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "n_kv_heads", hp.enc_n_kv_heads));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "head_dim", hp.enc_head_dim));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "ffn_dim", hp.enc_ffn_dim));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "num_mel_bins", hp.enc_num_mel_bins));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "max_position_embeddings", hp.enc_max_position_embeddings));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "sliding_window", hp.enc_sliding_window));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, e + "rope_theta", hp.enc_rope_theta));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, e + "rms_norm_eps", hp.enc_rms_norm_eps));
    TRANSCRIBE_TRY(req_str(ctx, k_tag, e + "hidden_act", hp.enc_hidden_act));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, p + "downsample_factor", hp.proj_downsample_factor));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, p + "input_dim", hp.proj_input_dim));
    TRANSCRIBE_TRY(req_str(ctx, k_tag, p + "hidden_act", hp.proj_hidden_act));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, p + "audio_length_per_tok", hp.proj_audio_length_per_tok));
    TRANSCRIBE_TRY(audio_lm::read_decoder_keys(ctx, k_tag, d, "hidden_act", true, hp));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, d + "sliding_window", hp.dec_sliding_window));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, t + "default_num_delay_tokens", hp.time_default_num_delay_tokens));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, t + "embed_theta", hp.time_embed_theta));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, t + "embed_dim", hp.time_embed_dim));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, t + "ada_hidden", hp.time_ada_hidden));
    {
        // This key is optional: if absent, hp keeps its default, while a wrong type is an error. A
        // value too large for int32 turns negative in the cast (4294967295 becomes -1), and
        // load_into then refuses it.
        uint32_t v = 0;
        const KvResult kr = read_uint32_kv(ctx, (r + "streaming_pad_token_id").c_str(), v);
        if (kr == KV_WRONG_TYPE) return load_fail("voxtral_realtime: streaming_pad_token_id wrong type");
        if (kr == KV_READ) hp.streaming_pad_token_id = static_cast<int32_t>(v);
    }
    TRANSCRIBE_TRY(req_str(ctx, k_tag, f + "type", hp.frontend_type));
    TRANSCRIBE_TRY(kit::read_frame_geometry_keys(ctx, hp, kit::tagged_u32(k_tag), kit::tagged_str(k_tag)));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, f + "global_log_mel_max", hp.global_log_mel_max));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, f + "dither", hp.dither));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, f + "pre_emphasis", hp.pre_emphasis));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, f + "f_min", hp.f_min));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, f + "f_max", hp.f_max));
    // Files may leave out these last three keys; they then get reflect padding, slaney
    // normalization and centred frames.
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, (f + "pad_mode").c_str(), k_tag, "reflect", hp.pad_mode));
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, (f + "mel_norm").c_str(), k_tag, "slaney", hp.mel_norm));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, (f + "center").c_str(), k_tag, true, hp.center));
    return check_hparams(hp);
}

// Looks up every tensor by name with the types and shape that the hyper-parameters imply. A failed
// lookup clears get.ok, which stops the layer loops and becomes the load error at the end. The
// pointers in w refer to tensors owned by ctx.
transcribe_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Norms, biases and the frequency table must be F32; convolution kernels may also be F16. Only
    // the matrices get the wider list from matrix_types.
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32}, kernel = {GGML_TYPE_F32, GGML_TYPE_F16};
    const auto & m = audio_lm::matrix_types();
    const int64_t M = hp.enc_num_mel_bins, d = hp.enc_d_model, f = hp.enc_ffn_dim;
    // The attention width is heads times head size and need not equal d_model: q, k and v map d to
    // A, and attn.out maps A back to d.
    const int64_t A = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
    const int64_t H = hp.dec_hidden, V = hp.dec_vocab_size, I = hp.dec_intermediate;
    const int64_t Q = static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim;
    // With fewer key/value heads than query heads this is smaller than Q: 32 and 8 heads of size
    // 128 give Q = 4096 and KV = 1024.
    const int64_t KV = static_cast<int64_t>(hp.dec_n_kv_heads) * hp.dec_head_dim;
    kit::TensorLookup get{ctx, k_tag};
    get(w.conv0_w, "enc.conv.0.weight", kernel, {3, M, d});
    get(w.conv0_b, "enc.conv.0.bias", f32, {d});
    get(w.conv1_w, "enc.conv.1.weight", kernel, {3, d, d});
    get(w.conv1_b, "enc.conv.1.bias", f32, {d});
    get(w.enc_norm, "enc.final_norm.weight", f32, {d});
    w.enc.assign(static_cast<size_t>(hp.enc_n_layers), EncBlock{});
    for (int32_t i = 0; i < hp.enc_n_layers && get.ok; ++i) {
        EncBlock & b = w.enc[static_cast<size_t>(i)];
        const kit::LayerLookup blk{get, "enc.blocks", i};
        blk(b.norm_attn, "norm_attn.weight", f32, {d});
        blk(b.q_w, "attn.q.weight", m, {d, A});
        blk(b.q_b, "attn.q.bias", f32, {A});
        blk(b.k_w, "attn.k.weight", m, {d, A});
        blk(b.v_w, "attn.v.weight", m, {d, A});
        blk(b.v_b, "attn.v.bias", f32, {A});
        blk(b.out_w, "attn.out.weight", m, {A, d});
        blk(b.out_b, "attn.out.bias", f32, {d});
        blk(b.norm_ffn, "norm_ffn.weight", f32, {d});
        blk(b.gate, "ffn.gate.weight", m, {d, f});
        blk(b.up, "ffn.up.weight", m, {d, f});
        blk(b.down_w, "ffn.down.weight", m, {f, d});
        blk(b.down_b, "ffn.down.bias", f32, {d});
        // get.ok is tested first because a failed lookup may have left gate or up null.
        if (get.ok && b.gate->type != b.up->type) {
            return load_fail("voxtral_realtime: enc ffn gate/up dtype mismatch at layer %d", i);
        }
    }
    get(w.proj1, "proj.linear_1.weight", m, {hp.proj_input_dim, H});
    get(w.proj2, "proj.linear_2.weight", m, {H, H});
    get(w.token_embd, "dec.token_embd.weight", m, {H, V});
    // load_into stores the addresses of the gate_up fields of these blocks, so the vector must
    // keep its size once it is filled.
    w.dec.assign(static_cast<size_t>(hp.dec_n_layers), DecBlock{});
    for (int32_t i = 0; i < hp.dec_n_layers && get.ok; ++i) {
        DecBlock & b = w.dec[static_cast<size_t>(i)];
        const kit::LayerLookup blk{get, "dec.blocks", i};
        blk(b.norm_attn, "norm_attn.weight", f32, {H});
        blk(b.norm_ffn, "norm_ffn.weight", f32, {H});
        blk(b.q, "attn.q.weight", m, {H, Q});
        blk(b.k, "attn.k.weight", m, {H, KV});
        blk(b.v, "attn.v.weight", m, {H, KV});
        blk(b.o, "attn.o.weight", m, {Q, H});
        blk(b.gate, "ffn.gate.weight", m, {H, I});
        blk(b.up, "ffn.up.weight", m, {H, I});
        blk(b.down, "ffn.down.weight", m, {I, H});
        // The two ada matrices form a bottleneck, from H down to time_ada_hidden and back to H,
        // without biases.
        blk(b.ada1, "ada.linear_1.weight", m, {H, hp.time_ada_hidden});
        blk(b.ada2, "ada.linear_2.weight", m, {hp.time_ada_hidden, H});
        // load_into hands each pair to pack_gate_up with a single output tensor, and a tensor has
        // one type.
        if (get.ok && b.gate->type != b.up->type) {
            return load_fail("voxtral_realtime: dec ffn gate/up dtype mismatch at layer %d", i);
        }
    }
    get(w.output_norm, "dec.output_norm.weight", f32, {H});
    get(w.inv_freq, "dec.time_embed.inv_freq", f32, {hp.time_embed_dim / 2});
    return get.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// Sets what holds for the whole family whatever the header says: no timestamps, but streaming and
// realtime use. It is passed to read_header_and_keys as a callback.
void apply_family_invariants(transcribe_model & m) {
    kit::set_lm_caps(m, TRANSCRIBE_TIMESTAMPS_NONE, false);
    m.caps.streaming = true;
    m.caps.realtime = true;
}

namespace {

// The order matters: hyper-parameters size the tensor catalogue, the tokenizer check comes before
// the special ids are used, and packing needs the weights in place. Each step returns on the first
// nonzero status.
transcribe_status load_into(Model & m, Loader & loader, const transcribe_model_load_params * params) {
    HParams & hp = m.hp;
    transcribe_status st = kit::read_header_and_keys(m, loader, apply_family_invariants, read_hparams);
    if (st) return st;
    m.caps.max_audio_ms = 0;
    if ((st = audio_lm::check_tokenizer_vocab(m.tok, hp.dec_vocab_size, k_tag, hp.n_vocab_tokenizer, hp.bos_token_id,
                                              hp.eos_token_id))) {
        return st;
    }
    m.sp.bos = hp.bos_token_id;
    m.sp.streaming_pad = hp.streaming_pad_token_id;
    m.sp.eos = hp.eos_token_id;
    m.sp.n_left_pad = 32;
    // A negative id stands for one that neither the header nor the tokenizer supplied.
    if (m.sp.bos < 0 || m.sp.eos < 0) return load_fail("voxtral_realtime: tokenizer missing bos/eos id");
    // Every prompt begins with the begin token, looked up in the embedding:
    // an id outside the vocabulary would read past the table.
    if (m.sp.bos >= hp.dec_vocab_size) {
        return load_fail("voxtral_realtime: bos_token_id (%d) must be below vocab_size (%d)", m.sp.bos,
                         hp.dec_vocab_size);
    }
    // Every prompt position looks the pad up in the embedding: an id outside
    // the vocabulary would read past the table.
    if (m.sp.streaming_pad < 0 || m.sp.streaming_pad >= hp.dec_vocab_size) {
        return load_fail("voxtral_realtime: invalid streaming_pad token id");
    }

    // The tables are read into the config before it is checked, and the mel front end is built
    // only from a config that passed, so m.mel stays empty after a failure.
    MelConfig mc = kit::mel_config(hp);
    mc.global_log_mel_max = hp.global_log_mel_max;
    if ((st = audio_lm::read_mel_tables(loader, k_tag, mc))) return st;
    // A front end that cannot run is refused here, not at every run.
    if ((st = model_load::check_mel_config(mc, k_tag))) return st;
    m.mel.emplace(mc);

    // build_weights is passed as a callback and fills m.w, so the lists of matrices below can be
    // gathered only after this call.
    if ((st = audio_lm::take_weights(loader, params, k_tag, m, m.meta, build_weights))) return st;
    // Every use of the encoder's and projector's matrices goes through
    // blocks::linear / blocks::matmul.
    std::vector<products::WeightToPack> mats = {m.w.proj1, m.w.proj2};
    // Convolution kernels, norms and biases stay out of the list: conv_gelu and rms use their
    // weights directly rather than through the matrix helpers. Decoder matrices are not in it
    // either; their gate/up pairs are joined separately below.
    for (const EncBlock & b : m.w.enc) mats.insert(mats.end(), {b.q_w, b.k_w, b.v_w, b.out_w, b.gate, b.up, b.down_w});
    if ((st = products::pack_weights(m.plan, mats, k_tag, m.packed))) return st;
    m.w.dec_q8 = m.plan.paths.q8;
    std::vector<causal_lm::GateUpEntry> entries;
    // The loop must bind by reference: the entry keeps the address of b.gate_up, and with a copy
    // of the block the packed tensor would be written to a dead local instead of the model.
    for (DecBlock & b : m.w.dec) entries.push_back({b.gate, b.up, &b.gate_up});
    st = causal_lm::pack_gate_up(m.plan.primary, hp.dec_hidden, hp.dec_intermediate, entries.data(), entries.size(),
                                 m.gate_up, k_tag, blocks::read_gate_up_placement());
    // A failure part way frees what was packed so far; after success the packed tensors stay in
    // m.gate_up for as long as the model uses them.
    if (st) m.gate_up.free();
    return st;
}

}  // namespace

// The family's own steps are all in load_into; load_model calls it for a Model and reports the
// result through out_model.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model) {
    return model_load::load_model<Model>(loader, params, out_model, &arch, k_default_variant, load_into);
}

// Comparing ops with this family's table is what makes the static_cast to Model valid; a model of
// another family is refused. On failure out_session is left unwritten.
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session) {
    if (!model || model->ops != &arch || !out_session) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto & m = static_cast<const Model &>(*model);
    // Held by unique_ptr so that the early return below destroys the session and whatever it
    // holds; ownership passes to the caller only at release().
    std::unique_ptr<Session> s = audio_lm::new_session<Session>(model, params, true, true);
    const HParams & hp = m.hp;
    // Only the decoder cache is made here, with room for 2048 positions. Its element type is taken
    // from the session, so the session must exist first.
    if (!causal_lm::kv_init(s->dec_kv, m.plan.primary, 2048, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                            audio_lm::kv_type_of(*s))) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime init_context: KV cache allocation failed — out of memory.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    *out_session = s.release();
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::voxtral_realtime
