// Loading a granite_speech model: capabilities, tokenizer and chat pieces,
// the keys and their checks, the longest audio, the front end, the tensor
// catalogue, weight placement, the folded batch norms and the gate/up
// packing; session creation and the run-parameter checks.
#include <cmath>
#include <cstdio>

#include "arch/granite_speech/granite_speech.h"
#include "arch/kit/batch_norm_fold.h"
#include "arch/kit/layer_lookup.h"
#include "arch/kit/lm_decoder_binds.h"
#include "arch/kit/lm_load_start.h"
#include "arch/kit/lm_load_steps.h"
#include "arch/kit/mel_keys.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/try.h"
#include "audio_lm/load_keys.h"
#include "core/log.h"
#include "loader/pack_weights.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"
#include "loader/weights.h"

namespace transcribe::granite {

using audio_lm::load_fail;
using audio_lm::req_f32;
using audio_lm::req_str;
using audio_lm::req_u32;

namespace {

bool all_positive(std::initializer_list<int32_t> v) {
    for (int32_t x : v)
        if (x <= 0) return false;
    return true;
}

// Refuses files whose figures contradict each other or ask for something the graphs do not build.
// read_granite_hparams calls it last, so the graph builders and the tensor catalogue can divide
// and reshape by these values without testing them again.
transcribe_status check_hparams(const GraniteHParams & hp) {
    if (!all_positive({hp.enc_n_layers, hp.enc_hidden, hp.enc_n_heads, hp.enc_head_dim, hp.enc_input_dim,
                       hp.enc_output_dim, hp.enc_ff_mult, hp.enc_conv_kernel, hp.enc_conv_expansion,
                       hp.enc_max_pos_emb, hp.enc_context_size})) {
        return load_fail("granite: encoder hparams must be positive");
    }
    // The depthwise convolution pads (K - 1) / 2 frames at each end; an even
    // kernel would return one frame fewer than the residual it is added to.
    if (hp.enc_conv_kernel % 2 == 0) {
        return load_fail("granite: encoder conv_kernel_size (%d) must be odd", hp.enc_conv_kernel);
    }
    // The product is taken in 64 bits so that large values cannot wrap around to a matching
    // number.
    if (static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim != hp.enc_hidden) {
        return load_fail("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_n_heads,
                         hp.enc_head_dim, hp.enc_hidden);
    }
    // precompute_pos_rows needs rows from max_pos_emb - (C - 1) to max_pos_emb + (C - 1). A larger
    // context could index outside the position table.
    if (hp.enc_context_size > hp.enc_max_pos_emb) {
        return load_fail("granite: context_size (%d) > max_pos_emb (%d)", hp.enc_context_size, hp.enc_max_pos_emb);
    }
    const int32_t n_cat = static_cast<int32_t>(hp.cat_hidden_layers.size());
    // The projector reads the final encoder output joined with one output per listed layer. A
    // hidden size of 1024 and one entry need 2048.
    const int64_t want = static_cast<int64_t>(hp.enc_hidden) * (1 + n_cat);
    if (hp.prj_encoder_hidden != want) {
        return load_fail(
            "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + "
            "%d) = %lld",
            hp.prj_encoder_hidden, hp.enc_hidden, n_cat, static_cast<long long>(want));
    }
    for (int32_t e : hp.cat_hidden_layers) {
        // The cast turns a negative entry into a huge number, so one comparison covers both ends:
        // -1 becomes 4294967295. Entry 0 is the input layer's output. The value n_layers is
        // refused, as the encoder appends the last block's output anyway.
        if (static_cast<uint32_t>(e) >= static_cast<uint32_t>(hp.enc_n_layers)) {
            return load_fail("granite: cat_hidden_layers entry %d out of range [0, %d)", e, hp.enc_n_layers);
        }
    }
    // The encoder remembers each block output once, however often it is
    // listed: a repeated entry would leave the concatenation narrower than
    // encoder_hidden_size and the projector reading rows never written.
    for (size_t i = 0; i < hp.cat_hidden_layers.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (hp.cat_hidden_layers[j] == hp.cat_hidden_layers[i]) {
                return load_fail(
                    "granite: cat_hidden_layers entry %d repeated (each block output is concatenated once)",
                    hp.cat_hidden_layers[i]);
            }
        }
    }
    if (!all_positive({hp.prj_n_layers, hp.prj_hidden, hp.prj_intermediate, hp.prj_n_heads})) {
        return load_fail("granite: projector hparams must be positive");
    }
    // The projector's head width is hidden / n_heads, and a remainder would be lost when the heads
    // are reshaped.
    if (hp.prj_hidden % hp.prj_n_heads != 0) {
        return load_fail("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden, hp.prj_n_heads);
    }
    // The feed-forward step of the projector graph is fixed to the erf form of GELU, so another
    // activation would load but compute something else.
    if (hp.prj_hidden_act != "gelu") {
        return load_fail("granite: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
    }
    if (hp.prj_position_embedding_type != "absolute") {
        return load_fail("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                         hp.prj_position_embedding_type.c_str());
    }
    TRANSCRIBE_TRY(audio_lm::check_decoder_sizes(hp, k_tag, "dec n_heads"));
    // A decoder head width that does not multiply back to the hidden size is refused here, again
    // with a 64-bit product.
    if (static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim != hp.dec_hidden) {
        return load_fail("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads, hp.dec_head_dim,
                         hp.dec_hidden);
    }
    TRANSCRIBE_TRY(audio_lm::check_silu_decoder(hp, k_tag));
    // Written as "not greater than 0" so that NaN fails too.
    if (!(hp.dec_embedding_multiplier > 0) || !(hp.dec_logits_scaling > 0) || !(hp.dec_attention_multiplier > 0) ||
        !(hp.dec_residual_multiplier > 0)) {
        return load_fail("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                         hp.dec_embedding_multiplier, hp.dec_logits_scaling, hp.dec_attention_multiplier,
                         hp.dec_residual_multiplier);
    }
    if (hp.frontend_type != "mel")
        return load_fail("granite: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
    if (hp.normalize != "per_utterance") {
        return load_fail("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")",
                         hp.normalize.c_str());
    }
    if (hp.mel_norm != "htk")
        return load_fail("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Adds four scale factors to the shape given by the base class. load_into hands the result to
// set_decoder_context and finish_decoder, and build_granite_weights uses it to bind the decoder
// blocks.
audio_lm::DecoderShape GraniteHParams::decoder_shape() const {
    audio_lm::DecoderShape s = DecoderHParams::decoder_shape();
    s.embed_scale = dec_embedding_multiplier;
    s.attn_scale = dec_attention_multiplier;
    s.residual_scale = dec_residual_multiplier;
    // The file stores a divisor and the shape wants a factor, so 8 becomes 0.125. The fallback to
    // 1 avoids dividing by zero when this is called on figures that have not passed check_hparams.
    s.logits_scale = dec_logits_scaling > 0 ? 1.0f / dec_logits_scaling : 1.0f;
    return s;
}

// Copies the keys into hp and stops at the first one that fails, so after an error hp is only
// partly filled. Success also means that check_hparams has accepted the combination.
transcribe_status read_granite_hparams(const gguf_context * ctx, GraniteHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.";
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, "stt.variant", k_tag, "", hp.variant));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "n_layers", hp.enc_n_layers));
    // The layer count later sizes a vector of blocks before any block tensor has been looked up,
    // so it is checked as soon as it is read. The projector's count gets the same treatment below.
    TRANSCRIBE_TRY(check_layer_count(ctx, "granite_speech", e + "n_layers", hp.enc_n_layers));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "hidden", hp.enc_hidden));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "n_heads", hp.enc_n_heads));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "head_dim", hp.enc_head_dim));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "input_dim", hp.enc_input_dim));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "output_dim", hp.enc_output_dim));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "feedforward_mult", hp.enc_ff_mult));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "conv_kernel_size", hp.enc_conv_kernel));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "conv_expansion", hp.enc_conv_expansion));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "max_pos_emb", hp.enc_max_pos_emb));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, e + "context_size", hp.enc_context_size));
    hp.cat_hidden_layers.clear();
    // Only a wrong type is an error here. With an empty list the projector input must be exactly
    // as wide as the encoder's hidden size.
    if (read_int32_array_kv(ctx, (e + "cat_hidden_layers").c_str(), hp.cat_hidden_layers) == KV_WRONG_TYPE) {
        return load_fail("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
    }
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, p + "n_layers", hp.prj_n_layers));
    TRANSCRIBE_TRY(check_layer_count(ctx, "granite_speech", p + "n_layers", hp.prj_n_layers));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, p + "hidden", hp.prj_hidden));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, p + "intermediate", hp.prj_intermediate));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, p + "n_heads", hp.prj_n_heads));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, p + "encoder_hidden_size", hp.prj_encoder_hidden));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, p + "cross_attn_frequency", hp.prj_cross_attn_frequency));
    TRANSCRIBE_TRY(req_str(ctx, k_tag, p + "hidden_act", hp.prj_hidden_act));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, p + "layer_norm_eps", hp.prj_layer_norm_eps));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, p + "max_pos_emb", hp.prj_max_pos_emb));
    TRANSCRIBE_TRY(req_str(ctx, k_tag, p + "position_embedding_type", hp.prj_position_embedding_type));
    TRANSCRIBE_TRY(audio_lm::read_decoder_keys(ctx, k_tag, d, "hidden_act", false, hp));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, d + "embedding_multiplier", hp.dec_embedding_multiplier));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, d + "logits_scaling", hp.dec_logits_scaling));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, d + "attention_multiplier", hp.dec_attention_multiplier));
    TRANSCRIBE_TRY(req_f32(ctx, k_tag, d + "residual_multiplier", hp.dec_residual_multiplier));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, "stt.granite.audio_token_id", hp.audio_token_id));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, "stt.granite.downsample_rate", hp.downsample_rate));
    TRANSCRIBE_TRY(req_u32(ctx, k_tag, "stt.granite.window_size", hp.window_size));
    TRANSCRIBE_TRY(kit::read_mel_keys(ctx, k_tag, hp.frontend_type, hp));
    TRANSCRIBE_TRY(kit::read_mel_norm_keys(ctx, k_tag, "htk", hp));
    // Has to follow all the reads, since the checks compare encoder, projector, decoder and front
    // end figures with one another.
    return check_hparams(hp);
}

// Looks up the tensors by name, with the type and shape the hyperparameters imply. Failures
// collect in get.ok instead of being returned call by call. The loops stop once it is false, and
// it is tested before the decoder is bound and again at the end.
transcribe_status build_granite_weights(ggml_context * ctx, const GraniteHParams & hp, GraniteWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Biases and norm weights must be F32 and convolution kernels F32 or F16. Matrices have their
    // own list of accepted types.
    const std::vector<ggml_type> vec = {GGML_TYPE_F32}, conv = {GGML_TYPE_F32, GGML_TYPE_F16};
    const auto & mat = audio_lm::matrix_types();
    const int64_t E = hp.enc_hidden, H = static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim;
    // F is the feed-forward width and G the convolution width. The factor 2 on G in pointwise1
    // pays for the gate half that conv_module splits off.
    const int64_t F = E * hp.enc_ff_mult, G = E * hp.enc_conv_expansion, K = hp.enc_conv_kernel;
    const int64_t P = hp.prj_hidden, PI = hp.prj_intermediate, S = hp.prj_encoder_hidden, D = hp.dec_hidden;
    const int64_t V = hp.dec_vocab_size, O = hp.enc_output_dim;
    kit::TensorLookup get{ctx, k_tag};
    get(w.input_w, "enc.input_linear.weight", mat, {hp.enc_input_dim, E});
    get(w.input_b, "enc.input_linear.bias", vec, {E});
    get(w.ctc_w, "enc.ctc_proj.weight", mat, {E, O});
    get(w.ctc_b, "enc.ctc_proj.bias", vec, {O});
    get(w.bypass_w, "enc.ctc_bypass.weight", mat, {O, E});
    get(w.bypass_b, "enc.ctc_bypass.bias", vec, {E});
    // Starts from empty blocks, so a second call leaves no pointers from the first.
    w.enc.assign(static_cast<size_t>(hp.enc_n_layers), GraniteEncBlock{});
    for (int32_t i = 0; i < hp.enc_n_layers && get.ok; ++i) {
        GraniteEncBlock & b = w.enc[static_cast<size_t>(i)];
        const kit::LayerLookup blk{get, "enc.blocks", i};
        blk(b.norm_ff1_w, "norm_ff1.weight", vec, {E});
        blk(b.norm_ff1_b, "norm_ff1.bias", vec, {E});
        blk(b.ff1_up_w, "ff1.up.weight", mat, {E, F});
        blk(b.ff1_up_b, "ff1.up.bias", vec, {F});
        blk(b.ff1_down_w, "ff1.down.weight", mat, {F, E});
        blk(b.ff1_down_b, "ff1.down.bias", vec, {E});
        blk(b.norm_attn_w, "norm_attn.weight", vec, {E});
        blk(b.norm_attn_b, "norm_attn.bias", vec, {E});
        blk(b.attn_q, "attn.q.weight", mat, {E, H});
        // Keys and values share one matrix, hence twice the output width.
        blk(b.attn_kv, "attn.kv.weight", mat, {E, 2 * H});
        blk(b.attn_out_w, "attn.out.weight", mat, {H, E});
        blk(b.attn_out_b, "attn.out.bias", vec, {E});
        // One row per distance from -max_pos_emb to max_pos_emb: 512 gives 1025 rows with distance
        // 0 at row 512. precompute_pos_rows relies on this layout.
        blk(b.rel_pos_emb, "attn.rel_pos_emb.weight", mat, {hp.enc_head_dim, 2 * int64_t(hp.enc_max_pos_emb) + 1});
        blk(b.norm_conv_w, "norm_conv.weight", vec, {E});
        blk(b.norm_conv_b, "norm_conv.bias", vec, {E});
        blk(b.pw1_w, "conv.pointwise1.weight", conv, {1, E, 2 * G});
        blk(b.pw1_b, "conv.pointwise1.bias", vec, {2 * G});
        blk(b.dw_w, "conv.depthwise.weight", conv, {K, 1, G});
        // These four tensors are the raw batch norm. The encoder graph does not read them but uses
        // the scale and shift that fuse_batch_norm makes from them.
        blk(b.bn_w, "conv.bn.weight", vec, {G});
        blk(b.bn_b, "conv.bn.bias", vec, {G});
        blk(b.bn_mean, "conv.bn.running_mean", vec, {G});
        blk(b.bn_var, "conv.bn.running_var", vec, {G});
        blk(b.pw2_w, "conv.pointwise2.weight", conv, {1, G, E});
        blk(b.pw2_b, "conv.pointwise2.bias", vec, {E});
        blk(b.norm_ff2_w, "norm_ff2.weight", vec, {E});
        blk(b.norm_ff2_b, "norm_ff2.bias", vec, {E});
        blk(b.ff2_up_w, "ff2.up.weight", mat, {E, F});
        blk(b.ff2_up_b, "ff2.up.bias", vec, {F});
        blk(b.ff2_down_w, "ff2.down.weight", mat, {F, E});
        blk(b.ff2_down_b, "ff2.down.bias", vec, {E});
        blk(b.norm_post_w, "norm_post.weight", vec, {E});
        blk(b.norm_post_b, "norm_post.bias", vec, {E});
    }
    get(w.query, "proj.query", mat, {P, 3, 1});
    get(w.proj_w, "proj.linear.weight", mat, {P, D});
    get(w.proj_b, "proj.linear.bias", vec, {D});
    get(w.proj_norm_w, "proj.qformer.final_norm.weight", vec, {P});
    get(w.proj_norm_b, "proj.qformer.final_norm.bias", vec, {P});
    w.proj.assign(static_cast<size_t>(hp.prj_n_layers), GraniteProjBlock{});
    for (int32_t i = 0; i < hp.prj_n_layers && get.ok; ++i) {
        GraniteProjBlock & b = w.proj[static_cast<size_t>(i)];
        const kit::LayerLookup blk{get, "proj.qformer.blocks", i};
        // One entry per weight and bias pair, with the input width of the matrix. A width of 0
        // marks a norm, whose weight is a vector of length P. Cross-attention keys and values take
        // the encoder width S instead of P.
        const struct {
            // References to the block's own pointers, so a lookup through the table stores
            // straight into b.
            ggml_tensor *& wt;
            ggml_tensor *& bs;
            const char * leaf;
            int64_t in;
        } linears[] = {
            {b.sa_q_w, b.sa_q_b, "self_attn.q", P},   {b.sa_k_w, b.sa_k_b, "self_attn.k", P},
            {b.sa_v_w, b.sa_v_b, "self_attn.v", P},   {b.sa_out_w, b.sa_out_b, "self_attn.out", P},
            {b.norm_sa_w, b.norm_sa_b, "norm_self_attn", 0},
            {b.ca_q_w, b.ca_q_b, "cross_attn.q", P},  {b.ca_k_w, b.ca_k_b, "cross_attn.k", S},
            {b.ca_v_w, b.ca_v_b, "cross_attn.v", S},  {b.ca_out_w, b.ca_out_b, "cross_attn.out", P},
            {b.norm_ca_w, b.norm_ca_b, "norm_cross_attn", 0},
        };
        char leaf[96];
        for (const auto & l : linears) {
            std::snprintf(leaf, sizeof leaf, "%s.weight", l.leaf);
            // The bias is a vector of length P in both cases, so only the weight needs the
            // distinction.
            if (l.in == 0) {
                blk(l.wt, leaf, vec, {P});
            } else {
                blk(l.wt, leaf, mat, {l.in, P});
            }
            std::snprintf(leaf, sizeof leaf, "%s.bias", l.leaf);
            blk(l.bs, leaf, vec, {P});
        }
        blk(b.ffn_up_w, "ffn.up.weight", mat, {P, PI});
        blk(b.ffn_up_b, "ffn.up.bias", vec, {PI});
        blk(b.ffn_down_w, "ffn.down.weight", mat, {PI, P});
        blk(b.ffn_down_b, "ffn.down.bias", vec, {P});
        blk(b.norm_ffn_w, "norm_ffn.weight", vec, {P});
        blk(b.norm_ffn_b, "norm_ffn.bias", vec, {P});
    }
    get(w.token_embd, "dec.token_embd.weight", mat, {D, V});
    // Stops here on any failed encoder or projector lookup, before the decoder blocks are bound.
    if (!get.ok) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Stays null when the embeddings are tied. load_into passes this pointer on to finish_decoder,
    // so null is a valid value there.
    w.output = nullptr;
    if (const transcribe_status st = kit::bind_blocks_and_norm(
            get, hp.decoder_shape(), false, "granite: ffn gate/up dtype mismatch at dec layer %d", w.dec, w.output_norm)) {
        return st;
    }
    if (!hp.dec_tie_word_embeddings) get(w.output, "dec.output.weight", mat, {D, V});
    return get.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// The three pieces in the list must exist or loading fails. The two role markers are only looked
// up, so a tokenizer without them still loads, and code that uses their ids has to expect the
// not-found value of find.
transcribe_status resolve_chat_tokens(const Tokenizer & tok, ChatTokens & out) {
    TRANSCRIBE_TRY(audio_lm::find_pieces(
        tok, "granite: tokenizer missing required piece \"%s\"",
        {{"<|audio|>", &out.audio}, {"<|end_of_text|>", &out.end_of_text}, {"<|pad|>", &out.pad}}));
    out.start_of_role = tok.find("<|start_of_role|>");
    out.end_of_role = tok.find("<|end_of_role|>");
    return TRANSCRIBE_STATUS_OK;
}

// Longest audio whose vectors still fit in the decoder's positions after the reserved ones. A
// window covers w rows of 2 mel frames, each hop_length samples long. With w = 15, hop 160 and
// 16000 Hz a window lasts 15 * 160 * 2000 / 16000 = 300 ms. At 3 vectors per window, 3000 free
// positions hold 1000 windows, or 300000 ms.
int64_t granite_max_audio_ms(const GraniteHParams & hp) {
    const int64_t w = hp.window_size, r = hp.downsample_rate, h = hp.hop_length, sr = hp.sample_rate;
    const int64_t m = hp.dec_max_position_embeddings;
    int64_t q = 0;
    if (r > 0) {
        // A window shorter than the downsample rate would give q = 0 and a division by zero below.
        // Without a rate the count falls back to 3, the number of queries the tensor catalogue
        // demands.
        if (w <= 0 || w < r) return 0;
        q = w / r;
    } else {
        if (w <= 0) return 0;
        q = 3;
    }
    // The test on m also protects the unsigned cast below, where a negative difference would turn
    // into an enormous count.
    if (h <= 0 || sr <= 0 || m <= k_reserved_positions) return 0;
    // Rounds down, as a window's vectors have to fit completely.
    const uint64_t windows = static_cast<uint64_t>(m - k_reserved_positions) / static_cast<uint64_t>(q);
    // The factor 2000 is 2 mel frames per row times 1000 ms per second. Dividing last keeps the
    // fractions that an earlier division would cut off.
    const uint64_t ms = static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * windows * 2000u / static_cast<uint64_t>(sr);
    return static_cast<int64_t>(ms);
}

void apply_family_invariants(transcribe_model & m) {
    kit::set_lm_caps(m, TRANSCRIBE_TIMESTAMPS_WORD, true);
}

// True only when the model has the feature and the caller switched it on. A request to a model
// without the feature therefore counts as no request, also in run_validate.
bool diarize_requested(const transcribe_model * m, const transcribe_run_params * params) {
    return m && params && (m->caps.features & TRANSCRIBE_FEATURE_DIARIZATION) &&
           params->diarize == TRANSCRIBE_TOGGLE_ON;
}

// Folds the four batch norm tensors of each encoder block into one scale and one shift over G
// channels. It reads weight values, so the tensor data must already be loaded. The new tensors
// live in bn_ctx and bn_buffer, which the model's destructor frees.
transcribe_status fuse_batch_norm(GraniteModel & m) {
    return kit::fold_batch_norm({.tag = "granite", .weights_buffer = false}, m.w.enc,
                                static_cast<int64_t>(m.hp.enc_hidden) * m.hp.enc_conv_expansion, m.plan, m.bn_ctx,
                                m.bn_buffer, kit::plain_shift);
}

transcribe_status pack_encoder_products(GraniteModel & m) {
    // Every use of these goes through blocks::linear / blocks::matmul (the
    // encoder and projector graphs only).
    const GraniteWeights & w = m.w;
    // Only weights that are used purely as matrix products belong in this list. The position
    // table, the depthwise kernels, the learned queries and the token embedding are left out.
    std::vector<products::WeightToPack> weights = {w.input_w, w.ctc_w, w.bypass_w, w.proj_w};
    for (const GraniteEncBlock & b : w.enc) {
        // The point-wise kernels are products here; in a file whose matrices
        // are Q8_0 (kept F16 or not) they take the int8 product too.
        const products::Kind pw_kind =
            b.ff1_up_w && b.ff1_up_w->type == GGML_TYPE_Q8_0 ? products::Kind::int8 : products::Kind::bf16;
        // The type of ff1_up_w stands for the whole file's matrices when the kind for the two
        // pointwise kernels is chosen. The entries without a kind take the default of
        // WeightToPack.
        weights.insert(weights.end(), {b.ff1_up_w, b.ff1_down_w, b.attn_q, b.attn_kv, b.attn_out_w, b.ff2_up_w,
                                       b.ff2_down_w, {b.pw1_w, pw_kind}, {b.pw2_w, pw_kind}});
    }
    for (const GraniteProjBlock & b : w.proj) {
        weights.insert(weights.end(), {b.sa_q_w, b.sa_k_w, b.sa_v_w, b.sa_out_w, b.ca_q_w, b.ca_k_w, b.ca_v_w,
                                       b.ca_out_w, b.ffn_up_w, b.ffn_down_w});
    }
    return products::pack_weights(m.plan, weights, k_tag, m.packed);
}

// Members are destroyed only after this body has run, so packed is reset by hand to go before the
// batch norm memory. The buffer holding the tensor data is freed before the context that describes
// those tensors.
GraniteModel::~GraniteModel() {
    packed.reset();
    safe_buffer_free(bn_buffer);
    if (bn_ctx) ggml_free(bn_ctx);
    bn_buffer = nullptr;
    bn_ctx = nullptr;
}

namespace {

// Fills a model from an opened file, and load hands it to the shared loading routine. The order
// matters: built-in capabilities come before the file's overrides, the tokenizer before the chat
// pieces, the hyperparameters before the tensors, and the tensor data before the two fix-up steps.
// Any nonzero status ends it.
transcribe_status load_into(GraniteModel & m, Loader & loader, const transcribe_model_load_params * params) {
    GraniteHParams & hp = m.hp;
    // 3.-6. Capabilities.
    apply_family_invariants(m);
    m.set_languages({});
    // Runs after the built-in capabilities are set, so that values from the file can replace them.
    transcribe_status st = read_capability_kv(loader.gguf, m.caps);
    if (st) return st;
    bool flag = false;
    if ((st = read_optional_bool_kv(loader.gguf, "stt.capability.word_timestamps", k_tag, false, flag))) return st;
    // apply_family_invariants announced word timestamps. A file that lacks the key or says false
    // takes that back completely, leaving no coarser level.
    if (!flag) m.caps.max_timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    const struct {
        const char * key;
        uint64_t bit;
    } features[] = {
        {"stt.capability.speaker_diarization", TRANSCRIBE_FEATURE_DIARIZATION},
        {"stt.capability.vocabulary", TRANSCRIBE_FEATURE_VOCABULARY},
        {"stt.capability.transcript_prefix", TRANSCRIBE_FEATURE_TRANSCRIPT_PREFIX},
    };
    for (const auto & fe : features) {
        if ((st = read_optional_bool_kv(loader.gguf, fe.key, k_tag, false, flag))) return st;
        // The bit is set or cleared explicitly, so a missing key, read as false, also removes a
        // feature that was set earlier.
        m.caps.features = flag ? (m.caps.features | fe.bit) : (m.caps.features & ~fe.bit);
    }
    // 7.-8. Languages, tokenizer, chat template and pieces.
    if ((st = read_languages_kv(loader.gguf, m))) return st;
    if ((st = m.tok.load(loader.gguf))) return st;
    if ((st = read_optional_string_kv(loader.gguf, "tokenizer.chat_template", k_tag, "", m.chat_template))) return st;
    if ((st = resolve_chat_tokens(m.tok, m.chat))) return st;
    // 9.-10. Keys, longest audio, decoder-context figures.
    if ((st = read_granite_hparams(loader.gguf, hp))) return st;
    // Needs the decoder, window and front end figures, so it cannot move above the key reading.
    m.caps.max_audio_ms = granite_max_audio_ms(hp);
    const audio_lm::DecoderShape shape = hp.decoder_shape();
    // Follows the fallback in granite_max_audio_ms: 3 queries when no downsample rate is given. A
    // result of 0 skips the decoder context figures.
    const int32_t q = hp.downsample_rate > 0 ? hp.queries_per_window() : (hp.window_size > 0 ? 3 : 0);
    if (q > 0 && hp.hop_length > 0 && hp.sample_rate > 0 && hp.dec_max_position_embeddings > 0) {
        // Milliseconds of audio behind one audio vector. A window of 15 with 3 queries, hop 160
        // and 16000 Hz gives 5 * 2 * 160 * 1000 / 16000 = 100 ms.
        const double ms = static_cast<double>(hp.window_size) / q * 2.0 * hp.hop_length * 1000.0 / hp.sample_rate;
        audio_lm::set_decoder_context(m, shape, 64, k_output_floor, ms);
    }
    // 11. Tokenizer figures.
    hp.pad_token_id = m.chat.pad;
    if ((st = audio_lm::check_tokenizer_vocab(m.tok, hp.dec_vocab_size, k_tag, hp.n_vocab_tokenizer, hp.bos_token_id,
                                              hp.eos_token_id))) {
        return st;
    }
    // The decoding stage is told this id as its end marker, so a model without one is refused at
    // load time.
    if (hp.eos_token_id < 0) return load_fail("granite: tokenizer has no eos_token_id");
    // 12. Front end.
    if ((st = kit::take_checked_mel(m, loader, k_tag, kit::mel_config(hp)))) return st;
    // 13.-18. Tensors, back ends, data, fix-ups.
    if ((st = audio_lm::take_weights(loader, params, k_tag, m, m.meta, build_granite_weights))) return st;
    // Must follow take_weights, which supplies the data to fold, and must succeed before any
    // encoder graph is built.
    if ((st = fuse_batch_norm(m))) return st;
    if ((st = pack_encoder_products(m))) return st;
    // Receives the shape computed above, so the four scale factors reach the decoder, together
    // with the separate output matrix or null for tied embeddings.
    return audio_lm::finish_decoder(m, shape, m.w.output, k_tag);
}

}  // namespace

// The shared routine is given this architecture's table, the default variant name and load_into as
// the step that fills the model. init_context later recognises the model by the address of that
// table.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out) {
    return model_load::load_model<GraniteModel>(loader, params, out, &arch, k_default_variant, load_into);
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out) {
    // Comparing the table's address shows that the model was created by this architecture, before
    // it is used to make a GraniteSession.
    if (!model || model->ops != &arch || !out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out = audio_lm::new_session<GraniteSession>(model, params, false, true).release();
    return TRANSCRIBE_STATUS_OK;
}

// Checks combinations of options before a run. With a null session, model or parameter block there
// is nothing to compare, and the answer is OK.
transcribe_status run_validate(const transcribe_session * session, const transcribe_run_params * params) {
    if (!session || !params || !session->model) return TRANSCRIBE_STATUS_OK;
    const bool diarize = diarize_requested(session->model, params);
    // A prefix is refused only together with word timestamps or an effective diarization request.
    // Other timestamp levels pass this test.
    if (params->prefix && (params->timestamps == TRANSCRIBE_TIMESTAMPS_WORD || diarize)) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "granite: a transcript prefix is supported in plain transcription only (not word timestamps or "
                "speaker attribution)");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // Speaker attribution works for transcription only. The comparison also relies on the order of
    // the enum: segment timestamps and any level with a higher value are turned down.
    if (diarize) {
        if (params->task != TRANSCRIBE_TASK_TRANSCRIBE) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        if (params->timestamps >= TRANSCRIBE_TIMESTAMPS_SEGMENT) return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS;
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::granite
