// The sensevoice family: CMVN vectors, query embedding table, the SAN-M
// blocks of both stacks, two norms and the CTC head.
#include <algorithm>
#include <random>

#include "profiles/mel_frontend.h"
#include "profiles/sensevoice_profile.h"
#include "profiles/tensor_list.h"
#include "profiles/tiny_or_real.h"

namespace modelwriter::sensevoice {

namespace {

// Positions are token ids and must agree with TinyToken: "<|zh|>" is 3, "<|woitn|>" is 14. Both
// the tiny and the real vocabulary start with this list.
const char * const k_tags[] = {"<blank>",  "<s>",        "</s>",      "<|zh|>",      "<|en|>",
                               "<|yue|>",  "<|ja|>",     "<|ko|>",    "<|nospeech|>", "<|NEUTRAL|>",
                               "<|HAPPY|>", "<|Speech|>", "<|BGM|>",  "<|withitn|>", "<|woitn|>"};

// Steered head: input dimension -> class.
const std::vector<std::pair<int, int32_t>> k_steer = {
    {0, kEn}, {4, kEn},  {1, kNeutral},   {2, kSpeech},  {3, kZh},     {5, kHello},
    {7, kYue}, {11, kJa}, {12, kKo}, {13, kNoSpeech}, {14, kWithItn}, {15, kWoItn}};
// None of the plan's default language, event or text-normalisation ids is 5, so a feature frame
// lights a dimension that those query rows leave dark.
constexpr int k_feature_dim = 5;
constexpr float k_hot = 100.0f;

using Values = std::vector<float>;

// One planned tensor, with `ne` innermost dimension first. The CMVN entries use `steered` in
// random mode as well, since their values are drawn before they are listed.
struct Tensor {
    std::string name;
    std::vector<int64_t> ne;
    bool matrix;  // takes the plan's matrix type
    Values steered;  // values of the steered model (empty: zeros there)
};

}  // namespace

// The words follow the 15 tags, so the first one gets id 15, which is kHello.
std::vector<std::string> tiny_vocabulary() {
    std::vector<std::string> v(std::begin(k_tags), std::end(k_tags));
    for (const char * w : {"\xE2\x96\x81hello", "\xE2\x96\x81world", "\xE2\x96\x81good", "\xE2\x96\x81morning", "s",
                           "\xE2\x96\x81the", "\xE2\x96\x81team", ",", "."}) {
        v.push_back(w);
    }
    return v;
}

Plan real_plan() {
    Plan p;
    p.n_blocks = 50;
    p.tp_blocks = 20;
    p.d_model = 512;
    // Equals mels * lfr_m, 80 * 7, as stacked frames form the encoder input; the tiny defaults
    // keep the same relation with 8 * 3 = 24. Change the three together.
    p.d_input = 560;
    p.heads = 4;
    p.d_ff = 2048;
    p.kernel = 11;
    p.mels = 80;
    p.lfr_m = 7;
    p.lfr_n = 6;
    // assign() discards the tiny vocabulary that Plan starts with. The loop below puts the running
    // size in each name, so the added pieces are distinct.
    p.vocab.assign(std::begin(k_tags), std::end(k_tags));
    while (p.vocab.size() < 25055) p.vocab.push_back("\xE2\x96\x81w" + std::to_string(p.vocab.size()));
    p.matrix_type = GGML_TYPE_F16;
    p.weight_scale = 0.05f;
    return p;
}

void build(GgufBuilder & b, const Plan & p) {
    const std::string E = "stt.sensevoice.encoder.", S = "stt.sensevoice.special.", F = "stt.frontend.";
    // Types given by the plan are written as they are, even if their count differs from the
    // vocabulary's. Otherwise a piece of at least three characters in angle brackets becomes
    // control (3) and the rest normal (1).
    std::vector<int32_t> types = p.token_types;
    if (types.empty()) {
        for (const auto & piece : p.vocab) types.push_back(piece.size() > 2 && piece.front() == '<' && piece.back() == '>' ? 3 : 1);
    }
    b.str("general.architecture", "sensevoice")
        .str("tokenizer.ggml.model", "bpe")
        .strings("tokenizer.ggml.tokens", p.vocab)
        .i32s("tokenizer.ggml.token_type", types)
        .u32(E + "n_blocks", p.n_blocks)
        .u32(E + "tp_blocks", p.tp_blocks)
        .u32(E + "d_model", p.d_model)
        .u32(E + "d_input", p.d_input)
        .u32(E + "n_heads", p.heads)
        .u32(E + "d_ff", p.d_ff)
        .u32(E + "kernel_size", p.kernel)
        .u32(E + "sanm_shift", p.sanm_shift)
        .str(E + "attention_type", p.attention_type)
        .boolean(E + "normalize_before", p.normalize_before)
        .u32(S + "lang_auto", p.lang_auto)
        .u32(S + "lang_zh", p.lang_zh)
        .u32(S + "lang_en", p.lang_en)
        .u32(S + "lang_yue", p.lang_yue)
        .u32(S + "lang_ja", p.lang_ja)
        .u32(S + "lang_ko", p.lang_ko)
        .u32(S + "lang_nospeech", p.lang_nospeech)
        .u32(S + "withitn", p.withitn)
        .u32(S + "woitn", p.woitn);
    write_plan_geometry(b, p, {.type = p.frontend_type, .window = p.window, .normalize = p.normalize});
    b.str(F + "fbank_style", p.fbank_style)
        .f32(F + "dither", p.dither)
        .boolean(F + "upscale_samples", true)
        .boolean(F + "snip_edges", true)
        .u32(F + "lfr_m", p.lfr_m)
        .u32(F + "lfr_n", p.lfr_n);
    if (!p.variant.empty()) b.str("stt.variant", p.variant);

    // Sizes below 1 (files that tests make to be refused) become 1 here.
    const int64_t din = std::max<uint32_t>(p.d_input, 1), d = std::max<uint32_t>(p.d_model, 1);
    const int64_t ff = std::max<uint32_t>(p.d_ff, 1), K = std::max<uint32_t>(p.kernel, 1);
    const int64_t V = std::max<int64_t>(static_cast<int64_t>(p.vocab.size()), 1);
    const bool steer = p.steered;
    auto filled = [](int64_t n, float v) { return Values(static_cast<size_t>(n), v); };

    std::vector<Tensor> list;
    // Shared by the CMVN values and the norm scales, so the fixed seed makes both repeatable, but
    // only for the same order of draws.
    std::mt19937 rng(23);
    {
        // CMVN. Random: about the mean and spread of log filterbank energies.
        // Steered: every feature frame becomes ~k_hot on k_feature_dim.
        Values shift(static_cast<size_t>(din)), scale(static_cast<size_t>(din));
        std::uniform_real_distribution<float> sh(-12.0f, -6.0f), sc(0.1f, 0.3f);
        for (int64_t i = 0; i < din; ++i) {
            // When steered, the shift is added before scaling: (x + 100000) * 0.001 is about 100
            // in the feature dimension, while the other dimensions shrink to x / 1000.
            shift[static_cast<size_t>(i)] = steer ? (i == k_feature_dim ? k_hot * 1000.0f : 0.0f) : sh(rng);
            scale[static_cast<size_t>(i)] = steer ? 1e-3f : sc(rng);
        }
        list.push_back({"frontend.cmvn.shift", {din}, false, shift});
        list.push_back({"frontend.cmvn.scale", {din}, false, scale});
    }
    {
        Values embed = filled(din * 16, 0.0f);
        // Query row r lights input dimension r, so the id chosen at run time can be read off the
        // position. With din = 24, row 3 sets element 3 + 24 * 3 = 75. The second bound keeps
        // narrow test inputs within their row.
        for (int64_t r = 0; r < 16 && r < din; ++r) embed[static_cast<size_t>(r + din * r)] = k_hot;
        list.push_back({"enc.embed.weight", {din, 16}, false, steer ? embed : Values{}});
    }
    // Steered blocks: the first passes its normalised input's first d
    // dimensions through its value path; the others add nothing.
    auto block = [&](const std::string & pre, int64_t d_in, bool first) {
        Values qkv = filled(d_in * 3 * d, 0.0f);
        if (first) {
            // The joint matrix has d output rows each for query, key and value; row 2d + o copies
            // input o. With d_in = 24 and d = 16, o = 3 sets element 3 + 24 * 35 = 843. Query and
            // key rows stay zero.
            for (int64_t o = 0; o < d && o < d_in; ++o) qkv[static_cast<size_t>(o + d_in * (2 * d + o))] = 1.0f;
        }
        list.push_back({pre + ".norm_attn.weight", {d_in}, false, filled(d_in, 1.0f)});
        list.push_back({pre + ".norm_attn.bias", {d_in}, false, filled(d_in, 0.0f)});
        list.push_back({pre + ".attn.qkv.weight", {d_in, 3 * d}, true, qkv});
        list.push_back({pre + ".attn.qkv.bias", {3 * d}, false, {}});
        list.push_back({pre + ".attn.out.weight", {d, d}, true, {}});
        list.push_back({pre + ".attn.out.bias", {d}, false, {}});
        list.push_back({pre + ".attn.fsmn.weight", {K, 1, d}, false, {}});
        // Norm scales need explicit ones here, because an empty list means zeros in a steered
        // model and would wipe out the signal.
        list.push_back({pre + ".norm_ffn.weight", {d}, false, filled(d, 1.0f)});
        list.push_back({pre + ".norm_ffn.bias", {d}, false, {}});
        list.push_back({pre + ".ffn.fc1.weight", {d, ff}, true, {}});
        list.push_back({pre + ".ffn.fc1.bias", {ff}, false, {}});
        list.push_back({pre + ".ffn.fc2.weight", {ff, d}, true, {}});
        list.push_back({pre + ".ffn.fc2.bias", {d}, false, {}});
    };
    block("enc.encoders0.0", din, true);
    // The block above is the first of n_blocks, so this loop writes one fewer: 3 gives encoders.0
    // and encoders.1. Comparing i + 1 avoids the wrap that n_blocks - 1 would have at zero.
    for (uint32_t i = 0; i + 1 < p.n_blocks; ++i) block("enc.encoders." + std::to_string(i), d, false);
    list.push_back({"enc.after_norm.weight", {d}, false, filled(d, 1.0f)});
    list.push_back({"enc.after_norm.bias", {d}, false, {}});
    for (uint32_t i = 0; i < p.tp_blocks; ++i) block("enc.tp_encoders." + std::to_string(i), d, false);
    list.push_back({"enc.tp_norm.weight", {d}, false, filled(d, 1.0f)});
    list.push_back({"enc.tp_norm.bias", {d}, false, {}});
    {
        Values head = filled(d * V, 0.0f);
        for (const auto & [dim, cls] : k_steer) {
            // Weights are stored by class, d per row: dimension 2 to kSpeech (11) with d = 16 sets
            // element 2 + 16 * 11 = 178. Pairs outside a shrunken model are dropped rather than
            // written into another row.
            if (dim < d && cls < V) head[static_cast<size_t>(dim + d * cls)] = 10.0f;
        }
        list.push_back({"ctc.head.weight", {d, V}, true, head});
        list.push_back({"ctc.head.bias", {V}, false, {}});
    }

    for (Tensor & t : list) {
        // Leaving out a norm scale also leaves out its draws, so in a random model the later norm
        // scales change as well.
        if (p.skip.count(t.name)) continue;
        TensorSpec s = planned_spec(p, t.name, t.ne, t.matrix);
        const bool fixed = t.name.rfind("frontend.cmvn.", 0) == 0;
        // Three cases: listed values for steered models and CMVN, a draw around 1 for other norm
        // scales, and for the remaining tensors no values here, which leaves them to the builder.
        if (steer || fixed) {
            s.values = t.steered.empty() ? filled(element_count(s.ne), 0.0f) : t.steered;
            // The count comes from the spec, whose shape the plan may override, not from the
            // listed shape. Values are cut or padded with zeros to fit, but not rearranged, so a
            // changed first dimension moves the steering entries to other rows.
            s.values.resize(static_cast<size_t>(element_count(s.ne)), 0.0f);
        } else if (t.name.find("norm") != std::string::npos && t.name.find(".weight") != std::string::npos) {
            draw_uniform(s, rng, 0.8f, 1.2f);  // norm scales about 1, as trained ones are
        }
        b.tensor(s);
    }
}

namespace {

MODELWRITER_PROFILE("sensevoice", "SenseVoice recogniser (tiny; --real-size: the published small model's sizes)",
                    plan_or_real(build, real_plan));

}  // namespace

}  // namespace modelwriter::sensevoice
