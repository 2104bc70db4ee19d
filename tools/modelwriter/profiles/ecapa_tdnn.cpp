// The ecapa_tdnn family: mel filterbank, time-delay block 0, three
// SE-Res2Net blocks, MFA, attentive statistics pooling, embedding and a
// two-layer classifier.
#include "profiles/ecapa_tdnn.h"
#include "profiles/tensor_list.h"
#include "profiles/tiny_or_real.h"

#include <algorithm>
#include <random>

namespace modelwriter::ecapa_tdnn {

// Starts from the tiny defaults and replaces only what differs, so kernels, dilations, the Res2Net
// scale and the sample rate stay shared. At 16000 Hz the window of 400 samples lasts 25 ms and the
// hop of 160 lasts 10 ms.
Plan real_plan() {
    Plan p;
    p.n_fft = 400;
    p.win = 400;
    p.hop = 160;
    p.mels = 60;
    p.channels = {1024, 1024, 1024, 1024, 3072};
    p.se = 128;
    p.attention = 128;
    p.embedding = 256;
    p.hidden = 512;
    // The three tiny labels must go first, or the file would hold 110 instead of 107. The
    // placeholders run from "l0" to "l106", and codes and names stay parallel.
    p.codes.clear();
    p.names.clear();
    for (int i = 0; i < 107; ++i) {
        std::string code = "l", name = "Language ";
        code += std::to_string(i);
        name += std::to_string(i);
        p.codes.push_back(code);
        p.names.push_back(name);
    }
    // The tiny aliases point at "en" and "de", which this label set lacks; with an empty list,
    // build leaves the key out.
    p.aliases.clear();
    return p;
}

// Keys record the plan's values unchanged, even odd ones that a test has planted, while the tensor
// shapes are worked out separately below.
void build(GgufBuilder & b, const Plan & p) {
    const std::string F = "stt.frontend.", E = "stt.ecapa_tdnn.";
    b.str("general.architecture", "ecapa_tdnn")
        .u32(F + "sample_rate", p.sample_rate)
        .u32(F + "n_fft", p.n_fft)
        .u32(F + "hop_length", p.hop)
        .u32(F + "win_length", p.win)
        .u32(F + "num_mels", p.mels)
        .str(F + "window", p.window)
        .str(F + "pad_mode", p.pad_mode)
        .f32(F + "log_clamp_min", p.log_clamp_min)
        .f32(F + "top_db", p.top_db)
        .str(F + "normalize", p.normalize)
        .i32s(E + "channels", p.channels)
        .i32s(E + "kernel_sizes", p.kernels)
        .i32s(E + "dilations", p.dilations)
        .u32(E + "res2net_scale", p.scale)
        .u32(E + "se_channels", p.se)
        .u32(E + "attention_channels", p.attention)
        .f32(E + "asp_eps", p.asp_eps)
        .u32(E + "embedding_dim", p.embedding)
        .u32(E + "classifier_hidden", p.hidden)
        .f32(E + "classifier_leaky_slope", p.slope)
        .strings("stt.langid.labels.codes", p.codes)
        .strings("stt.langid.labels.names", p.names);
    if (!p.aliases.empty()) b.strings("stt.langid.labels.aliases", p.aliases);
    if (!p.variant.empty()) b.str("stt.variant", p.variant);
    if (p.keys_only) return;

    // Sizes below 1 (files that tests make to be refused) become 1 here.
    auto at = [](const std::vector<int32_t> & v, size_t i) { return std::max<int64_t>(1, i < v.size() ? v[i] : 1); };
    // A list too short for the index also yields 1. The width w is one of eight channel groups:
    // 1024 / 8 = 128 at real size, 32 / 8 = 4 in the tiny plan.
    const int64_t M = std::max<int64_t>(1, p.mels), C = at(p.channels, 0), C4 = at(p.channels, 4), w = std::max<int64_t>(1, C / 8);
    const int64_t S = p.se, A = p.attention, Em = p.embedding, Hc = p.hidden;
    const int64_t L = std::max<int64_t>(1, static_cast<int64_t>(p.codes.size()));
    // Names and default shapes are gathered first, so that the single loop at the end applies the
    // plan's choices to every tensor alike.
    std::vector<std::pair<std::string, std::vector<int64_t>>> list;
    // A layer is a weight, a bias and a norm's scale and shift. Callers pass n_out equal to the
    // second size of ne.
    auto layer = [&](const std::string & pre, std::vector<int64_t> ne, int64_t n_out) {
        list.push_back({pre + ".weight", ne});
        list.push_back({pre + ".bias", {n_out}});
        list.push_back({pre + ".bn.scale", {n_out}});
        list.push_back({pre + ".bn.shift", {n_out}});
    };
    // One column per frequency bin of a real transform: n_fft 400 gives 201 bins, 32 gives 17.
    list.push_back({"frontend.mel_filterbank", {int64_t(p.n_fft / 2 + 1), M}});
    layer("blk.0.conv", {M, C, at(p.kernels, 0)}, C);
    for (int blk = 1; blk <= 3; ++blk) {
        const std::string pre = "blk." + std::to_string(blk);
        layer(pre + ".tdnn1", {C, C}, C);
        // Seven convolutions serve eight groups, because Res2Net passes one group on without a
        // convolution.
        for (int j = 0; j < 7; ++j) layer(pre + ".res2." + std::to_string(j) + ".conv", {w, w, at(p.kernels, blk)}, w);
        layer(pre + ".tdnn2", {C, C}, C);
        list.push_back({pre + ".se.c1.weight", {C, S}});
        list.push_back({pre + ".se.c1.bias", {S}});
        list.push_back({pre + ".se.c2.weight", {S, C}});
        list.push_back({pre + ".se.c2.bias", {C}});
    }
    // One matrix per SE-Res2Net block, with a shared bias; together they hold as many weights as a
    // single {3 * C, C4} matrix.
    for (int i = 1; i <= 3; ++i) list.push_back({"mfa.w" + std::to_string(i) + ".weight", {C, C4}});
    list.push_back({"mfa.bias", {C4}});
    list.push_back({"mfa.bn.scale", {C4}});
    list.push_back({"mfa.bn.shift", {C4}});
    for (const char * n : {"asp.tdnn.x.weight", "asp.tdnn.mean.weight", "asp.tdnn.std.weight"}) list.push_back({n, {C4, A}});
    list.push_back({"asp.tdnn.bias", {A}});
    list.push_back({"asp.tdnn.bn.scale", {A}});
    list.push_back({"asp.tdnn.bn.shift", {A}});
    list.push_back({"asp.attn.weight", {A, C4}});
    list.push_back({"asp.attn.bias", {C4}});
    // Pooling yields a mean and a standard deviation per channel, hence twice C4: 6144 inputs at
    // real size, 192 in the tiny plan.
    list.push_back({"fc.weight", {2 * C4, Em}});
    list.push_back({"fc.bias", {Em}});
    list.push_back({"cls.l1.weight", {Em, Hc}});
    list.push_back({"cls.l1.bias", {Hc}});
    list.push_back({"cls.out.weight", {Hc, L}});
    list.push_back({"cls.out.bias", {L}});

    // The fixed seed makes the filterbank the same on each run; no other tensor in this loop draws
    // from rng.
    std::mt19937 rng(17);
    for (auto & [name, ne] : list) {
        if (p.skip.count(name)) continue;
        TensorSpec s = planned_spec(p, name, ne, GGML_TYPE_F32, p.weight_scale);
        if (name == "frontend.mel_filterbank") {
            draw_uniform(s, rng, 0.01f, 0.5f);  // positive band weights, as a filterbank has
        }
        b.tensor(s);
    }
}

namespace {

MODELWRITER_PROFILE("ecapa_tdnn", "Spoken-language identifier (tiny; --real-size: the published sizes)",
                    plan_or_real(build, real_plan));

}  // namespace

}  // namespace modelwriter::ecapa_tdnn
