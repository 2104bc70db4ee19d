/*
 * Turns a Plan into a speech recognition model file: metadata keys and tensors for a conformer
 * encoder, one CTC or transducer head, and optional prompt, voice-activity and diarizer parts.
 * build writes them in one pass, and its tensors go through a Writer, whose methods all end in
 * put, where the plan's chosen values and types come in. Bounded random vectors are drawn from one
 * fixed-seed generator inside the Writer, so the order of these calls decides their values, and a
 * new vector changes those after it. The registered profiles take a tiny or real-size plan, set
 * its head and call build.
 */
#include <cmath>
#include <cstdio>
#include <random>

#include "modelwriter.h"
#include "profiles/chosen_tensor.h"
#include "profiles/conformer_tensors.h"
#include "profiles/mel_frontend.h"
#include "profiles/parakeet_profile.h"
#include "profiles/sortformer_profile.h"

namespace modelwriter::parakeet {

namespace {

const std::string kMark = "\xE2\x96\x81";  // U+2581, the word mark

// Selects the storage type in put: Any takes the plan's matrix type, Half its convolution type,
// and Vec is F32.
enum class Kind { Any, Half, Vec };

// Carries the builder, plan and generator through all parts of the file. The shared conformer and
// diarizer lists are handed this class too and call its methods by name, so renaming one affects
// them. It keeps references, so the builder and the plan have to outlive it.
class Writer {
public:
    // The constant seed starts each file from the same generator state.
    Writer(GgufBuilder & b, const Plan & s) : b_(b), s_(s), rng_(0x5eed) {}

    // A weight of `kind` drawn with the fan-in rule unless chosen.
    void weight(const std::string & name, Kind kind, std::vector<int64_t> ne, int64_t fan_in) {
        // With the fan-in rule a matrix fed by 1024 inputs is drawn at 1 / 32, which keeps sums
        // over wide layers from growing; tiny files use a flat 0.3.
        const float scale = s_.fan_in_scale ? fan_in_scale(fan_in) : 0.3f;
        put(name, kind, std::move(ne), {}, scale);
    }
    // A vector with values drawn from [lo, hi] unless chosen.
    void vec(const std::string & name, int64_t n, float lo, float hi) {
        // The values are drawn before put looks at the plan, so choosing a value for one vector
        // doesn't shift the random values of later ones. The scale is 0 because the values are
        // already there.
        put(name, Kind::Vec, {n}, uniform_values(rng_, n, lo, hi), 0.0f);
    }
    // What the shared encoder list asks for: matrices of the plan's matrix
    // type, convolution kernels of its convolution type, random vectors.
    void matrix(const std::string & name, std::vector<int64_t> ne, int64_t fan_in) {
        weight(name, Kind::Any, std::move(ne), fan_in);
    }
    void conv(const std::string & name, std::vector<int64_t> ne, int64_t fan_in) {
        weight(name, Kind::Half, std::move(ne), fan_in);
    }
    void random(const std::string & name, std::vector<int64_t> ne, float scale) {
        put(name, Kind::Vec, std::move(ne), {}, scale);
    }
    void put(const std::string & name, Kind kind, std::vector<int64_t> ne, std::vector<float> values, float scale) {
        // The plan goes along with the tensor, so a chosen value or a per-tensor type can replace
        // what the caller asked for.
        put_chosen(b_, s_, s_.types,
                   {.name = name,
                    .type = kind == Kind::Any ? s_.matrix_type : kind == Kind::Half ? s_.conv_type : GGML_TYPE_F32,
                    .ne = std::move(ne),
                    .values = std::move(values),
                    .scale = scale});
    }

private:
    GgufBuilder & b_;
    const Plan & s_;
    std::mt19937 rng_;
};

void diarizer(GgufBuilder & b, Writer & w, const Plan & s) {
    // An empty prefix still names the tensors "sortformer.", but the key that announces a prefix
    // is then left out, so this literal has to equal the default a reader assumes.
    const std::string pre = s.diarizer_prefix.empty() ? "sortformer." : s.diarizer_prefix;
    b.boolean("stt.parakeet.diarizer.embedded", true);
    if (!s.diarizer_prefix.empty()) b.str("stt.parakeet.diarizer.tensor_prefix", s.diarizer_prefix);
    // The tiny diarizer's sizes on this file's mel bands.
    sortformer::Plan d;
    // The file describes one mel front end, so the diarizer has to accept the same number of bands
    // as the encoder.
    d.num_mels = s.num_mels;
    sortformer::write_model_keys(b, d);
    sortformer::write_stream_keys(b, d);
    // Uses the caller's Writer, so the plan's types and chosen values also reach the diarizer's
    // tensors, under their prefixed names.
    sortformer::write_diarizer_tensors(w, pre, d);
}

}  // namespace

std::vector<std::string> tiny_pieces() {
    // Twelve pieces, ids 0 to 11, which puts the blank at 12. Pieces without the mark continue a
    // word: "cat" followed by "s" reads "cats".
    return {"<unk>", kMark + "the", kMark + "cat", "s", kMark + "sat", kMark + "on", kMark + "a", kMark + "mat",
            "<en-US>", kMark, "ting", "."};
}

Plan real_size_plan(ggml_type matrix_type) {
    // Starts from the tiny defaults; the head is not set here, so it stays "tdt" until
    // profile_plan replaces it.
    Plan s;
    s.n_layers = 24;
    s.d_model = 1024;
    s.n_heads = 8;
    s.d_ff = 4096;
    s.conv_kernel = 9;
    s.sub_channels = 256;
    s.num_mels = 128;
    s.pred_hidden = 640;
    s.pred_layers = 2;
    s.joint_hidden = 640;
    s.vad = true;
    s.vad_hidden = 64;
    s.vad_kernel = 5;
    s.matrix_type = matrix_type;
    s.conv_type = GGML_TYPE_F16;
    s.fan_in_scale = true;
    s.blank_bias = 1.0f;  // roughly one token every few frames from the random joint
    s.pieces.push_back("<unk>");
    for (int i = 1; i < 1024; ++i) {
        char buf[32];
        // Every third piece starts a word: 1, 4 and 7 carry the mark, 2, 3, 5 and 6 don't. The
        // longest text is 8 bytes, well within the buffer.
        std::snprintf(buf, sizeof buf, "%sw%d", i % 3 == 1 ? kMark.c_str() : "", i);
        s.pieces.emplace_back(buf);
    }
    // Speech everywhere: the long-form benchmark then encodes all of its audio.
    s.values["vad.out.bias"] = {4.0f};
    return s;
}

void build(GgufBuilder & b, const Plan & s) {
    Writer w(b, s);
    const std::vector<std::string> pieces = s.pieces.empty() ? tiny_pieces() : s.pieces;
    std::vector<int32_t> types(pieces.size(), 1);
    for (size_t i = 0; i < pieces.size(); ++i) {
        // The type goes by the text, not the position: "<unk>" gets 2 wherever it stands, while
        // other pieces, "<en-US>" included, keep 1.
        if (pieces[i] == "<unk>") types[i] = 2;
    }
    // Causality is no plan field of its own; it follows from the attention style.
    const bool causal = s.att_style == "chunked_limited";
    b.str("general.architecture", "parakeet")
        .str("tokenizer.ggml.model", "unigram")
        .strings("tokenizer.ggml.tokens", pieces)
        .i32s("tokenizer.ggml.token_type", types)
        .strings("general.languages", {"en", "de"});
    // One shape feeds both the keys and the tensor list below, so the two can't disagree about
    // sizes.
    const ConformerShape encoder{.layers = s.n_layers,
                                 .d = s.d_model,
                                 .heads = s.n_heads,
                                 .ff = s.d_ff,
                                 .kernel = s.conv_kernel,
                                 .channels = s.sub_channels,
                                 .mels = s.num_mels,
                                 .causal = causal,
                                 .use_bias = s.use_bias,
                                 .batch_norm = s.conv_norm == "batch_norm"};
    write_conformer_keys(b, "stt.parakeet.encoder.", encoder, {.use_bias = true});
    b.boolean("stt.parakeet.encoder.xscaling", s.xscaling)
        .str("stt.parakeet.encoder.att_context_style", s.att_style)
        .str("stt.parakeet.encoder.conv_norm_type", s.conv_norm)
        .str("stt.parakeet.head_kind", s.head);
    write_mel_frontend_keys(b, {.mels = static_cast<uint32_t>(s.num_mels),
                                .n_fft = 512,
                                .window = "hann",
                                .normalize = "per_feature",
                                .pre_emphasis = 0.97f,
                                .pad_mode = nullptr});
    // The left context decides for both keys: with the regular style and the default of -1 neither
    // is written.
    if (s.att_left >= 0 || s.att_style != "regular") {
        b.i32("stt.parakeet.encoder.att_context_left", s.att_left).i32("stt.parakeet.encoder.att_context_right", s.att_right);
    }

    const int64_t D = s.d_model;
    write_conformer_tensors(w, "", encoder);

    // The blank has no piece in the tokenizer but needs an output: 12 pieces give V = 13 with the
    // blank at index 12.
    const int64_t V = static_cast<int64_t>(pieces.size()) + 1;  // blank last
    if (s.head == "ctc") {
        // Shaped as a convolution of kernel size 1 from D channels to V.
        w.weight("head.ctc.weight", Kind::Any, {1, D, V}, D);
        w.vec("head.ctc.bias", V, -0.1f, 0.1f);
    } else {
        const int64_t P = s.pred_hidden, J = s.joint_hidden;
        // Only TDT predicts durations, one extra joint output for each entry: five by default, so
        // the joint is 13 + 5 = 18 wide, against 13 for RNN-T.
        const int64_t E = s.head == "tdt" ? static_cast<int64_t>(s.durations.size()) : 0;
        b.u32("stt.parakeet.predictor.hidden", P)
            .u32("stt.parakeet.predictor.n_layers", s.pred_layers)
            .u32("stt.parakeet.predictor.vocab", V)
            .u32("stt.parakeet.joint.hidden", J)
            .u32("stt.parakeet.joint.num_extra_outputs", E)
            .str("stt.parakeet.joint.activation", "relu");
        if (s.head == "tdt") b.i32s("stt.parakeet.tdt.durations", s.durations).u32("stt.parakeet.tdt.max_symbols", 10);
        // A lookup reads a single row and sums nothing, hence a fan-in of 1. The table has a row
        // for the blank as well.
        w.weight("pred.embed.weight", Kind::Any, {P, V}, 1);
        for (int32_t l = 0; l < s.pred_layers; ++l) {
            const std::string p = "pred.lstm." + std::to_string(l) + ".";
            // The four gate blocks of the LSTM are stacked in one matrix, so P = 8 gives 32
            // outputs. Each layer takes P inputs, since both the embedding and the layer below are
            // P wide.
            w.weight(p + "Wx", Kind::Any, {P, 4 * P}, P);
            w.weight(p + "Wh", Kind::Any, {P, 4 * P}, P);
            w.vec(p + "bias", 4 * P, -0.1f, 0.1f);
        }
        // The encoder and predictor sides are both projected to J, so that they can be combined
        // before the output layer.
        w.weight("joint.enc.weight", Kind::Any, {D, J}, D);
        w.weight("joint.pred.weight", Kind::Any, {P, J}, P);
        w.weight("joint.out.weight", Kind::Any, {J, V + E}, J);
        w.vec("joint.enc.bias", J, -0.1f, 0.1f);
        w.vec("joint.pred.bias", J, -0.1f, 0.1f);
        std::vector<float> out_b(static_cast<size_t>(V + E), 0.0f);
        // Only the blank logit gets the bias, at V - 1; the duration outputs behind it stay at
        // zero. A higher value makes random joints emit blanks more often and so fewer tokens.
        out_b[static_cast<size_t>(V - 1)] = s.blank_bias;
        w.put("joint.out.bias", Kind::Vec, {V + E}, out_b, 0.0f);
    }

    if (s.prompt) {
        b.u32("stt.parakeet.prompt.num_prompts", s.num_prompts)
            .u32("stt.parakeet.prompt.hidden", s.prompt_hidden)
            .str("stt.parakeet.prompt.field", "target_lang")
            .str("stt.parakeet.prompt.activation", "relu")
            .strings("stt.parakeet.prompt.dictionary.locales", s.prompt_locales)
            .i32s("stt.parakeet.prompt.dictionary.indices", s.prompt_indices);
        // Each input row is an encoder frame followed by one slot per prompt, 16 + 3 = 19 by
        // default. The second layer returns to D, the width the heads expect.
        w.weight("prompt.mlp.0.weight", Kind::Any, {D + s.num_prompts, s.prompt_hidden}, D);
        w.weight("prompt.mlp.2.weight", Kind::Any, {s.prompt_hidden, D}, s.prompt_hidden);
        w.vec("prompt.mlp.0.bias", s.prompt_hidden, -0.1f, 0.1f);
        w.vec("prompt.mlp.2.bias", D, -0.1f, 0.1f);
    }

    if (s.vad) {
        b.u32("stt.parakeet.vad.hidden", s.vad_hidden)
            .u32("stt.parakeet.vad.context_kernel", s.vad_kernel)
            .str("stt.parakeet.vad.activation", "silu")
            .f32("stt.parakeet.vad.speech_threshold", s.speech_threshold)
            .f32("stt.parakeet.vad.min_speech_seconds", s.min_speech)
            .f32("stt.parakeet.vad.min_gap_seconds", s.min_gap)
            .f32("stt.parakeet.segmenter.max_segment_seconds", s.max_segment)
            .f32("stt.parakeet.segmenter.min_segment_seconds", s.min_segment)
            .f32("stt.parakeet.segmenter.min_pause_seconds", s.min_pause)
            .f32("stt.parakeet.segmenter.scan_block_seconds", s.scan_block);
        const int64_t Hv = s.vad_hidden;
        // The three layers use the convolution type, so they stay F16 in the real-size file even
        // when its matrices are Q8_0.
        w.weight("vad.proj.weight", Kind::Half, {1, D, Hv}, D);
        // Each output sums over the whole kernel and all channels, so the fan-in is their product:
        // 5 * 64 = 320 at real size.
        w.weight("vad.ctx.weight", Kind::Half, {s.vad_kernel, Hv, Hv}, s.vad_kernel * Hv);
        w.weight("vad.out.weight", Kind::Half, {1, Hv, 1}, Hv);
        w.vec("vad.proj.bias", Hv, -0.1f, 0.1f);
        w.vec("vad.ctx.bias", Hv, -0.1f, 0.1f);
        // real_size_plan chooses 4.0 for this tensor, which then replaces the small random bias.
        w.vec("vad.out.bias", 1, -0.1f, 0.1f);
    }

    // Comes last, so switching the diarizer on leaves the vectors already drawn for the other
    // parts unchanged.
    if (s.diarizer) diarizer(b, w, s);
}

}  // namespace modelwriter::parakeet

namespace {

using modelwriter::GgufBuilder;
using modelwriter::ProfileOptions;
namespace pk = modelwriter::parakeet;

pk::Plan profile_plan(const ProfileOptions & o, const char * head, ggml_type real_type) {
    // real_type matters only for real-size files; tiny ones keep the plan's F32 matrices.
    pk::Plan s = o.real_size ? pk::real_size_plan(real_type) : pk::Plan{};
    s.head = head;
    // The real-size plan has the voice-activity head for every head kind, while among the tiny
    // profiles only TDT gets it.
    if (!o.real_size && std::string(head) == "tdt") s.vad = true;
    return s;
}

MODELWRITER_PROFILE("parakeet", "FastConformer TDT with voice-activity head (real size: F16 matrices)",
                    [](GgufBuilder & b, const ProfileOptions & o) { pk::build(b, profile_plan(o, "tdt", GGML_TYPE_F16)); });
// Differs from the profile above only at real size; the tiny files of both come from the same
// plan.
MODELWRITER_PROFILE("parakeet_q8_0", "FastConformer TDT with voice-activity head (real size: Q8_0 matrices)",
                    [](GgufBuilder & b, const ProfileOptions & o) { pk::build(b, profile_plan(o, "tdt", GGML_TYPE_Q8_0)); });
MODELWRITER_PROFILE("parakeet_rnnt", "FastConformer RNN-T (real size: F16 matrices)",
                    [](GgufBuilder & b, const ProfileOptions & o) { pk::build(b, profile_plan(o, "rnnt", GGML_TYPE_F16)); });
MODELWRITER_PROFILE("parakeet_ctc", "FastConformer CTC (real size: F16 matrices)",
                    [](GgufBuilder & b, const ProfileOptions & o) { pk::build(b, profile_plan(o, "ctc", GGML_TYPE_F16)); });

}  // namespace
