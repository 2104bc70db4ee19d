/*
 * Writes the GGUF keys and tensors of a speaker-activity model, and computes weights that make its
 * output predictable. build puts the architecture and variant keys first, then build_diarizer
 * writes the model, front-end and streaming keys and sends the tensor list through Writer. Writer
 * applies the plan's skips, shapes and values, which it looks up by the name without prefix.
 * two_speaker_values writes nothing: its map takes effect only when a caller puts it into the
 * plan's values before building.
 */
#include <cmath>
#include <random>

#include "modelwriter.h"
#include "profiles/chosen_tensor.h"
#include "profiles/conformer_tensors.h"
#include "profiles/sortformer_profile.h"

namespace modelwriter::sortformer {

namespace {

// The sink that the shared tensor lists call. It holds references to the builder and the plan, so
// both must outlive it. The generator's seed is fixed, so the same plan draws the same vectors in
// each build.
class Writer {
public:
    Writer(GgufBuilder & b, const Plan & p, std::string prefix) : b_(b), p_(p), prefix_(std::move(prefix)), rng_(0x51f) {}

    // Leaves the values empty for the builder to draw within the scale, so rng_ does not advance
    // here.
    void weight(const std::string & name, std::vector<int64_t> ne, int64_t fan_in) {
        put(name, std::move(ne), {}, fan_in_scale(fan_in));
    }
    // Draws before put looks at the plan, so skipping a vector or choosing its values does not
    // shift the numbers that later vectors get.
    void vec(const std::string & name, int64_t n, float lo, float hi) {
        put(name, {n}, uniform_values(rng_, n, lo, hi), 0.0f);
    }

    void random(const std::string & name, std::vector<int64_t> ne, float scale) { put(name, std::move(ne), {}, scale); }
    // The shared encoder list's matrices and convolution kernels: all F32.
    void matrix(const std::string & name, std::vector<int64_t> ne, int64_t fan_in) { weight(name, std::move(ne), fan_in); }
    void conv(const std::string & name, std::vector<int64_t> ne, int64_t fan_in) { weight(name, std::move(ne), fan_in); }

private:
    void put(const std::string & name, std::vector<int64_t> ne, std::vector<float> values, float scale) {
        if (p_.skip.count(name)) return;
        TensorSpec t{
            .name = prefix_ + name, .type = GGML_TYPE_F32, .ne = std::move(ne), .values = std::move(values), .scale = scale};
        // Runs after the spec is filled, so that the plan's choices replace the listed shape and
        // the drawn values.
        take_chosen(p_.shapes, name, t.ne);
        take_chosen(p_.values, name, t.values);
        b_.tensor(t);
    }

    GgufBuilder & b_;
    const Plan & p_;
    std::string prefix_;
    std::mt19937 rng_;
};

}  // namespace

void write_model_keys(GgufBuilder & b, const Plan & p) {
    b.u32("stt.sortformer.max_speakers", p.max_speakers)
        .u32("stt.sortformer.frame_hop", p.frame_hop);
    write_conformer_keys(b, "stt.sortformer.encoder.", encoder_shape(p), {.feat_in = true});
    b.str("stt.sortformer.encoder.conv_norm_type", "batch_norm")
        .u32("stt.sortformer.transformer.n_layers", p.tf_layers)
        .u32("stt.sortformer.transformer.d_model", p.tf_d_model)
        .u32("stt.sortformer.transformer.n_heads", p.tf_heads)
        .u32("stt.sortformer.transformer.d_ff", p.tf_d_ff)
        .str("stt.sortformer.transformer.activation", "relu");
}

void write_stream_keys(GgufBuilder & b, const Plan & p) {
    b.u32("stt.sortformer.stream.chunk_len", p.chunk_len)
        .u32("stt.sortformer.stream.spkcache_len", p.spkcache_len)
        .u32("stt.sortformer.stream.fifo_len", p.fifo_len)
        .u32("stt.sortformer.stream.spkcache_update_period", p.update_period);
}

void build_diarizer(GgufBuilder & b, const Plan & p, const std::string & prefix) {
    write_model_keys(b, p);
    b.u32("stt.frontend.num_mels", p.num_mels)
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", 512)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", 160)
        .str("stt.frontend.window", "hann")
        .str("stt.frontend.normalize", p.normalize)
        .f32("stt.frontend.dither", 0.0f)
        .f32("stt.frontend.pre_emphasis", 0.97f);
    write_stream_keys(b, p);
    // The key has three states: -1 leaves it out, so a reader's handling of a missing key can be
    // tested apart from an explicit false.
    if (p.pre_ln >= 0) b.boolean("stt.sortformer.transformer.pre_ln", p.pre_ln != 0);

    // The writer puts `prefix` before every name itself.
    Writer w(b, p, prefix);
    // The empty string matters: passing `prefix` here too would put it into the names twice, and
    // the plan's lookups by bare name would miss.
    write_diarizer_tensors(w, "", p);
}

void build(GgufBuilder & b, const Plan & p) {
    b.str("general.architecture", "sortformer");
    if (!p.variant.empty()) b.str("stt.variant", p.variant);
    build_diarizer(b, p, "");
}

// Needs at least two subsampled mel bands and a width of two or more in both encoder and
// transformer, since features 0 and 1 carry the two speakers. Tensors not in the map, such as
// diar.spk_head, keep their random values.
std::map<std::string, std::vector<float>> two_speaker_values(const Plan & p) {
    std::map<std::string, std::vector<float>> v;
    const int64_t C = p.sub_channels, E = p.enc_d_model, I = p.tf_d_model, S = p.max_speakers;
    const int64_t Fp = subsampled(p.num_mels, false);
    auto zeros = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); };
    auto ones = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n), 1.0f); };
    // A projection [in, out] that adds nothing, and a norm that only normalises.
    auto silent = [&](const std::string & stem, int64_t in, int64_t out) {
        v[stem + ".weight"] = zeros(in * out);
        v[stem + ".bias"] = zeros(out);
    };
    auto plain_norm = [&](const std::string & stem, int64_t n) {
        v[stem + ".weight"] = ones(n);
        v[stem + ".bias"] = zeros(n);
    };

    // The subsampler passes mel band 8 f of frame 8 t through: centre taps,
    // identity pointwise stages, no biases.
    std::vector<float> centre = zeros(9 * C), identity = zeros(C * C);
    // Each channel has a 3x3 kernel of 9 values whose middle is index 4, so four channels set 4,
    // 13, 22 and 31. The identity sets the diagonal 0, 5, 10, 15.
    for (int64_t c = 0; c < C; ++c) {
        centre[static_cast<size_t>(c * 9 + 4)] = 1.0f;
        identity[static_cast<size_t>(c + C * c)] = 1.0f;
    }
    for (const char * n : {"0", "2", "5"}) v[std::string("enc.pre_encode.conv.") + n + ".weight"] = centre;
    for (const char * n : {"3", "6"}) v[std::string("enc.pre_encode.conv.") + n + ".weight"] = identity;
    for (const char * n : {"0", "2", "3", "5", "6"}) v[std::string("enc.pre_encode.conv.") + n + ".bias"] = zeros(C);
    // Feature 0 averages subsampled band 0 over the channels, feature 1 band 1.
    std::vector<float> out = zeros(C * Fp * E);
    // An input index is channel * Fp + band, and each output feature has a row of C * Fp weights,
    // so feature 1 starts C * Fp further on. The C channels carry equal copies; with four of them,
    // weights of 0.25 give back the band's own value.
    for (int64_t c = 0; c < C; ++c) {
        out[static_cast<size_t>(c * Fp + 0)] = 1.0f / static_cast<float>(C);
        out[static_cast<size_t>(c * Fp + 1 + C * Fp)] = 1.0f / static_cast<float>(C);
    }
    v["enc.pre_encode.out.weight"] = out;
    v["enc.pre_encode.out.bias"] = zeros(E);

    // Conformer blocks: every branch adds zero, the last norm is plain.
    const int64_t Fe = p.enc_d_ff;
    // Zeroing the last layer of a branch is enough: its earlier weights may stay random, and the
    // residual path carries the frame on unchanged.
    for (int32_t n = 0; n < p.enc_layers; ++n) {
        const std::string b = "enc.blocks." + std::to_string(n) + ".";
        silent(b + "ff1.linear2", Fe, E);
        silent(b + "ff2.linear2", Fe, E);
        silent(b + "attn.linear_out", E, E);
        silent(b + "conv.pointwise2", E, E);
        plain_norm(b + "norm_out", E);
    }

    // Projection keeps features 0 and 1; transformer blocks only normalise.
    std::vector<float> proj = zeros(E * I);
    // Weight (in, out) lies at in + E * out, so 1 + E joins feature 1 to feature 1; with E = 16
    // that is index 17.
    proj[0] = 1.0f;
    proj[static_cast<size_t>(1 + E)] = 1.0f;
    v["diar.encoder_proj.weight"] = proj;
    v["diar.encoder_proj.bias"] = zeros(I);
    const int64_t Ft = p.tf_d_ff;
    for (int32_t n = 0; n < p.tf_layers; ++n) {
        const std::string t = "tf.blocks." + std::to_string(n) + ".";
        silent(t + "attn.out", I, I);
        silent(t + "ff.out", Ft, I);
        plain_norm(t + "norm_1", I);
        plain_norm(t + "norm_2", I);
    }
    std::vector<float> fc1 = zeros(I * I);
    for (int64_t i = 0; i < I; ++i) fc1[static_cast<size_t>(i + I * i)] = 1.0f;
    v["diar.fc1.weight"] = fc1;
    v["diar.fc1.bias"] = zeros(I);
    // Speaker s (s < 2) follows feature s; a frame with neither stays silent.
    std::vector<float> head = zeros(I * S), head_b(static_cast<size_t>(S), -10.0f);
    // The score is 4 x - 2, which crosses zero at x = 0.5: x = 1 gives 2, a sigmoid of about 0.88,
    // and x = 0 gives -2, about 0.12. Other speakers stay at -10, near 0. The test against S
    // covers a plan with one speaker.
    for (int64_t s = 0; s < 2 && s < S; ++s) {
        head[static_cast<size_t>(s + I * s)] = 4.0f;
        head_b[static_cast<size_t>(s)] = -2.0f;
    }
    v["diar.single_spk_head.weight"] = head;
    v["diar.single_spk_head.bias"] = head_b;
    return v;
}

}  // namespace modelwriter::sortformer

namespace {

// The options are ignored, so asking for the real size gives the tiny file as well.
MODELWRITER_PROFILE("sortformer", "Streaming speaker-activity model, four speaker slots (tiny only)",
                    [](modelwriter::GgufBuilder & b, const modelwriter::ProfileOptions &) {
                        modelwriter::sortformer::build(b, modelwriter::sortformer::Plan{});
                    });

}  // namespace
