// Loading a canary_qwen model: capabilities, tokenizer, the keys and their
// checks, chat pieces and the two fixed prompt segments, the front end, the
// tensor catalogue, weight placement, the load-time fix-ups (fused batch
// norm, F32 copies of convolution and BF16 linear weights), gate/up packing;
// and session creation.
#include <cmath>
#include <cstdio>

#include "arch/canary_qwen/canary_qwen.h"
#include "arch/kit/batch_norm_fold.h"
#include "arch/kit/header_keys.h"
#include "arch/kit/lm_load_start.h"
#include "arch/kit/lm_load_steps.h"
#include "arch/kit/mel_keys.h"
#include "arch/kit/pre_encode_lookup.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/try.h"
#include "audio_lm/load_keys.h"
#include "core/log.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"
#include "loader/weights.h"
#include "loader/pack_weights.h"

namespace transcribe::canary_qwen {

using audio_lm::load_fail;
using audio_lm::req_u32;

namespace {

// Runs once all keys are read and before any tensor is bound, so the code that sizes or divides by
// these values may rely on them. The first failing check decides the message.
transcribe_status check_hparams(const CanaryQwenHParams & hp) {
    // The conditional avoids a remainder by zero. 16 heads with 8 key/value heads pass, 16 with 6
    // fail (remainder 4); 0 with 0 passes here and is refused by the positivity check further
    // down.
    if (hp.dec_n_kv_heads == 0 ? hp.dec_n_heads != 0 : hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
        return load_fail("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", k_tag, hp.dec_n_heads,
                         hp.dec_n_kv_heads);
    }
    int32_t attn_width = 0;
    // The product is formed in 64 bits so that two large stored values cannot wrap before the size
    // check narrows it.
    if (const transcribe_status st =
            checked_size(k_tag, "dec.n_heads x dec.head_dim", int64_t(hp.dec_n_heads) * hp.dec_head_dim, attn_width)) {
        return st;
    }
    if (attn_width != hp.dec_hidden) {
        return load_fail("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", k_tag, hp.dec_n_heads,
                         hp.dec_head_dim, hp.dec_hidden);
    }
    // attn_width equals dec.hidden from here on. Encoder rows take the place of token embeddings,
    // so the two widths must be the same.
    if (hp.output_dim != attn_width) {
        return load_fail(
            "%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream", k_tag,
            hp.output_dim, attn_width);
    }
    if (hp.audio_locator_id < 0) return load_fail("%s: audio_locator_id must be >= 0", k_tag);
    if (hp.enc_subsampling_factor != 8 || hp.num_mels != 128) {
        return load_fail("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", k_tag,
                         hp.enc_subsampling_factor, hp.num_mels);
    }
    // Sizes the graphs divide by or shape tensors with: zero or negative
    // values (stored values of 2^31 and more) would crash the first run.
    if (hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_d_model % hp.enc_n_heads != 0 || hp.enc_d_ff < 1 ||
        hp.enc_conv_kernel < 1 || hp.enc_conv_kernel % 2 == 0 || hp.enc_subsampling_channels < 1 ||
        hp.enc_n_layers < 0) {
        return load_fail(
            "%s: encoder geometry unusable (d_model %d, n_heads %d, d_ff %d, conv_kernel %d, "
            "subsampling_channels %d, n_layers %d): sizes must be positive, d_model divisible by n_heads and "
            "the kernel odd",
            k_tag, hp.enc_d_model, hp.enc_n_heads, hp.enc_d_ff, hp.enc_conv_kernel, hp.enc_subsampling_channels,
            hp.enc_n_layers);
    }
    // The encoder may have no blocks, which build_encoder_graph handles, but the decoder needs at
    // least one layer.
    if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_intermediate < 1 || hp.dec_n_heads < 1 ||
        hp.dec_head_dim < 1 || hp.dec_vocab_size < 1 || hp.dec_max_position_embeddings < 1) {
        return load_fail("%s: decoder hparams must be positive", k_tag);
    }
    // The placeholder is looked up in the embedding.
    if (hp.audio_locator_id >= hp.dec_vocab_size) {
        return load_fail("%s: audio_locator_id (%d) must be below vocab_size (%d)", k_tag, hp.audio_locator_id,
                         hp.dec_vocab_size);
    }
    return TRANSCRIBE_STATUS_OK;
}

// F32 copies of `refs` whose type is `from`, on `backend`, in a context and
// buffer the caller owns; each slot then points at its copy. When any was
// promoted, `done_message` (a format of the count) is logged at info level.
transcribe_status promote(ggml_backend_t backend, std::vector<ggml_tensor **> refs, ggml_type from,
                          const char * alloc_message, const char * trait_message, const char * done_message,
                          ggml_context *& ctx_out, ggml_backend_buffer_t & buf_out) {
    // Kept are slots that hold a tensor of the wanted type in one flat run, which to_float needs,
    // and that pack_encoder_products has not already packed.
    std::vector<ggml_tensor **> todo;
    for (ggml_tensor ** r : refs)
        if (r && *r && (*r)->type == from && ggml_is_contiguous(*r) && !products::is_packed(*r)) todo.push_back(r);
    // Nothing to do is a success: the context and buffer of the caller stay null, and the model's
    // destructor accepts that.
    if (todo.empty()) return TRANSCRIBE_STATUS_OK;
    // The context is created without data memory (last field true) and holds just the tensor
    // headers; the values go into the backend buffer allocated below.
    ggml_init_params ip = {todo.size() * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    if (!ctx) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> copies;
    for (ggml_tensor ** r : todo) {
        ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, GGML_MAX_DIMS, (*r)->ne);
        ggml_set_name(t, ggml_get_name(*r));
        copies.push_back(t);
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buf) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s", alloc_message);
        ggml_free(ctx);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const auto * traits = ggml_get_type_traits(from);
    // A missing converter is not an error. No slot has been changed yet, so the model goes on with
    // its original weights once the unused buffer and context are released.
    if (!traits || !traits->to_float) {
        log_msg(TRANSCRIBE_LOG_WARN, "%s", trait_message);
        safe_buffer_free(buf);
        ggml_free(ctx);
        return TRANSCRIBE_STATUS_OK;
    }
    // Both scratch vectors are reused from tensor to tensor, so they grow to the largest weight
    // only.
    std::vector<char> raw;
    std::vector<float> full;
    for (size_t i = 0; i < todo.size(); ++i) {
        // The source is fetched through the slot before the slot is redirected. Its own memory is
        // not released here, so a 1024 x 1024 weight of 2 MiB in a 16-bit type costs another 4 MiB
        // as F32.
        ggml_tensor * src = *todo[i];
        const int64_t n = ggml_nelements(src);
        raw.resize(ggml_nbytes(src));
        full.resize(static_cast<size_t>(n));
        ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
        traits->to_float(raw.data(), full.data(), n);
        ggml_backend_tensor_set(copies[i], full.data(), 0, full.size() * sizeof(float));
        *todo[i] = copies[i];
    }
    // Ownership passes to the caller only at this point; the failing paths above free what they
    // made themselves.
    ctx_out = ctx;
    buf_out = buf;
    log_msg(TRANSCRIBE_LOG_INFO, done_message, todo.size());
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Keys are read in an order that matters in one place: the projection width may be absent and then
// needs the decoder width. Any other missing key ends the load.
transcribe_status read_canary_qwen_hparams(const gguf_context * ctx, CanaryQwenHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::string e = "stt.canary_qwen.encoder.", d = "stt.canary_qwen.decoder.", f = "stt.frontend.";
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "n_layers", hp.enc_n_layers));
    // Checked straight after reading because build_canary_qwen_weights sizes its block vector from
    // this count.
    TRANSCRIBE_TRY(check_layer_count(ctx, "canary_qwen", e + "n_layers", hp.enc_n_layers));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "d_model", hp.enc_d_model));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "n_heads", hp.enc_n_heads));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "d_ff", hp.enc_d_ff));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "conv_kernel", hp.enc_conv_kernel));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "subsampling_factor", hp.enc_subsampling_factor));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "subsampling_channels", hp.enc_subsampling_channels));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "pos_emb_max_len", hp.enc_pos_emb_max_len));
    // Read as a required key whose absence only logs: it defaults to the
    // decoder width below.
    if (req_u32(ctx, k_tag, "stt.canary_qwen.perception.output_dim", hp.output_dim) != TRANSCRIBE_STATUS_OK)
        hp.output_dim = 0;
    // Unlike the projection width this has no default: build_prompt repeats this id once per audio
    // frame.
    if (read_token_id_kv(ctx, "stt.canary_qwen.perception.audio_locator_id", hp.audio_locator_id) != KV_READ) {
        return load_fail("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", k_tag);
    }
    TRANSCRIBE_TRY(audio_lm::read_decoder_keys(ctx, k_tag, d, nullptr, true, hp));
    // Has to follow read_decoder_keys, which fills dec_hidden. A stored width of 0 gets the same
    // default as an absent key.
    if (hp.output_dim == 0) hp.output_dim = hp.dec_hidden;
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, f + "sample_rate", hp.sample_rate));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, f + "num_mels", hp.num_mels));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, f + "n_fft", hp.n_fft));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, f + "win_length", hp.win_length));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, f + "hop_length", hp.hop_length));
    TRANSCRIBE_TRY(read_required_f32_kv(ctx, (f + "pre_emphasis").c_str(), k_tag, hp.pre_emphasis));
    TRANSCRIBE_TRY(read_required_f32_kv(ctx, (f + "f_min").c_str(), k_tag, hp.f_min));
    TRANSCRIBE_TRY(read_required_f32_kv(ctx, (f + "f_max").c_str(), k_tag, hp.f_max));
    TRANSCRIBE_TRY(read_required_string_kv(ctx, (f + "pad_mode").c_str(), k_tag, hp.pad_mode));
    TRANSCRIBE_TRY(read_required_string_kv(ctx, (f + "normalize").c_str(), k_tag, hp.normalize));
    return check_hparams(hp);
}

// Binds the slots of w to tensors that ctx already describes, checking each name, type and shape;
// w holds plain pointers and owns nothing. A failed lookup clears get.ok, which stops the block
// loop and is turned into one error at the end.
transcribe_status build_canary_qwen_weights(ggml_context * ctx, const CanaryQwenHParams & hp, CanaryQwenWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::vector<ggml_type> f32 = {GGML_TYPE_F32};
    const auto & lin = audio_lm::matrix_types();
    const int64_t C = hp.enc_subsampling_channels, d = hp.enc_d_model, ff = hp.enc_d_ff, K = hp.enc_conv_kernel;
    const int64_t h = hp.enc_n_heads, O = hp.output_dim, H = hp.dec_hidden, V = hp.dec_vocab_size;
    // Mel bands left after the subsampling: 128 / 8 = 16.
    const int64_t Fp = hp.num_mels / hp.enc_subsampling_factor;
    kit::TensorLookup get{ctx, k_tag};
    kit::find_pre_encode(get, C, Fp, d, w.pre);
    // The vector gets its final size here. The promotion steps take addresses of slots inside it,
    // so it must not be resized while they run.
    w.enc.assign(static_cast<size_t>(hp.enc_n_layers), EncBlockSlots{});
    for (int32_t i = 0; i < hp.enc_n_layers && get.ok; ++i) {
        kit::bind_conformer_block(get, i, {d, ff, h, K}, {}, w.enc[static_cast<size_t>(i)]);
    }
    get(w.proj_w, "enc.proj.weight", lin, {d, O});
    get(w.proj_b, "enc.proj.bias", f32, {O});
    get(w.token_embd, "dec.token_embd.weight", lin, {H, V});
    get(w.output_norm, "dec.output_norm.weight", f32, {H});
    if (!get.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    return audio_lm::bind_blocks(ctx, hp.decoder_shape(), true, k_tag, nullptr, w.dec);
}

// Longest audio whose frames fit the decoder context after 288 positions are held back; 0 when the
// keys allow no figure. With 1312 positions, hop 160 and 16000 Hz it is 8 x 1024 x 160 x 1000 /
// 16000 = 81920 ms.
int64_t canary_qwen_max_audio_ms(const CanaryQwenHParams & hp) {
    // Fewer than 289 positions would leave nothing, or a negative difference that turns huge in
    // the unsigned product below.
    if (hp.dec_max_position_embeddings < 289 || hp.enc_subsampling_factor < 1 || hp.hop_length < 1 ||
        hp.sample_rate < 1) {
        return 0;
    }
    // All factors are multiplied before the single division, so the result is rounded down once
    // and not at each step.
    const uint64_t v = static_cast<uint64_t>(hp.enc_subsampling_factor) *
                       static_cast<uint64_t>(hp.dec_max_position_embeddings - 288) *
                       static_cast<uint64_t>(hp.hop_length) * 1000u / static_cast<uint64_t>(hp.sample_rate);
    return static_cast<int64_t>(v);
}

void apply_family_invariants(transcribe_model & m) {
    kit::set_lm_caps(m, TRANSCRIBE_TIMESTAMPS_NONE, false);
}

// Must run before build_static_prompt_segments, which puts the im_start and im_end ids into the
// prompt. A piece that is not in the tokenizer fails the load.
transcribe_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & out) {
    return audio_lm::find_pieces(tok, "canary_qwen: chat-template piece \"%s\" not in tokenizer",
                                 {{"<|im_start|>", &out.im_start},
                                  {"<|im_end|>", &out.im_end},
                                  {"user", &out.user},
                                  {"assistant", &out.assistant}});
}

// The segments are the same for every utterance, so they are encoded once here and build_prompt
// just copies them. The chat markers go in as the ids already resolved; only the plain text
// between them passes through the BPE encoder.
transcribe_status build_static_prompt_segments(CanaryQwenModel & m) {
    m.prefix_ids.clear();
    m.suffix_ids.clear();
    if (!m.tok.has_encoder()) {
        return load_fail("canary_qwen: tokenizer has no BPE encoder — cannot tokenize chat template at load time");
    }
    std::vector<int32_t> ids;
    // The newline and the trailing space are part of the prompt: changing either changes the token
    // ids. The vector ids serves all three encode calls, and the code relies on each call
    // replacing its contents.
    transcribe_status st = m.tok.encode("user\nTranscribe the following: ", ids);
    if (st) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen: prefix BPE encode failed");
        return st;
    }
    m.prefix_ids.push_back(m.chat.im_start);
    m.prefix_ids.insert(m.prefix_ids.end(), ids.begin(), ids.end());
    // The suffix closes the user turn after the audio and opens the assistant's, so the first
    // generated token is the start of the transcript.
    m.suffix_ids.push_back(m.chat.im_end);
    if ((st = m.tok.encode("\n", ids))) return st;
    m.suffix_ids.insert(m.suffix_ids.end(), ids.begin(), ids.end());
    m.suffix_ids.push_back(m.chat.im_start);
    if ((st = m.tok.encode("assistant\n", ids))) return st;
    m.suffix_ids.insert(m.suffix_ids.end(), ids.begin(), ids.end());
    return TRANSCRIBE_STATUS_OK;
}

// Needs the weights in place, so it follows take_weights. The context and buffer it fills belong
// to the model and are freed in its destructor.
transcribe_status fuse_batch_norm(CanaryQwenModel & m) {
    return kit::fold_batch_norm({.weights_buffer = false}, m.w.enc, m.hp.enc_d_model, m.plan, m.bn_ctx, m.bn_buffer,
                                kit::plain_shift);
}

// Collects the subsampling's output matrix, the projection and the products of each block. The
// packed data is kept in m.packed, and promote leaves those tensors alone.
transcribe_status pack_encoder_products(CanaryQwenModel & m) {
    std::vector<products::WeightToPack> weights = {m.w.pre.sub_out_w, m.w.proj_w};
    kit::add_block_products(m.w.enc, weights);
    return products::pack_weights(m.plan, weights, k_tag, m.packed);
}

// The copies go to the primary backend, whatever its kind; without one nothing is done. Covers the
// two point-wise kernels and the depth-wise one of every block.
transcribe_status promote_conv_pw_to_f32_on_cpu(CanaryQwenModel & m) {
    if (!m.plan.primary) return TRANSCRIBE_STATUS_OK;
    // Addresses of the slots, not the tensors, so that promote can redirect each slot to its copy.
    std::vector<ggml_tensor **> refs;
    for (EncBlockSlots & b : m.w.enc) {
        refs.push_back(&b.pw1_w);
        refs.push_back(&b.dw_w);
        refs.push_back(&b.pw2_w);
    }
    return promote(m.plan.primary, refs, GGML_TYPE_F16, "canary_qwen: conv F16->F32 promotion buffer alloc failed",
                   "canary_qwen: no f16 to_float trait — skipping conv promotion",
                   "canary_qwen: promoted %zu F16 conv weights to F32", m.conv_promo_ctx, m.conv_promo_buffer);
}

// Does nothing unless the primary backend is the CPU. Encoder, projection and decoder matrices are
// handled together, so one context and one buffer hold all the copies.
transcribe_status promote_linears_bf16_to_f32_on_cpu(CanaryQwenModel & m) {
    if (m.plan.primary_kind != BACKEND_KIND_CPU) return TRANSCRIBE_STATUS_OK;
    std::vector<ggml_tensor **> refs = {&m.w.pre.sub_out_w};
    for (EncBlockSlots & b : m.w.enc) {
        for (ggml_tensor ** r : {&b.ff1_linear1_w, &b.ff1_linear2_w, &b.q_w, &b.k_w, &b.v_w, &b.out_w, &b.pos_w,
                                 &b.ff2_linear1_w, &b.ff2_linear2_w}) {
            refs.push_back(r);
        }
    }
    refs.push_back(&m.w.proj_w);
    // This one slot serves both the embedding lookup and the output head, so both see the F32
    // copy.
    refs.push_back(&m.w.token_embd);
    for (DecBlockSlots & b : m.w.dec) {
        for (ggml_tensor ** r : {&b.q, &b.k, &b.v, &b.o, &b.gate, &b.up, &b.down}) refs.push_back(r);
    }
    return promote(m.plan.primary, refs, GGML_TYPE_BF16, "canary_qwen: BF16→F32 linear promotion buffer alloc failed",
                   "canary_qwen: no bf16 to_float trait — skipping linear promotion",
                   "canary_qwen: promoted %zu BF16 linear weights to F32 for CPU backend", m.linear_promo_ctx,
                   m.linear_promo_buffer);
}

// With 8 prefix ids, 13 frames and 5 suffix ids the prompt has 26 ids, and positions 8 to 20 are
// placeholders. run_batch passes the prefix length as the place where the audio starts. n_audio
// must not be negative, because it is cast to an unsigned size.
std::vector<int32_t> build_prompt(const CanaryQwenModel & m, int32_t n_audio) {
    std::vector<int32_t> ids;
    ids.reserve(m.prefix_ids.size() + static_cast<size_t>(n_audio) + m.suffix_ids.size());
    ids.insert(ids.end(), m.prefix_ids.begin(), m.prefix_ids.end());
    ids.insert(ids.end(), static_cast<size_t>(n_audio), m.hp.audio_locator_id);
    ids.insert(ids.end(), m.suffix_ids.begin(), m.suffix_ids.end());
    return ids;
}

// Packed data goes first, then the tensor headers and the weight storage, then the three load-time
// extras, each buffer before the context that describes its tensors. A step that had nothing to do
// left its pair null, and that is handled here. Fields are nulled so that nothing is freed twice.
CanaryQwenModel::~CanaryQwenModel() {
    packed.reset();
    if (meta) ggml_free(meta);
    meta = nullptr;
    storage.reset();
    safe_buffer_free(bn_buffer);
    if (bn_ctx) ggml_free(bn_ctx);
    safe_buffer_free(conv_promo_buffer);
    if (conv_promo_ctx) ggml_free(conv_promo_ctx);
    safe_buffer_free(linear_promo_buffer);
    if (linear_promo_ctx) ggml_free(linear_promo_ctx);
    bn_buffer = conv_promo_buffer = linear_promo_buffer = nullptr;
    bn_ctx = conv_promo_ctx = linear_promo_ctx = nullptr;
}

namespace {

// Keys, tokenizer, prompt and front end come before the weights, so an unusable model is refused
// before its large data is read. The steps after take_weights change tensor slots and depend on
// their order. Any failure returns at once and leaves m partly filled, which its destructor copes
// with.
transcribe_status load_into(CanaryQwenModel & m, Loader & loader, const transcribe_model_load_params * params) {
    CanaryQwenHParams & hp = m.hp;
    transcribe_status st = kit::read_header_and_keys(m, loader, apply_family_invariants, read_canary_qwen_hparams);
    if (st) return st;
    m.caps.max_audio_ms = canary_qwen_max_audio_ms(hp);
    const audio_lm::DecoderShape shape = hp.decoder_shape();
    // check_hparams does not test the hop length or the sample rate, so they are tested before the
    // division. The last argument is the milliseconds per encoder frame: 8 x 160 x 1000 / 16000 =
    // 80.
    if (hp.dec_max_position_embeddings >= 1 && hp.enc_subsampling_factor >= 1 && hp.hop_length >= 1 &&
        hp.sample_rate >= 1) {
        audio_lm::set_decoder_context(m, shape, 32, 256,
                                      static_cast<double>(hp.enc_subsampling_factor) * hp.hop_length * 1000.0 /
                                          hp.sample_rate);
    }
    // The vocabulary is checked before the next two steps take ids from it.
    if ((st = audio_lm::check_tokenizer(m.tok, hp.dec_vocab_size, k_tag, hp.n_tokens, hp.bos_token_id,
                                        hp.eos_token_id))) {
        return st;
    }
    if ((st = resolve_chat_tokens(m.tok, m.chat))) return st;
    if ((st = build_static_prompt_segments(m))) return st;

    // The window stays the symmetric Hann.
    if ((st = kit::take_checked_mel(m, loader, k_tag, kit::mel_config(hp)))) return st;

    if ((st = audio_lm::take_weights(loader, params, k_tag, m, m.meta, build_canary_qwen_weights))) return st;
    if ((st = fuse_batch_norm(m))) return st;
    // Packing precedes both promotions: promote skips packed tensors, so no weight is both packed
    // and copied to F32.
    if ((st = pack_encoder_products(m))) return st;
    if ((st = promote_conv_pw_to_f32_on_cpu(m))) return st;
    if ((st = promote_linears_bf16_to_f32_on_cpu(m))) return st;
    // Comes last so that the decoder is finished with the slots as the promotions left them.
    return audio_lm::finish_decoder(m, shape, nullptr, k_tag);
}

}  // namespace

// The shared loader is given load_into as the callback that fills a CanaryQwenModel, along with
// this family's table and default variant name.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model) {
    return model_load::load_model<CanaryQwenModel>(loader, params, out_model, &arch, k_default_variant, load_into);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session) {
    return audio_lm::init_model_session<CanaryQwenModel, CanaryQwenSession>(
        model, &arch, params, false, true, out_session);
}

}  // namespace transcribe::canary_qwen
