// The moss audio side against a plain scalar reference: the convolution
// stem with exact GELU, learned positions, pre-norm transformer blocks, the
// final norm, the kept frames and the merging adaptor, from one window's
// log-mel image to the audio embeddings.
#include "blocks_fixture.h"
#include "scalar_reference.h"
#include "moss_fixture.h"
#include "packed_case.h"

namespace moss_test {
namespace {

using blocks_test::expect_close;
using Vec = std::vector<double>;
using Rows = std::vector<Vec>;  // [frame][channel]

using engine_test::gelu;

struct Ref : FileWeights {
    const ms::MossHParams & hp;

    // Three taps, border 1: [frames][C_in] -> [frames / stride][C_out], bias, GELU.
    Rows conv(const std::string & p, const Rows & x, int stride) const {
        const std::vector<float> K = w(p + ".weight"), B = w(p + ".bias");
        const size_t cin = x[0].size(), cout = B.size(), L = (x.size() + 2 - 3) / stride + 1;
        Rows y(L, Vec(cout));
        for (size_t t = 0; t < L; ++t) {
            for (size_t o = 0; o < cout; ++o) {
                double s = B[o];
                for (int k = 0; k < 3; ++k) {
                    const long f = static_cast<long>(t * stride) + k - 1;
                    if (f < 0 || f >= static_cast<long>(x.size())) continue;
                    for (size_t c = 0; c < cin; ++c) s += K[k + 3 * (c + cin * o)] * x[f][c];
                }
                y[t][o] = gelu(s);
            }
        }
        return y;
    }

    Rows encode_window(const std::vector<float> & mel, int32_t F) const {
        const size_t bins = static_cast<size_t>(hp.enc_num_mel_bins), d = static_cast<size_t>(hp.enc_d_model);
        Rows x(static_cast<size_t>(F), Vec(bins));
        for (size_t t = 0; t < x.size(); ++t)
            for (size_t c = 0; c < bins; ++c) x[t][c] = mel[c * F + t];
        x = conv("enc.conv.1", conv("enc.conv.0", x, 1), 2);
        const std::vector<float> pos = w("enc.pos_emb.weight");
        for (size_t t = 0; t < x.size(); ++t)
            for (size_t c = 0; c < d; ++c) x[t][c] += pos[t * d + c];
        const size_t T = x.size(), heads = static_cast<size_t>(hp.enc_n_heads);
        for (int l = 0; l < hp.enc_n_layers; ++l) {
            const std::string p = "enc.blocks." + std::to_string(l);
            Rows q, k, v;
            for (const Vec & r : x) {
                const Vec h = norm(p + ".norm_attn", r, 1e-5);
                q.push_back(linear(p + ".attn.q.weight", p + ".attn.q.bias", h));
                k.push_back(linear(p + ".attn.k.weight", "", h));
                v.push_back(linear(p + ".attn.v.weight", p + ".attn.v.bias", h));
            }
            const Rows a = blocks_test::attend(q, k, v, static_cast<int>(heads));
            for (size_t t = 0; t < T; ++t) {
                const Vec o = linear(p + ".attn.out.weight", p + ".attn.out.bias", a[t]);
                for (size_t c = 0; c < d; ++c) x[t][c] += o[c];
            }
            for (Vec & r : x) {
                Vec h = linear(p + ".ffn.fc1.weight", p + ".ffn.fc1.bias", norm(p + ".norm_ffn", r, 1e-5));
                for (double & e : h) e = gelu(e);
                const Vec f = linear(p + ".ffn.fc2.weight", p + ".ffn.fc2.bias", h);
                for (size_t c = 0; c < d; ++c) r[c] += f[c];
            }
        }
        for (Vec & r : x) r = norm("enc.final_norm", r, 1e-5);
        return x;
    }

    Rows adaptor(const Rows & frames) const {
        const size_t m = static_cast<size_t>(hp.audio_merge_size);
        Rows out;
        for (size_t t = 0; t + m <= frames.size(); t += m) {
            Vec merged;
            for (size_t i = 0; i < m; ++i) merged.insert(merged.end(), frames[t + i].begin(), frames[t + i].end());
            Vec h = linear("adaptor.fc1.weight", "adaptor.fc1.bias", merged);
            for (double & e : h) e = e / (1.0 + std::exp(-e));
            out.push_back(norm("adaptor.norm_out", linear("adaptor.fc2.weight", "adaptor.fc2.bias", h),
                               hp.dec_rms_norm_eps));
        }
        return out;
    }
};

class EncoderReference : public ::testing::TestWithParam<bool> {};

// Embeddings of order 1 agree to about 1e-5; a wrong tap, position, frame
// order or norm gives 1e-1 and more: 5e-4.
TEST_P(EncoderReference, EmbeddingsMatch) {
    TempDir dir;
    BuiltFile f;
    ASSERT_NO_FATAL_FAILURE(f.load(dir, [](GgufBuilder & b) { modelwriter::build_moss_tiny(b, MossTiny{}); }));
    const Opened<ms::MossModel, ms::MossSession> o(f.loaded.get());
    const auto & model = o.model;
    auto & s = o.s;
    s.enc_flash = GetParam();
    // 0.27 s: 7 audio tokens of one window, 14 of its 20 encoder frames kept.
    const std::vector<float> pcm = test_audio(0.27);
    std::vector<float> out;
    int32_t T_enc = 0;
    int64_t mel = 0, enc = 0;
    ASSERT_EQ(ms::encode_one(s, model, pcm.data(), static_cast<int32_t>(pcm.size()), false, out, T_enc, mel, enc),
              TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(T_enc, 7);
    const int32_t F = static_cast<int32_t>(s.mel.size() / static_cast<size_t>(model.hp.enc_num_mel_bins));
    ASSERT_EQ(F, 40);
    const Ref ref{f.b, model.hp};
    Rows frames = ref.encode_window(s.mel, F);
    ASSERT_EQ(frames.size(), 20u);
    frames.resize(14);
    expect_close(out, engine_test::flat(ref.adaptor(frames)), 5e-4, 5e-4, GetParam() ? "flash" : "soft-max");
}

INSTANTIATE_TEST_SUITE_P(Attention, EncoderReference, ::testing::Bool(),
                         [](const auto & info) { return info.param ? std::string("flash") : std::string("softmax"); });

// The embeddings of one window (0.27 s: 7 audio tokens, 14 encoder frames
// kept) and the reference's.
void encode_and_reference(const GgufBuilder & b, transcribe_model * m, std::vector<float> & got, Vec & want) {
    const Opened<ms::MossModel, ms::MossSession> o(m);
    const auto & model = o.model;
    auto & s = o.s;
    const std::vector<float> pcm = test_audio(0.27);
    int32_t T_enc = 0;
    int64_t mel = 0, enc = 0;
    ASSERT_EQ(ms::encode_one(s, model, pcm.data(), static_cast<int32_t>(pcm.size()), false, got, T_enc, mel, enc),
              TRANSCRIBE_STATUS_OK);
    const int32_t F = static_cast<int32_t>(s.mel.size() / static_cast<size_t>(model.hp.enc_num_mel_bins));
    const Ref ref{b, model.hp};
    Rows frames = ref.encode_window(s.mel, F);
    frames.resize(14);
    want = engine_test::flat(ref.adaptor(frames));
}

// Matrices stored as Q8_0 go through the product the defaults take for them
// (the int8 one where it takes 8-bit activations, else ggml's, which leaves
// them unpacked) and F16 ones through the float product (bf16, f32 on processors without bfloat16): the six per block and the adaptor's two are packed at
// load and their copied bytes given back, so a product that still read them
// would see zeros. The embeddings stay within the rounding's error of the
// reference and of the plain path over the same file.
TEST(EncoderPackedProducts, StayWithinTheirRounding) {
    for (const engine_test::PackCase & c : engine_test::encoder_pack_cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        MossTiny spec;
        spec.matrix = c.matrix;
        spec.enc_ffn = 256;  // feed-forward matrices of whole pages, which packing gives back
        BuiltFile f;
        ASSERT_NO_FATAL_FAILURE(f.write(dir, [&](GgufBuilder & b) { modelwriter::build_moss_tiny(b, spec); }));
        engine_test::expect_packed_encoder(
            f.path, c, 6 * spec.enc_layers + 2, 0,
            engine_test::packed_count_of<ms::MossModel>,
            [&](transcribe_model * m, std::vector<float> & got, std::vector<double> & want) {
                Vec ref;
                encode_and_reference(f.b, m, got, ref);
                if (want.empty()) want = ref;
            });
    }
}

}  // namespace
}  // namespace moss_test
