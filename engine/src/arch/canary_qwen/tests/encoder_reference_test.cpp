// The canary_qwen audio encoder against a plain scalar reference: the
// subsampling stack, conformer blocks with relative-position attention and
// the fused batch norm, and the projection, from the session's features to
// its audio embeddings; the relative-position table and the frame counts.
#include "blocks_fixture.h"
#include "scalar_reference.h"
#include "canary_fixture.h"
#include "conv_forms.h"
#include "packed_case.h"

namespace canary_test {
namespace {

using blocks_test::expect_close;
using Vec = std::vector<double>;
using Rows = std::vector<Vec>;  // [frame][channel]

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
double silu(double x) { return x * sigmoid(x); }

double f16(double x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(x))); }

struct Ref : FileWeights {
    const cq::CanaryQwenHParams & hp;
    bool f16_kernels = false;

    Vec ff(const std::string & p, const Vec & x) const {
        Vec h = linear(p + ".linear1.weight", p + ".linear1.bias", x);
        for (double & e : h) e = silu(e);
        return linear(p + ".linear2.weight", p + ".linear2.bias", h);
    }

    using Img = std::vector<Rows>;  // [channel][time][freq]
    // 3x3, stride 2, border 1; `depthwise`: channel c reads channel c only.
    // `half`: inputs and kernel as F16 (ggml's own 2-D convolution makes its
    // columns F16 and the product then reads the kernel as F16 too; the
    // depthwise im2col takes the kernel's type).
    Img conv(const std::string & p, const Img & in, int out_ch, bool depthwise, bool half) const {
        const std::vector<float> K = w(p + ".weight"), B = w(p + ".bias");
        const int IC = static_cast<int>(in.size()), T = static_cast<int>(in[0].size()), F = static_cast<int>(in[0][0].size());
        const int OT = (T - 1) / 2 + 1, OF = (F - 1) / 2 + 1;
        Img out(out_ch, Rows(OT, Vec(OF)));
        for (int oc = 0; oc < out_ch; ++oc)
            for (int t = 0; t < OT; ++t)
                for (int f = 0; f < OF; ++f) {
                    double s = B[oc];
                    for (int ic = depthwise ? oc : 0; ic < (depthwise ? oc + 1 : IC); ++ic)
                        for (int kt = 0; kt < 3; ++kt)
                            for (int kf = 0; kf < 3; ++kf) {
                                const int tt = 2 * t + kt - 1, ff_ = 2 * f + kf - 1;
                                if (tt < 0 || tt >= T || ff_ < 0 || ff_ >= F) continue;
                                const int kidx = depthwise ? kf + 3 * (kt + 3 * oc) : kf + 3 * (kt + 3 * (ic + IC * oc));
                                s += half ? f16(K[kidx]) * f16(in[ic][tt][ff_]) : K[kidx] * in[ic][tt][ff_];
                            }
                    out[oc][t][f] = s;
                }
        return out;
    }
    Img pointwise_relu(const std::string & p, const Img & in) const {
        const std::vector<float> K = w(p + ".weight"), B = w(p + ".bias");
        const int C = static_cast<int>(in.size());
        Img out(C, Rows(in[0].size(), Vec(in[0][0].size())));
        for (int oc = 0; oc < C; ++oc)
            for (size_t t = 0; t < in[0].size(); ++t)
                for (size_t f = 0; f < in[0][0].size(); ++f) {
                    double s = B[oc];
                    for (int ic = 0; ic < C; ++ic) s += f16(K[ic + C * oc]) * f16(in[ic][t][f]);
                    out[oc][t][f] = std::max(0.0, s);
                }
        return out;
    }
    static Img relu(Img x) {
        for (auto & c : x)
            for (auto & r : c)
                for (double & v : r) v = std::max(0.0, v);
        return x;
    }

    Rows subsample(const std::vector<float> & mel, int frames) const {
        Img img(1, Rows(frames, Vec(128)));
        for (int t = 0; t < frames; ++t)
            for (int f = 0; f < 128; ++f) img[0][t][f] = mel[static_cast<size_t>(f) * frames + t];
        const int C = hp.enc_subsampling_channels;
        const std::string p = "enc.pre_encode.";
        Img x = relu(conv(p + "conv.0", img, C, false, true));
        x = pointwise_relu(p + "conv.3", conv(p + "conv.2", x, C, true, f16_kernels));
        x = pointwise_relu(p + "conv.6", conv(p + "conv.5", x, C, true, f16_kernels));
        Rows out;
        for (size_t t = 0; t < x[0].size(); ++t) {
            Vec feat;
            for (int c = 0; c < C; ++c) feat.insert(feat.end(), x[c][t].begin(), x[c][t].end());
            out.push_back(linear(p + "out.weight", p + "out.bias", feat));
        }
        return out;
    }

    Rows block(int l, const Rows & x0, const Rows & pos) const {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        const int T = static_cast<int>(x0.size()), d = hp.enc_d_model, H = hp.enc_n_heads, hd = d / H;
        const int K = hp.enc_conv_kernel;
        Rows x = x0;
        for (auto & r : x) {
            Vec f = ff(p + "ff1", norm(p + "norm_ff1", r));
            for (int c = 0; c < d; ++c) r[c] += 0.5 * f[c];
        }
        // Relative-position attention: query i, key j, distance i - j (row T - 1 - (i - j)).
        Rows q, k, v, pp;
        for (const auto & r : x) {
            const Vec n = norm(p + "norm_attn", r);
            q.push_back(linear(p + "attn.linear_q.weight", p + "attn.linear_q.bias", n));
            k.push_back(linear(p + "attn.linear_k.weight", p + "attn.linear_k.bias", n));
            v.push_back(linear(p + "attn.linear_v.weight", p + "attn.linear_v.bias", n));
        }
        for (const auto & r : pos) pp.push_back(linear(p + "attn.linear_pos.weight", "", r));
        const std::vector<float> bu = w(p + "attn.pos_bias_u"), bv = w(p + "attn.pos_bias_v");
        Rows att(T, Vec(d, 0.0));
        for (int i = 0; i < T; ++i)
            for (int h = 0; h < H; ++h) {
                Vec sc(T);
                for (int j = 0; j < T; ++j) {
                    const int r = T - 1 - (i - j);
                    double s = 0;
                    for (int c = 0; c < hd; ++c) {
                        const int e = h * hd + c;
                        s += (q[i][e] + bu[e]) * k[j][e] + (q[i][e] + bv[e]) * pp[r][e];
                    }
                    sc[j] = s / std::sqrt(static_cast<double>(hd));
                }
                blocks_test::softmax_inplace(sc);
                for (int j = 0; j < T; ++j)
                    for (int c = 0; c < hd; ++c) att[i][h * hd + c] += sc[j] * v[j][h * hd + c];
            }
        for (int i = 0; i < T; ++i) {
            const Vec o = linear(p + "attn.linear_out.weight", p + "attn.linear_out.bias", att[i]);
            for (int c = 0; c < d; ++c) x[i][c] += o[c];
        }
        // Convolution module with the batch norm from the stored statistics.
        Rows g;
        for (const auto & r : x) {
            const Vec a = linear(p + "conv.pointwise1.weight", p + "conv.pointwise1.bias", norm(p + "norm_conv", r));
            Vec o(d);
            for (int c = 0; c < d; ++c) o[c] = a[c] * sigmoid(a[c + d]);
            g.push_back(o);
        }
        const std::vector<float> dw = w(p + "conv.depthwise.weight"), dwb = w(p + "conv.depthwise.bias");
        const std::vector<float> bw = w(p + "conv.bn.weight"), bb = w(p + "conv.bn.bias");
        const std::vector<float> bm = w(p + "conv.bn.running_mean"), bvar = w(p + "conv.bn.running_var");
        for (int t = 0; t < T; ++t) {
            Vec y(d);
            for (int c = 0; c < d; ++c) {
                double s = dwb[c];
                for (int kk = 0; kk < K; ++kk) {
                    const int tt = t + kk - (K - 1) / 2;
                    if (tt >= 0 && tt < T) s += dw[kk + K * c] * g[tt][c];
                }
                y[c] = silu((s - bm[c]) / std::sqrt(bvar[c] + 1e-5) * bw[c] + bb[c]);
            }
            const Vec o = linear(p + "conv.pointwise2.weight", p + "conv.pointwise2.bias", y);
            for (int c = 0; c < d; ++c) x[t][c] += o[c];
        }
        for (auto & r : x) {
            Vec f = ff(p + "ff2", norm(p + "norm_ff2", r));
            for (int c = 0; c < d; ++c) r[c] += 0.5 * f[c];
            r = norm(p + "norm_out", r);
        }
        return x;
    }

    Rows encode(const std::vector<float> & mel, int frames) const {
        Rows x = subsample(mel, frames);
        const int T = static_cast<int>(x.size()), d = hp.enc_d_model;
        Rows pos;
        for (int r = 0; r < 2 * T - 1; ++r) {
            Vec row(d, 0.0);
            const double p = T - 1 - r;
            for (int j = 0; j < d / 2; ++j) {
                const double f = std::exp(-2.0 * j * std::log(10000.0) / d);
                row[2 * j] = std::sin(p * f);
                row[2 * j + 1] = std::cos(p * f);
            }
            pos.push_back(row);
        }
        for (int l = 0; l < hp.enc_n_layers; ++l) x = block(l, x, pos);
        Rows out;
        for (const auto & r : x) out.push_back(linear("enc.proj.weight", "enc.proj.bias", r));
        return out;
    }
};

struct EncCase {
    const char * name;
    bool flash;
    ggml_type kernel;
    double tol;
};

class EncoderReference : public ::testing::TestWithParam<EncCase> {};

// Tolerance: the subsampling's first and pointwise convolutions read their
// inputs as F16 (ggml's 2-D convolution), as do its depthwise ones with F16
// kernels; the reference rounds the same inputs. Everything else is F32 with
// F32 accumulation, and the outputs (magnitude up to 2) agree to about 3e-5:
// 2e-4. A wrong tap, shift or distance gives errors of 1e-1 and more.
TEST_P(EncoderReference, EmbeddingsMatch) {
    const EncCase cs = GetParam();
    TempDir dir;
    CanaryQwenTiny spec;
    spec.kernel = cs.kernel;
    BuiltFile f;
    ASSERT_NO_FATAL_FAILURE(f.load(dir, [&](GgufBuilder & b) { modelwriter::build_canary_qwen_tiny(b, spec); }));
    const Opened<cq::CanaryQwenModel, cq::CanaryQwenSession> o(f.loaded.get());
    const auto & model = o.model;
    auto & s = o.s;
    s.enc_flash = cs.flash;
    const std::vector<float> pcm = test_audio(0.61);
    int32_t n_mels = 0, frames = 0;
    ASSERT_EQ(model.mel->compute(pcm.data(), pcm.size(), s.mel, n_mels, frames, 1, 0), TRANSCRIBE_STATUS_OK);
    int32_t n_audio = 0;
    ASSERT_EQ(cq::encoder_pass(s, model, frames, n_audio), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(n_audio, cq::subsampled_frames(frames));
    const Ref ref{f.b, model.hp, cs.kernel == GGML_TYPE_F16};
    const Rows want = ref.encode(s.mel, frames);
    ASSERT_EQ(static_cast<int32_t>(want.size()), n_audio);
    expect_close(s.audio, engine_test::flat(want), cs.tol, cs.tol, cs.name);
}

INSTANTIATE_TEST_SUITE_P(Variants, EncoderReference,
                         ::testing::Values(EncCase{"f32", false, GGML_TYPE_F32, 2e-4},
                                           EncCase{"f32_flash", true, GGML_TYPE_F32, 2e-4},
                                           EncCase{"f16_kernels", false, GGML_TYPE_F16, 2e-4}),
                         [](const auto & info) { return std::string(info.param.name); });

// Matrices stored as Q8_0 go through the product the defaults take for them
// (the int8 one where it takes 8-bit activations, else ggml's, which leaves
// them unpacked) and F16 ones through the float product (bf16, f32 on processors without bfloat16): the subsampler's output map, nine matrices and the two
// point-wise kernels per block and the projection are packed at load and
// their copied bytes given back, so a product that still read them would see
// zeros; the kernels then need no F32 twins. The embeddings stay within the
// rounding's error of the reference and of the plain path over the same file.
TEST(EncoderPackedProducts, StayWithinTheirRounding) {
    for (const engine_test::PackCase & c : engine_test::encoder_pack_cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        CanaryQwenTiny spec;
        spec.matrix = c.matrix;
        spec.kernel = GGML_TYPE_F16;
        spec.enc_ff = 256;  // feed-forward matrices of whole pages, which packing gives back
        BuiltFile f;
        ASSERT_NO_FATAL_FAILURE(f.write(dir, [&](GgufBuilder & b) { modelwriter::build_canary_qwen_tiny(b, spec); }));
        engine_test::expect_packed_encoder(
            f.path, c, 11 * spec.enc_layers + 2, 2 * spec.enc_layers,  // the point-wise kernels kept F16
            engine_test::packed_count_of<cq::CanaryQwenModel>,
            [&](transcribe_model * m, std::vector<float> & got, std::vector<double> & want) {
                const Opened<cq::CanaryQwenModel, cq::CanaryQwenSession> o(m);
                const auto & model = o.model;
                auto & s = o.s;
                const std::vector<float> pcm = test_audio(0.61);
                int32_t n_mels = 0, frames = 0, n_audio = 0;
                ASSERT_EQ(model.mel->compute(pcm.data(), pcm.size(), s.mel, n_mels, frames, 1, 0),
                          TRANSCRIBE_STATUS_OK);
                ASSERT_EQ(cq::encoder_pass(s, model, frames, n_audio), TRANSCRIBE_STATUS_OK);
                if (want.empty()) {
                    want = engine_test::flat(Ref{f.b, model.hp, true}.encode(s.mel, frames));
                }
                got = s.audio;
            });
    }
}

// Every convolution form the switches force gives the default form's
// embeddings (conv_forms.h), the weights copied so that a form still reading
// a kernel given back at packing would see zeros.
TEST(EncoderConvForms, EveryForcedFormGivesTheDefaultEmbeddings) {
    for (const engine_test::ConvKernelCase & c : engine_test::conv_kernel_cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        CanaryQwenTiny spec;
        spec.kernel = c.kernel;
        BuiltFile f;
        ASSERT_NO_FATAL_FAILURE(f.write(dir, [&](GgufBuilder & b) { modelwriter::build_canary_qwen_tiny(b, spec); }));
        const std::vector<float> pcm = test_audio(0.61);
        engine_test::expect_conv_forms_match_default(
            [&](std::vector<float> & out) {
                ModelPtr m = engine_test::load_copied(f.path);
                ASSERT_NE(m, nullptr);
                const Opened<cq::CanaryQwenModel, cq::CanaryQwenSession> o(m.get());
                const auto & model = o.model;
                auto & s = o.s;
                int32_t n_mels = 0, frames = 0, n_audio = 0;
                ASSERT_EQ(model.mel->compute(pcm.data(), pcm.size(), s.mel, n_mels, frames, 1, 0), TRANSCRIBE_STATUS_OK);
                ASSERT_EQ(cq::encoder_pass(s, model, frames, n_audio), TRANSCRIBE_STATUS_OK);
                out = s.audio;
            },
            c.tol);
    }
}

TEST(EncoderGeometry, FramesAndPositionTable) {
    const int32_t in[] = {1000, 1, 8, 9, 100}, out[] = {125, 1, 1, 2, 13};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cq::subsampled_frames(in[i]), out[i]) << in[i];
    std::vector<float> table, inv;
    cq::build_relpos_emb_host(table, inv, 4, 3);
    ASSERT_EQ(table.size(), 5u * 4u);
    // Rows for the distances 2, 1, 0, -1, -2; distance 0 is 0, 1, 0, 1.
    EXPECT_EQ(std::vector<float>(table.begin() + 8, table.begin() + 12), (std::vector<float>{0, 1, 0, 1}));
    EXPECT_NEAR(table[0], std::sin(2.0f), 1e-6);
    EXPECT_NEAR(table[1], std::cos(2.0f), 1e-6);
    EXPECT_NEAR(table[2], std::sin(2.0f * 0.01f), 1e-6);  // 10000^(-2/4)
    EXPECT_NEAR(table[16], std::sin(-2.0f), 1e-6);
    cq::build_relpos_emb_host(table, inv, 1, 3);
    EXPECT_EQ(table, std::vector<float>(5, 0.0f));
}

}  // namespace
}  // namespace canary_test
