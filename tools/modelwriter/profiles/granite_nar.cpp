// The granite_nar family: encoder (input projection, CTC head and bypass, BPE
// head, Conformer blocks with their batch norms), projector (captured-layer
// norms, layer projector, learned queries and window positions, cross-
// attention blocks, output norm and linear), decoder (token embedding,
// Granite blocks, output norm), the tokenizer and the front-end tables.
#include <algorithm>
#include <cmath>
#include <random>

#include "profiles/decoder_keys.h"
#include "profiles/granite_nar_profile.h"
#include "profiles/mel_frontend.h"
#include "profiles/tensor_list.h"
#include "profiles/tiny_or_real.h"

namespace modelwriter::granite_nar {

// Builds a granite_nar GGUF model from a Plan: an encoder, a projector that reads several encoder
// layers, and a decoder. The keys come first, with the token list from vocabulary; then build
// derives the shared widths, collects the tensors part by part and hands them to write_list. Each
// part's output width must equal the next part's input width, yet these are separate Plan fields
// that nothing here compares. real_plan gives the full size, and q8_plan a small one whose rows
// suit Q8_0.
std::vector<std::string> vocabulary(uint32_t size) {
    // The three special pieces take ids 0 to 2, and each later piece is numbered by its own index,
    // so the first one is w3. The two bytes before the w are the mark that GPT-2 style
    // vocabularies use for a leading space.
    std::vector<std::string> v = {"<s>", "</s>", "<pad>"};
    while (v.size() < std::max<uint32_t>(size, 3)) v.push_back("\xC4\xA0w" + std::to_string(v.size()));
    // Matters only for sizes below 3, where it cuts the special pieces: 2 leaves <s> and </s>, and
    // 0 leaves an empty list.
    v.resize(size);
    return v;
}

Plan real_plan() {
    Plan p;
    p.enc_layers = 16;
    p.enc_hidden = 1024;
    p.enc_heads = 8;
    p.enc_head_dim = 128;
    p.mels = 80;
    // Twice the mel bands, as in q8_plan, where 16 bands give 32. Change the two together.
    p.input_dim = 160;
    p.output_dim = 348;
    p.bpe_output_dim = 4097;
    p.bpe_pool_window = 4;
    p.self_cond_layer = 8;
    p.ff_mult = 4;
    p.conv_kernel = 15;
    p.conv_expansion = 2;
    p.max_pos_emb = 512;
    p.context_size = 200;
    // The encoder layers whose outputs the projector takes. The list has four entries to match
    // num_encoder_layers below, which is the field that sizes the layer norms and the layer
    // projector.
    p.layer_indices = {4, 8, 12, 16};
    p.prj_layers = 2;
    p.prj_hidden = 1024;
    p.mlp_ratio = 4;
    p.prj_heads = 16;
    p.encoder_dim = 1024;
    p.num_encoder_layers = 4;
    // A window of 15 frames reduced by 5 leaves 3 learned queries, which is how build sizes
    // prj.query.
    p.block_size = 15;
    p.downsample_rate = 5;
    // The projector's output width. It equals dec_hidden so that its vectors can stand beside the
    // decoder's token embeddings.
    p.llm_dim = 2048;
    p.dec_layers = 40;
    p.dec_hidden = 2048;
    p.dec_intermediate = 4096;
    p.dec_heads = 16;
    // Four key/value heads serve 16 query heads, so each is shared by four. The key and value
    // matrices have 4 * 128 = 512 outputs where the query has 2048.
    p.dec_kv_heads = 4;
    p.dec_head_dim = 128;
    p.max_positions = 4096;
    p.vocab = 100352;
    p.embedding_multiplier = 12.0f;
    p.logits_scaling = 8.0f;
    // This is 1 / 128, the reciprocal of dec_head_dim.
    p.attention_multiplier = 0.0078125f;
    p.residual_multiplier = 0.22f;
    p.matrix_type = GGML_TYPE_Q8_0;
    p.types["enc.ctc_bypass.weight"] = GGML_TYPE_F16;  // rows of 348 classes: no whole Q8_0 blocks
    p.weight_scale = 0.03f;
    // Read twice in build: it is passed to the builder, and it also turns on the separate scale
    // for the token embedding.
    p.keep_values = false;
    return p;
}

// A small plan for quantised weights. Q8_0 packs 32 values to a block and a row must be a whole
// number of blocks, so the widths that form rows are set to 32 or 64 here. output_dim is among
// them because the rows of enc.ctc_bypass are that long, and enc_head_dim because of the relative
// position table.
Plan q8_plan() {
    Plan p;
    p.matrix_type = GGML_TYPE_Q8_0;
    p.input_dim = 32;
    p.mels = 16;
    p.enc_hidden = 64;
    p.enc_head_dim = 32;
    p.output_dim = 32;
    p.prj_hidden = 64;
    p.encoder_dim = 64;
    p.llm_dim = 32;
    p.dec_hidden = 32;
    // The pointwise kernels have a first dimension of 1, which cannot hold a block of 32, so they
    // are given F16 by name. A new tensor with short rows would need the same treatment if it were
    // to follow the Q8_0 type.
    for (uint32_t l = 0; l < p.enc_layers; ++l) {
        for (const char * k : {".conv_pointwise1.weight", ".conv_pointwise2.weight"})
            p.types["enc.blocks." + std::to_string(l) + k] = GGML_TYPE_F16;
    }
    return p;
}

void build(GgufBuilder & b, const Plan & p) {
    const std::string E = "stt.granite_nar.encoder.", P = "stt.granite_nar.projector.", D = "stt.granite_nar.text.",
                      F = "stt.frontend.";
    // Set before anything is added, so that it is in force for all the tensors below.
    b.keep_values(p.keep_values);
    b.str("general.architecture", "granite_speech_nar")
        .str("tokenizer.ggml.model", "gpt2")
        .str("tokenizer.ggml.pre", "default")
        .strings("tokenizer.ggml.tokens", vocabulary(p.vocab))
        .u32("tokenizer.ggml.bos_token_id", p.bos)
        .u32("tokenizer.ggml.eos_token_id", p.eos)
        .u32(E + "n_layers", p.enc_layers)
        .u32(E + "hidden", p.enc_hidden)
        .u32(E + "n_heads", p.enc_heads)
        .u32(E + "head_dim", p.enc_head_dim)
        .u32(E + "input_dim", p.input_dim)
        .u32(E + "output_dim", p.output_dim)
        .u32(E + "bpe_output_dim", p.bpe_output_dim)
        .u32(E + "bpe_pool_window", p.bpe_pool_window)
        .u32(E + "self_cond_layer", p.self_cond_layer)
        .u32(E + "feedforward_mult", p.ff_mult)
        .u32(E + "conv_kernel_size", p.conv_kernel)
        .u32(E + "conv_expansion", p.conv_expansion)
        .u32(E + "max_pos_emb", p.max_pos_emb)
        .u32(E + "context_size", p.context_size)
        .u32(P + "n_layers", p.prj_layers)
        .u32(P + "hidden", p.prj_hidden)
        .u32(P + "mlp_ratio", p.mlp_ratio)
        .u32(P + "n_heads", p.prj_heads)
        .u32(P + "encoder_dim", p.encoder_dim)
        .u32(P + "num_encoder_layers", p.num_encoder_layers)
        .u32(P + "block_size", p.block_size)
        .u32(P + "downsample_rate", p.downsample_rate)
        .u32(P + "llm_dim", p.llm_dim)
        .f32(P + "layernorm_eps", p.prj_eps)
        .boolean(P + "attn_bias", true)
        .boolean(P + "mlp_bias", true)
        .boolean("stt.granite_nar.scale_projected_embeddings", true)
        .u32(D + "n_layers", p.dec_layers)
        .u32(D + "hidden", p.dec_hidden)
        .u32(D + "intermediate", p.dec_intermediate)
        .u32(D + "n_heads", p.dec_heads)
        .u32(D + "n_kv_heads", p.dec_kv_heads)
        .u32(D + "head_dim", p.dec_head_dim);
    write_silu_keys(b, D, p.rms_eps, p.rope_theta);
    write_decoder_context_keys(b, D, p.max_positions, true, p.vocab);
    write_granite_scale_keys(b, D, p);
    b.u32(D + "bos_id", p.bos)
        .u32(D + "eos_id", p.eos)
        .u32(D + "pad_id", p.pad);
    write_plan_geometry(b, p, {.type = "log_mel", .window = p.window, .normalize = p.normalize, .rate_first = true});
    b.str(F + "pad_mode", "reflect")
        .str(F + "mel_norm", "htk")
        .strings("stt.granite_nar.ctc_chars", {"<blank>", " ", "a", "b"});
    // The id is signed so that a negative value can mean no key; 0 is a real id and is written.
    if (p.bpe_blank_id >= 0) b.u32(E + "bpe_blank_id", static_cast<uint32_t>(p.bpe_blank_id));
    if (!p.layer_indices.empty()) b.i32s(E + "layer_indices", p.layer_indices);
    if (!p.variant.empty()) b.str("stt.variant", p.variant);

    // Sizes below 1 (files that tests make to be refused) become 1 here.
    auto pos = [](int64_t v) { return std::max<int64_t>(v, 1); };
    // Fw is the feed-forward width and A the attention width, which comes from the heads and not
    // from H. In real_plan they are 4096 and 1024.
    const int64_t H = pos(p.enc_hidden), Fw = H * pos(p.ff_mult), A = pos(p.enc_heads) * pos(p.enc_head_dim);
    // R has a row for each relative offset from -max_pos_emb to +max_pos_emb: 512 gives 1025. The
    // cast keeps the doubling in 64 bits.
    const int64_t C = H * pos(p.conv_expansion), K = pos(p.conv_kernel), R = 2 * int64_t(p.max_pos_emb) + 1;
    const int64_t V = pos(p.output_dim), Pd = pos(p.prj_hidden), Ed = pos(p.encoder_dim), L = pos(p.num_encoder_layers);
    // Q is the number of queries per window, 15 / 5 = 3, and a remainder is dropped, so 16 / 5 is
    // also 3. A downsample_rate of 0 is tested first because integer division by it is undefined;
    // it yields 0, which pos() turns into 1.
    const int64_t Q = pos(p.downsample_rate ? p.block_size / p.downsample_rate : 0), X = Pd * pos(p.mlp_ratio);
    const int64_t Hd = pos(p.dec_hidden), I = pos(p.dec_intermediate), Aq = pos(p.dec_heads) * pos(p.dec_head_dim);
    const int64_t Akv = pos(p.dec_kv_heads) * pos(p.dec_head_dim);
    std::vector<ListedTensor> list = {
        {"enc.input_linear.weight", {pos(p.input_dim), H}, true}, {"enc.input_linear.bias", {H}, false},
        {"enc.ctc_proj.weight", {H, V}, true},                    {"enc.ctc_proj.bias", {V}, false},
        {"enc.ctc_bypass.weight", {V, H}, true},                  {"enc.ctc_bypass.bias", {H}, false},
    };
    // A size of 0 leaves out both tensors of the BPE head, while its bpe_output_dim key is still
    // written, as 0.
    if (p.bpe_output_dim > 0) {
        list.push_back({"enc.ctc_bpe.weight", {H, int64_t(p.bpe_output_dim)}, true});
        list.push_back({"enc.ctc_bpe.bias", {int64_t(p.bpe_output_dim)}, false});
    }
    for (uint32_t i = 0; i < p.enc_layers; ++i) {
        const std::string pre = "enc.blocks." + std::to_string(i) + ".";
        // The pointwise convolutions keep a leading kernel size of 1 and are not flagged as
        // matrices, so matrix_type does not reach them and a different type has to be set by name,
        // as q8_plan does. Their channel counts follow C: 2 * C out of the first, then C back to
        // H. attn_kv holds keys and values together and, like attn_q, has no bias.
        const std::vector<ListedTensor> block = {
            {pre + "norm_ff1.weight", {H}, false},       {pre + "norm_ff1.bias", {H}, false},
            {pre + "ff1_up.weight", {H, Fw}, true},      {pre + "ff1_up.bias", {Fw}, false},
            {pre + "ff1_down.weight", {Fw, H}, true},    {pre + "ff1_down.bias", {H}, false},
            {pre + "norm_attn.weight", {H}, false},      {pre + "norm_attn.bias", {H}, false},
            {pre + "attn_q.weight", {H, A}, true},       {pre + "attn_kv.weight", {H, 2 * A}, true},
            {pre + "attn_out.weight", {A, H}, true},     {pre + "attn_out.bias", {H}, false},
            {pre + "attn_rel_pos_emb.weight", {pos(p.enc_head_dim), R}, true},
            {pre + "norm_conv.weight", {H}, false},      {pre + "norm_conv.bias", {H}, false},
            {pre + "conv_pointwise1.weight", {1, H, 2 * C}, false}, {pre + "conv_pointwise1.bias", {2 * C}, false},
            {pre + "conv_depthwise.weight", {K, 1, C}, false},
            {pre + "conv_bn.weight", {C}, false},        {pre + "conv_bn.bias", {C}, false},
            {pre + "conv_bn.running_mean", {C}, false},  {pre + "conv_bn.running_var", {C}, false},
            {pre + "conv_pointwise2.weight", {1, C, H}, false}, {pre + "conv_pointwise2.bias", {H}, false},
            {pre + "norm_ff2.weight", {H}, false},       {pre + "norm_ff2.bias", {H}, false},
            {pre + "ff2_up.weight", {H, Fw}, true},      {pre + "ff2_up.bias", {Fw}, false},
            {pre + "ff2_down.weight", {Fw, H}, true},    {pre + "ff2_down.bias", {H}, false},
            {pre + "norm_post.weight", {H}, false},      {pre + "norm_post.bias", {H}, false},
        };
        list.insert(list.end(), block.begin(), block.end());
    }
    // The layer projector takes the captured layers side by side, hence Ed * L inputs: 1024 * 4 =
    // 4096 in real_plan. The queries and window positions are learned tables with one row per
    // query and one per frame of the window, and a last dimension of 1.
    const std::vector<ListedTensor> projector = {
        {"prj.layer_projector.weight", {Ed * L, Pd}, true}, {"prj.layer_projector.bias", {Pd}, false},
        {"prj.out_norm.weight", {Pd}, false},               {"prj.out_norm.bias", {Pd}, false},
        {"prj.out_linear.weight", {Pd, pos(p.llm_dim)}, true}, {"prj.out_linear.bias", {pos(p.llm_dim)}, false},
        {"prj.query", {Pd, Q, 1}, false},                   {"prj.window_positions", {Pd, pos(p.block_size), 1}, false},
    };
    list.insert(list.end(), projector.begin(), projector.end());
    // Counts with the raw field where L is at least 1. With num_encoder_layers 0 there are no
    // norms, but the layer projector keeps a valid shape.
    for (uint32_t j = 0; j < p.num_encoder_layers; ++j) {
        const std::string pre = "prj.layer_norms." + std::to_string(j) + ".";
        list.push_back({pre + "weight", {Ed}, false});
        list.push_back({pre + "bias", {Ed}, false});
    }
    for (uint32_t i = 0; i < p.prj_layers; ++i) {
        const std::string pre = "prj.blocks." + std::to_string(i) + ".";
        // All four attention matrices are Pd by Pd, so prj_heads appears in its key but changes no
        // shape.
        const std::vector<ListedTensor> block = {
            {pre + "norm_attn.weight", {Pd}, false},        {pre + "norm_attn.bias", {Pd}, false},
            {pre + "cross_attn_q.weight", {Pd, Pd}, true},  {pre + "cross_attn_q.bias", {Pd}, false},
            {pre + "cross_attn_k.weight", {Pd, Pd}, true},  {pre + "cross_attn_k.bias", {Pd}, false},
            {pre + "cross_attn_v.weight", {Pd, Pd}, true},  {pre + "cross_attn_v.bias", {Pd}, false},
            {pre + "cross_attn_o.weight", {Pd, Pd}, true},  {pre + "cross_attn_o.bias", {Pd}, false},
            {pre + "norm_ffn.weight", {Pd}, false},         {pre + "norm_ffn.bias", {Pd}, false},
            {pre + "ffn_fc1.weight", {Pd, X}, true},        {pre + "ffn_fc1.bias", {X}, false},
            {pre + "ffn_fc2.weight", {X, Pd}, true},        {pre + "ffn_fc2.bias", {Pd}, false},
        };
        list.insert(list.end(), block.begin(), block.end());
    }
    list.push_back({"dec.token_embd.weight", {Hd, pos(p.vocab)}, true});
    for (uint32_t i = 0; i < p.dec_layers; ++i) {
        const std::string pre = "dec.blocks." + std::to_string(i) + ".";
        // The decoder's norms have a weight and no bias, and its linear layers have no bias
        // either. Queries use Aq outputs, keys and values the narrower Akv, and attn.o goes from
        // Aq back to Hd. The gate and up matrices share one shape because their outputs are
        // multiplied value by value in a gated feed-forward.
        const std::vector<ListedTensor> block = {
            {pre + "norm_attn.weight", {Hd}, false}, {pre + "norm_ffn.weight", {Hd}, false},
            {pre + "attn.q.weight", {Hd, Aq}, true}, {pre + "attn.k.weight", {Hd, Akv}, true},
            {pre + "attn.v.weight", {Hd, Akv}, true}, {pre + "attn.o.weight", {Aq, Hd}, true},
            {pre + "ffn.gate.weight", {Hd, I}, true}, {pre + "ffn.up.weight", {Hd, I}, true},
            {pre + "ffn.down.weight", {I, Hd}, true},
        };
        list.insert(list.end(), block.begin(), block.end());
    }
    // The list has no separate output matrix after this norm: dec.token_embd.weight is the
    // decoder's one tensor with a row per token.
    list.push_back({"dec.output_norm.weight", {Hd}, false});
    // Without frontend_tables both tables are left out together, while the front-end keys above
    // are still written.
    if (p.frontend_tables) {
        list.push_back({"frontend.mel_filterbank", {int64_t(p.n_fft / 2 + 1), pos(p.mels)}, false});
        list.push_back({"frontend.window", {pos(p.win)}, false});
    }

    // The callback receives each spec by reference so that it can change it. It gives the token
    // embedding a scale of 0.02 in plans that do not keep values, such as real_plan, whose
    // weight_scale is 0.03; other plans are left as they are.
    write_list(b, p, list, 31, HannWindow::periodic, [&](TensorSpec & s) {
        if (s.name == "dec.token_embd.weight" && !p.keep_values) s.scale = 0.02f;
    });
}

namespace {

// Offers the default Plan and real_plan. q8_plan is not among the choices, so code that wants it
// has to call it and pass the result to build.
MODELWRITER_PROFILE("granite_nar",
                    "Granite NAR recogniser (tiny; --real-size: 16-layer encoder, 1B-class decoder, Q8_0)",
                    plan_or_real(build, real_plan));

}  // namespace

}  // namespace modelwriter::granite_nar
