// The funasr_nano audio side against a plain scalar reference: the scaled
// features plus positions, the SAN-M projection block, the residual and tp
// stacks with their norms, and the adaptor (linear layers and transformer
// blocks), from the session's features to its audio embeddings.
#include "blocks_fixture.h"
#include "funasr_fixture.h"
#include "packed_case.h"
#include "scalar_reference.h"

namespace funasr_test {
namespace {

using blocks_test::attend;
using blocks_test::expect_close;
using Vec = std::vector<double>;
using Rows = std::vector<Vec>;  // [frame][channel]

struct Ref : FileWeights {
    const fn::FunAsrNanoHParams & hp;

    // The linear layer of "<p>.weight" and "<p>.bias".
    Vec linear(const std::string & p, const Vec & x) const {
        return engine_test::affine(w(p + ".weight"), w(p + ".bias"), x);
    }
    static Vec relu(Vec v) {
        for (double & e : v) e = std::max(e, 0.0);
        return v;
    }
    // One SAN-M block; `residual` false for the projecting first block.
    Rows sanm(const std::string & p, const Rows & x, bool residual) const {
        const size_t T = x.size(), d = static_cast<size_t>(hp.enc_d_model);
        const int K = hp.enc_kernel_size;
        const std::vector<float> fsmn = w(p + ".attn.fsmn.weight");
        Rows q(T), k(T), v(T);
        for (size_t t = 0; t < T; ++t) {
            const Vec a = linear(p + ".attn.qkv", norm(p + ".norm_attn", x[t], 1e-12));
            q[t].assign(a.begin(), a.begin() + d);
            k[t].assign(a.begin() + d, a.begin() + 2 * d);
            v[t].assign(a.begin() + 2 * d, a.end());
        }
        const Rows att = attend(q, k, v, hp.enc_n_heads);
        Rows y(T);
        for (size_t t = 0; t < T; ++t) {
            y[t] = linear(p + ".attn.out", att[t]);
            for (size_t c = 0; c < d; ++c) {
                double m = v[t][c];
                for (int kk = 0; kk < K; ++kk) {
                    const long f = static_cast<long>(t) + kk - (K - 1) / 2;
                    if (f >= 0 && f < static_cast<long>(T)) m += fsmn[kk + K * c] * v[f][c];
                }
                y[t][c] += m + (residual ? x[t][c] : 0.0);
            }
        }
        for (size_t t = 0; t < T; ++t) {
            const Vec f = linear(p + ".ffn.fc2", relu(linear(p + ".ffn.fc1", norm(p + ".norm_ffn", y[t], 1e-12))));
            for (size_t c = 0; c < d; ++c) y[t][c] += f[c];
        }
        return y;
    }

    Rows adaptor(const Rows & enc) const {
        const double eps = hp.ad_layer_norm_eps;
        Rows x;
        for (const Vec & r : enc) x.push_back(linear("adaptor.linear2", relu(linear("adaptor.linear1", r))));
        for (int i = 0; i < hp.ad_n_blocks; ++i) {
            const std::string p = "adaptor.blocks." + std::to_string(i);
            Rows q, k, v;
            for (const Vec & r : x) {
                const Vec h = norm(p + ".norm_attn", r, eps);
                q.push_back(linear(p + ".attn.q", h));
                k.push_back(linear(p + ".attn.k", h));
                v.push_back(linear(p + ".attn.v", h));
            }
            const Rows a = attend(q, k, v, hp.ad_n_heads);
            for (size_t t = 0; t < x.size(); ++t) {
                const Vec o = linear(p + ".attn.out", a[t]);
                for (size_t c = 0; c < o.size(); ++c) x[t][c] += o[c];
                const Vec f = linear(p + ".ffn.fc2", relu(linear(p + ".ffn.fc1", norm(p + ".norm_ffn", x[t], eps))));
                for (size_t c = 0; c < f.size(); ++c) x[t][c] += f[c];
            }
        }
        return x;
    }

    Rows encode(const std::vector<float> & feats, int32_t T) const {
        const size_t D = static_cast<size_t>(hp.enc_d_input), half = D / 2;
        Rows x(static_cast<size_t>(T), Vec(D));
        for (size_t t = 0; t < x.size(); ++t) {
            for (size_t i = 0; i < D; ++i) {
                double pe = 0;
                if (i < 2 * half) {
                    const size_t j = i < half ? i : i - half;
                    const double w = std::exp(-static_cast<double>(j) * std::log(10000.0) / (half - 1.0));
                    pe = i < half ? std::sin((t + 1.0) * w) : std::cos((t + 1.0) * w);
                }
                x[t][i] = feats[t * D + i] * std::sqrt(static_cast<double>(hp.enc_d_model)) + pe;
            }
        }
        x = sanm("enc.encoders0.0", x, false);
        for (int i = 0; i + 1 < hp.enc_n_blocks; ++i) x = sanm("enc.encoders." + std::to_string(i), x, true);
        for (Vec & r : x) r = norm("enc.after_norm", r, 1e-12);
        for (int i = 0; i < hp.enc_tp_blocks; ++i) x = sanm("enc.tp_encoders." + std::to_string(i), x, true);
        for (Vec & r : x) r = norm("enc.tp_norm", r, 1e-12);
        return adaptor(x);
    }
};

struct EncCase {
    const char * name;
    uint32_t tp_blocks, ad_blocks;
    ggml_type fsmn;
};

class EncoderReference : public ::testing::TestWithParam<EncCase> {};

// The features reach magnitudes of 20 and are scaled by sqrt(32); every
// norm brings values back to order 1, and the embeddings (order 1 to 5)
// agree to about 1e-5. A wrong tap, scale, position or norm gives 1e-1 and
// more: 5e-4.
TEST_P(EncoderReference, EmbeddingsMatch) {
    const EncCase cs = GetParam();
    TempDir dir;
    FunAsrNanoTiny spec;
    spec.tp_blocks = cs.tp_blocks;
    spec.ad_blocks = cs.ad_blocks;
    spec.fsmn = cs.fsmn;
    BuiltFile f;
    ASSERT_NO_FATAL_FAILURE(f.load(dir, [&](GgufBuilder & b) { modelwriter::build_funasr_nano_tiny(b, spec); }));
    const Opened<fn::FunAsrNanoModel, fn::FunAsrNanoSession> o(f.loaded.get());
    const auto & model = o.model;
    auto & s = o.s;
    const std::vector<float> pcm = test_audio(0.7);
    const int32_t T = model.fbank->compute(pcm.data(), pcm.size(), s.feats);
    ASSERT_GT(T, 8);
    int32_t n_audio = 0;
    int64_t us = 0;
    ASSERT_EQ(fn::encode_features(s, model, T, n_audio, us, true), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(n_audio, (T - 1) / 8 + 1);
    const Ref ref{f.b, model.hp};
    expect_close(s.audio, engine_test::flat(ref.encode(s.feats, T)), 5e-4, 5e-4, cs.name);
}

INSTANTIATE_TEST_SUITE_P(Variants, EncoderReference,
                         ::testing::Values(EncCase{"tp_and_adaptor_blocks", 1, 1, GGML_TYPE_F32},
                                           EncCase{"no_tp_two_adaptor_blocks", 0, 2, GGML_TYPE_F32},
                                           EncCase{"no_adaptor_blocks_f16_memory", 2, 0, GGML_TYPE_F16}),
                         [](const auto & info) { return std::string(info.param.name); });

// Matrices stored as Q8_0 go through the product the defaults take for them
// (the int8 one where it takes 8-bit activations, else ggml's, which leaves
// them unpacked) and F16 ones through the float product (bf16, f32 on processors without bfloat16): the SAN-M blocks' four, the adaptor's two and its blocks'
// six are packed at load and their copied bytes given back, so a product that
// still read them would see zeros. The embeddings stay within the rounding's
// error of the reference and of the plain path over the same file.
TEST(EncoderPackedProducts, StayWithinTheirRounding) {
    for (const engine_test::PackCase & c : engine_test::encoder_pack_cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FunAsrNanoTiny spec;  // widths the 32-value blocks divide
        spec.num_mels = 32;
        spec.ad_pre_ffn = 64;
        spec.enc_ff = 256;  // feed-forward matrices of whole pages, which packing gives back
        spec.matrix = c.matrix;
        BuiltFile f;
        ASSERT_NO_FATAL_FAILURE(f.write(dir, [&](GgufBuilder & b) { modelwriter::build_funasr_nano_tiny(b, spec); }));
        engine_test::expect_packed_encoder(
            f.path, c, 4 * (spec.enc_blocks + spec.tp_blocks) + 2 + 6 * spec.ad_blocks, 0,
            engine_test::packed_count_of<fn::FunAsrNanoModel>,
            [&](transcribe_model * m, std::vector<float> & got, std::vector<double> & want) {
                const Opened<fn::FunAsrNanoModel, fn::FunAsrNanoSession> o(m);
                const auto & model = o.model;
                auto & s = o.s;
                const std::vector<float> pcm = test_audio(0.7);
                const int32_t T = model.fbank->compute(pcm.data(), pcm.size(), s.feats);
                int32_t n_audio = 0;
                int64_t us = 0;
                ASSERT_EQ(fn::encode_features(s, model, T, n_audio, us, true), TRANSCRIBE_STATUS_OK);
                if (want.empty()) {
                    want = engine_test::flat(Ref{f.b, model.hp}.encode(s.feats, T));
                }
                got = s.audio;
            });
    }
}

}  // namespace
}  // namespace funasr_test
