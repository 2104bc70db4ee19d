// The encoder of a two-layer model against a plain double-precision
// computation written from the model's definition: subsampler, conformer
// blocks with relative-position attention under each attention layout, the
// convolution module with folded batch norm or layer norm, and the prompt.
#include <cmath>
#include <functional>

#include "arch/parakeet/encoder_graph.h"
#include "ggml-cpu.h"
#include "arch/parakeet/parakeet_run.h"
#include "packed_case.h"
#include "parakeet_fixture.h"

namespace parakeet_test {
namespace {

using Mat = std::vector<std::vector<double>>;  // [row][col]

struct Ref {
    const modelwriter::GgufBuilder & b;
    const transcribe::parakeet::ParakeetHParams & hp;

    std::vector<float> v(const std::string & name) const {
        auto out = b.values_of(name);
        EXPECT_FALSE(out.empty()) << name;
        return out;
    }
    bool has(const std::string & name) const { return !b.values_of(name).empty(); }

    // One 3x3 stride-2 stage over [channel][time][freq]; depthwise or full
    // (one input channel); causal stages pad 2 and keep n / 2 + 1 outputs.
    std::vector<Mat> conv3x3(const std::vector<Mat> & in, const std::vector<float> & w, const std::vector<float> & bias,
                             bool depthwise, bool causal) const {
        const int C = static_cast<int>(bias.size());
        const int H = static_cast<int>(in[0].size()), W = static_cast<int>(in[0][0].size());
        const int pad = causal ? 2 : 1;
        const int Ho = causal ? H / 2 + 1 : (H - 1) / 2 + 1, Wo = causal ? W / 2 + 1 : (W - 1) / 2 + 1;
        std::vector<Mat> out(static_cast<size_t>(C), Mat(static_cast<size_t>(Ho), std::vector<double>(static_cast<size_t>(Wo))));
        for (int c = 0; c < C; ++c) {
            const Mat & src = in[depthwise ? c : 0];
            for (int h = 0; h < Ho; ++h) {
                for (int x = 0; x < Wo; ++x) {
                    double s = bias[static_cast<size_t>(c)];
                    for (int kh = 0; kh < 3; ++kh) {
                        for (int kw = 0; kw < 3; ++kw) {
                            const int ih = 2 * h + kh - pad, iw = 2 * x + kw - pad;
                            if (ih < 0 || ih >= H || iw < 0 || iw >= W) continue;
                            s += w[static_cast<size_t>((c * 3 + kh) * 3 + kw)] * src[static_cast<size_t>(ih)][static_cast<size_t>(iw)];
                        }
                    }
                    out[static_cast<size_t>(c)][static_cast<size_t>(h)][static_cast<size_t>(x)] = s;
                }
            }
        }
        return out;
    }

    static std::vector<Mat> pointwise(const std::vector<Mat> & in, const std::vector<float> & w,
                                      const std::vector<float> & bias) {
        const size_t C = bias.size();
        std::vector<Mat> out(C, Mat(in[0].size(), std::vector<double>(in[0][0].size())));
        for (size_t o = 0; o < C; ++o) {
            for (size_t h = 0; h < in[0].size(); ++h) {
                for (size_t x = 0; x < in[0][0].size(); ++x) {
                    double s = bias[o];
                    for (size_t i = 0; i < C; ++i) s += w[o * C + i] * in[i][h][x];
                    out[o][h][x] = s;
                }
            }
        }
        return out;
    }

    static void relu(std::vector<Mat> & x) {
        for (auto & c : x) {
            for (auto & r : c) {
                for (double & v : r) v = std::max(v, 0.0);
            }
        }
    }

    // y = W x + b for every row of x; W stored [in, out] (in fastest).
    static Mat linear(const Mat & x, const std::vector<float> & w, const std::vector<float> * b, size_t n_out) {
        const size_t n_in = x[0].size();
        Mat y(x.size(), std::vector<double>(n_out));
        for (size_t t = 0; t < x.size(); ++t) {
            for (size_t o = 0; o < n_out; ++o) {
                double s = b ? (*b)[o] : 0.0;
                for (size_t i = 0; i < n_in; ++i) s += w[o * n_in + i] * x[t][i];
                y[t][o] = s;
            }
        }
        return y;
    }
    Mat lin(const Mat & x, const std::string & name, size_t n_out, bool bias) const {
        std::vector<float> bv;
        if (bias) bv = v(name + ".bias");
        return linear(x, v(name + ".weight"), bias ? &bv : nullptr, n_out);
    }

    Mat norm(const Mat & x, const std::string & name) const {
        const auto w = v(name + ".weight"), b = v(name + ".bias");
        Mat y = x;
        for (auto & r : y) {
            double mean = 0, var = 0;
            for (double e : r) mean += e;
            mean /= static_cast<double>(r.size());
            for (double e : r) var += (e - mean) * (e - mean);
            var /= static_cast<double>(r.size());
            for (size_t i = 0; i < r.size(); ++i) r[i] = (r[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
        }
        return y;
    }

    static double silu(double x) { return x / (1.0 + std::exp(-x)); }
    static double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

    Mat ff(const Mat & x, const std::string & blk, const char * which) const {
        const size_t D = x[0].size(), F = static_cast<size_t>(hp.d_ff);
        Mat h = lin(norm(x, blk + "norm_" + which), blk + which + ".linear1", F, hp.use_bias);
        for (auto & r : h) {
            for (double & e : r) e = silu(e);
        }
        Mat y = lin(h, blk + which + ".linear2", D, hp.use_bias);
        Mat out = x;
        for (size_t t = 0; t < x.size(); ++t) {
            for (size_t d = 0; d < D; ++d) out[t][d] += 0.5 * y[t][d];
        }
        return out;
    }

    bool allowed(int i, int j, int T) const {
        const int left = hp.att_context_left, right = hp.att_context_right;
        if (hp.att_context_style == transcribe::parakeet::ATT_CHUNKED_LIMITED) {
            const int B = right + 1, L = left / B, h = i / B;
            return j >= std::max(0, B * (h - L)) && j < std::min(T, B * (h + 1));
        }
        if (left < 0 || right < 0) return true;
        return j >= i - left && j <= i + right;
    }

    Mat attention(const Mat & x, const std::string & blk) const {
        const int T = static_cast<int>(x.size());
        const size_t D = x[0].size(), H = static_cast<size_t>(hp.n_heads), dh = D / H;
        const Mat n = norm(x, blk + "norm_attn");
        const Mat q = lin(n, blk + "attn.linear_q", D, hp.use_bias);
        const Mat k = lin(n, blk + "attn.linear_k", D, hp.use_bias);
        const Mat val = lin(n, blk + "attn.linear_v", D, hp.use_bias);
        const auto u = v(blk + "attn.pos_bias_u"), pb = v(blk + "attn.pos_bias_v"), wpos = v(blk + "attn.linear_pos.weight");
        // Projected sinusoid of every distance i - j.
        std::vector<std::vector<double>> pos(static_cast<size_t>(2 * T - 1), std::vector<double>(D));
        for (int r = -(T - 1); r <= T - 1; ++r) {
            std::vector<double> pe(D);
            for (size_t kk = 0; kk < D / 2; ++kk) {
                const double f = std::exp(-std::log(10000.0) * 2.0 * static_cast<double>(kk) / static_cast<double>(D));
                pe[2 * kk] = std::sin(r * f);
                pe[2 * kk + 1] = std::cos(r * f);
            }
            for (size_t o = 0; o < D; ++o) {
                double s = 0;
                for (size_t i = 0; i < D; ++i) s += wpos[o * D + i] * pe[i];
                pos[static_cast<size_t>(r + T - 1)][o] = s;
            }
        }
        Mat ctx(static_cast<size_t>(T), std::vector<double>(D, 0.0));
        for (size_t h = 0; h < H; ++h) {
            for (int i = 0; i < T; ++i) {
                std::vector<double> sc(static_cast<size_t>(T), -INFINITY);
                double m = -INFINITY;
                for (int j = 0; j < T; ++j) {
                    if (!allowed(i, j, T)) continue;
                    double ac = 0, bd = 0;
                    const auto & p = pos[static_cast<size_t>(i - j + T - 1)];
                    for (size_t e = 0; e < dh; ++e) {
                        const size_t c = h * dh + e;
                        ac += (q[static_cast<size_t>(i)][c] + u[c]) * k[static_cast<size_t>(j)][c];
                        bd += (q[static_cast<size_t>(i)][c] + pb[c]) * p[c];
                    }
                    sc[static_cast<size_t>(j)] = (ac + bd) / std::sqrt(static_cast<double>(dh));
                    m = std::max(m, sc[static_cast<size_t>(j)]);
                }
                double z = 0;
                for (double & s : sc) z += (s = std::isinf(s) ? 0.0 : std::exp(s - m));
                for (int j = 0; j < T; ++j) {
                    const double a = sc[static_cast<size_t>(j)] / z;
                    for (size_t e = 0; e < dh; ++e) ctx[static_cast<size_t>(i)][h * dh + e] += a * val[static_cast<size_t>(j)][h * dh + e];
                }
            }
        }
        return lin(ctx, blk + "attn.linear_out", D, hp.use_bias);
    }

    Mat conv_module(const Mat & x, const std::string & blk) const {
        const size_t T = x.size(), D = x[0].size(), K = static_cast<size_t>(hp.conv_kernel);
        const Mat n = norm(x, blk + "norm_conv");
        const Mat y = lin(n, blk + "conv.pointwise1", 2 * D, hp.use_bias);
        Mat g(T, std::vector<double>(D));
        for (size_t t = 0; t < T; ++t) {
            for (size_t c = 0; c < D; ++c) g[t][c] = y[t][c] * sigmoid(y[t][D + c]);
        }
        const auto dw = v(blk + "conv.depthwise.weight");
        std::vector<float> dwb(D, 0.0f);
        if (hp.use_bias) dwb = v(blk + "conv.depthwise.bias");
        const int pad = static_cast<int>((K - 1) / 2);
        Mat z(T, std::vector<double>(D));
        for (size_t t = 0; t < T; ++t) {
            for (size_t c = 0; c < D; ++c) {
                double s = dwb[c];
                for (size_t kk = 0; kk < K; ++kk) {
                    const int src = static_cast<int>(t) + static_cast<int>(kk) - pad;
                    if (src >= 0 && src < static_cast<int>(T)) s += dw[c * K + kk] * g[static_cast<size_t>(src)][c];
                }
                z[t][c] = s;
            }
        }
        if (hp.conv_norm_type == transcribe::parakeet::CONV_NORM_LAYER) {
            z = norm(z, blk + "conv.bn");
        } else {
            const auto w = v(blk + "conv.bn.weight"), b = v(blk + "conv.bn.bias");
            const auto mean = v(blk + "conv.bn.running_mean"), var = v(blk + "conv.bn.running_var");
            for (auto & r : z) {
                for (size_t c = 0; c < D; ++c) r[c] = (r[c] - mean[c]) / std::sqrt(var[c] + 1e-5) * w[c] + b[c];
            }
        }
        for (auto & r : z) {
            for (double & e : r) e = silu(e);
        }
        return lin(z, blk + "conv.pointwise2", D, hp.use_bias);
    }

    static Mat add(const Mat & a, const Mat & b) {
        Mat c = a;
        for (size_t t = 0; t < a.size(); ++t) {
            for (size_t d = 0; d < a[t].size(); ++d) c[t][d] += b[t][d];
        }
        return c;
    }

    Mat block(const Mat & x, int n) const {
        const std::string blk = "enc.blocks." + std::to_string(n) + ".";
        const Mat x1 = ff(x, blk, "ff1");
        const Mat x2 = add(x1, attention(x1, blk));
        const Mat x3 = add(x2, conv_module(x2, blk));
        const Mat x4 = ff(x3, blk, "ff2");
        return norm(x4, blk + "norm_out");
    }

    // mel: n_mels rows of n_frames values -> [T][d_model].
    Mat encoder(const std::vector<float> & mel, int n_mels, int n_frames, int prompt_id) const {
        const bool causal = hp.att_context_style == transcribe::parakeet::ATT_CHUNKED_LIMITED;
        std::vector<Mat> img(1, Mat(static_cast<size_t>(n_frames), std::vector<double>(static_cast<size_t>(n_mels))));
        for (int m = 0; m < n_mels; ++m) {
            for (int t = 0; t < n_frames; ++t) img[0][static_cast<size_t>(t)][static_cast<size_t>(m)] = mel[static_cast<size_t>(m) * n_frames + t];
        }
        const std::string p = "enc.pre_encode.";
        auto x = conv3x3(img, v(p + "conv.0.weight"), v(p + "conv.0.bias"), false, causal);
        relu(x);
        x = conv3x3(x, v(p + "conv.2.weight"), v(p + "conv.2.bias"), true, causal);
        x = pointwise(x, v(p + "conv.3.weight"), v(p + "conv.3.bias"));
        relu(x);
        x = conv3x3(x, v(p + "conv.5.weight"), v(p + "conv.5.bias"), true, causal);
        x = pointwise(x, v(p + "conv.6.weight"), v(p + "conv.6.bias"));
        relu(x);
        const size_t C = x.size(), T = x[0].size(), Fp = x[0][0].size(), D = static_cast<size_t>(hp.d_model);
        Mat flat(T, std::vector<double>(C * Fp));
        for (size_t t = 0; t < T; ++t) {
            for (size_t c = 0; c < C; ++c) {
                for (size_t f = 0; f < Fp; ++f) flat[t][c * Fp + f] = x[c][t][f];
            }
        }
        Mat h = lin(flat, p + "out", D, true);
        if (hp.xscaling) {
            for (auto & r : h) {
                for (double & e : r) e *= std::sqrt(static_cast<double>(D));
            }
        }
        for (int n = 0; n < hp.n_layers; ++n) h = block(h, n);
        if (hp.has_prompt) {
            Mat cat = h;
            for (auto & r : cat) {
                r.resize(D + static_cast<size_t>(hp.num_prompts), 0.0);
                r[D + static_cast<size_t>(prompt_id)] = 1.0;
            }
            Mat a = lin(cat, "prompt.mlp.0", static_cast<size_t>(hp.prompt_hidden), true);
            for (auto & r : a) {
                for (double & e : r) e = std::max(e, 0.0);
            }
            h = lin(a, "prompt.mlp.2", D, true);
        }
        return h;
    }
};

// The attention window of a case's plan (the plan's own where a field is
// left empty), then any other change.
struct Window {
    const char * style = nullptr;
    int left = -1, right = -1;
};

struct Case {
    const char * name;
    Window window;
    std::function<void(pk::Plan &)> setup;
    double seconds;
    transcribe::parakeet::AttnLayout layout;
};

TEST(EncoderReference, TwoLayersMatchScalarComputation) {
    using transcribe::parakeet::AttnLayout;
    const Window chunked{"chunked_limited", 4, 1};
    const Case cases[] = {
        {"full attention (local window wider than the input)", {}, {}, 1.0, AttnLayout::Full},
        {"local window, more right than left", {nullptr, 2, 5}, {}, 1.0, AttnLayout::Local},
        {"local window, banded", {nullptr, 3, 3}, {}, 2.5, AttnLayout::BandedLocal},
        {"chunked, full mask", chunked, {}, 1.0, AttnLayout::ChunkedFull},
        {"chunked, banded", chunked, {}, 6.0, AttnLayout::BandedChunked},
        {"layer-norm convolution, biases, scaling and a language prompt", {},
         [](pk::Plan & s) {
             s.conv_norm = "layer_norm";
             s.use_bias = true;
             s.xscaling = true;
             s.prompt = true;
             s.conv_kernel = 5;
         },
         1.0, AttnLayout::Full},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        pk::Plan plan;
        if (c.window.style) plan.att_style = c.window.style;
        if (c.window.left >= 0) plan.att_left = c.window.left;
        if (c.window.right >= 0) plan.att_right = c.window.right;
        if (c.setup) c.setup(plan);
        modelwriter::GgufBuilder b(11);
        pk::build(b, plan);
        const Loaded l = load_built(dir, b);
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
        const transcribe::parakeet::ParakeetModel & m = *l.pk();
        SessionPtr session = new_session(l.model.get(), 4);
        const auto audio = test_audio(static_cast<int64_t>(c.seconds * 16000));
        ASSERT_EQ(transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
                  TRANSCRIBE_STATUS_OK);
        const auto & s = *dynamic_cast<transcribe::parakeet::ParakeetSession *>(session.get());

        const int n_mels = m.hp.num_mels;
        const int n_frames = static_cast<int>(s.features.size() / static_cast<size_t>(n_mels));
        const Ref ref{b, m.hp};
        const Mat want = ref.encoder(s.features, n_mels, n_frames, 0);
        const size_t D = static_cast<size_t>(m.hp.d_model);
        ASSERT_EQ(s.enc_host.size(), want.size() * D);

        // The layout the case is meant to exercise.
        ggml_init_params ip = {size_t(8) << 20, nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        const auto build = transcribe::parakeet::build_encoder_graph(ctx, m.w, m.hp, n_frames,
                                                                     transcribe::blocks::KvCast::Auto, m.choices, 1, false);
        EXPECT_EQ(build.layout, c.layout);
        EXPECT_EQ(static_cast<size_t>(build.n_frames), want.size());
        ggml_free(ctx);

        double worst = 0;
        for (size_t t = 0; t < want.size(); ++t) {
            for (size_t d = 0; d < D; ++d) {
                const double got = s.enc_host[t * D + d];
                ASSERT_FALSE(std::isnan(got)) << t << "," << d;
                worst = std::max(worst, std::fabs(got - want[t][d]) / (1.0 + std::fabs(want[t][d])));
            }
        }
        EXPECT_LT(worst, 1.2e-3) << "frames " << want.size();
    }
}

}  // namespace
}  // namespace parakeet_test

namespace parakeet_test {
namespace {

// The small encoder the packed-product tests write, with its matrices (and,
// when given, its convolutions) in `matrix_type` / `conv_type`.
pk::Plan packing_plan(ggml_type matrix_type, ggml_type conv_type = GGML_TYPE_F32) {
    pk::Plan plan;
    plan.d_model = 64;
    plan.d_ff = 128;
    plan.sub_channels = 16;
    plan.num_mels = 64;
    plan.pred_hidden = 32;
    plan.joint_hidden = 32;
    plan.use_bias = true;
    plan.matrix_type = matrix_type;
    if (conv_type != GGML_TYPE_F32) plan.conv_type = conv_type;
    return plan;
}

// A model of `plan` written into a temporary folder; the builder stays for
// the scalar computation.
struct WrittenModel {
    TempDir dir;
    modelwriter::GgufBuilder b;
    std::string path;
    bool written = false;

    WrittenModel(const pk::Plan & plan, uint64_t seed) : b(seed), path(dir.file("model.gguf")) {
        pk::build(b, plan);
        written = b.write(path);
    }
};

// One encoder run of the file at `path` (weights copied or mapped): the
// encoder output, how many weights were packed at load, and the worst
// distance from the scalar computation relative to its largest value.
struct PackedRun {
    std::vector<float> out;
    size_t packed = 0;
    double scale = 0, worst_rel = 0;
};

void run_packed(const std::string & path, const modelwriter::GgufBuilder & b, bool copy, PackedRun & r) {
    const auto audio = test_audio(2 * 16000);
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.no_mmap = copy;
    transcribe_model * raw = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), &lp, &raw), TRANSCRIBE_STATUS_OK);
    ModelPtr model(raw);
    const auto & m = *dynamic_cast<const transcribe::parakeet::ParakeetModel *>(model.get());
    r.packed = m.packed ? m.packed->count() : 0;
    SessionPtr session = new_session(model.get(), 3);
    ASSERT_EQ(transcribe_run(session.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr),
              TRANSCRIBE_STATUS_OK);
    const auto & s = *dynamic_cast<transcribe::parakeet::ParakeetSession *>(session.get());
    const int n_frames = static_cast<int>(s.features.size() / static_cast<size_t>(m.hp.num_mels));
    const Mat want = Ref{b, m.hp}.encoder(s.features, m.hp.num_mels, n_frames, 0);
    const size_t D = static_cast<size_t>(m.hp.d_model);
    ASSERT_EQ(s.enc_host.size(), want.size() * D);
    double scale = 0, worst = 0;
    for (const auto & row : want)
        for (double v : row) scale = std::max(scale, std::fabs(v));
    for (size_t t = 0; t < want.size(); ++t)
        for (size_t d = 0; d < D; ++d) worst = std::max(worst, std::fabs(s.enc_host[t * D + d] - want[t][d]));
    r.out = s.enc_host;
    r.scale = scale;
    r.worst_rel = worst / scale;
}

// The largest distance between a run's output and another path's, relative
// to the largest value of the scalar computation.
double apart_rel(const PackedRun & r, const std::vector<float> & other) {
    double apart = 0;
    for (size_t i = 0; i < other.size(); ++i) apart = std::max(apart, double(std::fabs(r.out[i] - other[i])));
    return apart / r.scale;
}

// Q8_0 matrices go through the int8 product (weights packed at load, their
// original pages given back) where it takes 8-bit activations; elsewhere the
// defaults leave them to ggml's Q8_0 product, unpacked. With copied weights a
// product that still read the originals would see zeros; with mapped ones the
// file's bytes. Either way the encoder must stay within the two
// quantisations' error of the scalar computation, and close to the float
// path over the same file.
TEST(EncoderReference, Q8WeightsThroughTheInt8Product) {
    const pk::Plan plan = packing_plan(GGML_TYPE_Q8_0);
    const WrittenModel model(plan, 13);
    ASSERT_TRUE(model.written);
    const std::string & path = model.path;
    const modelwriter::GgufBuilder & b = model.b;

    std::vector<float> plain;
    for (const bool int8_on : {false, true}) {
        for (const bool copy : {false, true}) {
            ScopedEnv off("TRANSCRIBE_NO_INT8", int8_on ? nullptr : "1");
            const bool packs = int8_on && engine_test::q8_packed_by_default();
            SCOPED_TRACE(std::string(packs ? "int8" : int8_on ? "the defaults: ggml's Q8_0 product" : "float path") +
                         (copy ? ", copied" : ", mapped"));
            PackedRun r;
            ASSERT_NO_FATAL_FAILURE(run_packed(path, b, copy, r));
            // Convolutions stay F32, so only the matrices are packed.
            EXPECT_EQ(r.packed, packs ? 1u + 9u * static_cast<size_t>(plan.n_layers) : 0u);
            if (!int8_on) {
                if (!copy) plain = r.out;
                EXPECT_LT(r.worst_rel, 0.02);
            } else {
                EXPECT_LT(r.worst_rel, 0.06);
                EXPECT_LT(apart_rel(r, plain), 0.06);
            }
        }
    }
}

// F16 matrices and pointwise convolutions go through the bf16 product where
// the CPU multiplies bfloat16 natively (weights rounded to bfloat16, and the
// activations per product), else through the f32 product (forced here too):
// packed at load, their copied bytes given back. The encoder must stay within
// the product's rounding of the scalar computation of the stored weights and
// next to ggml's F16 product.
TEST(EncoderReference, F16WeightsThroughTheFloatProducts) {
    const pk::Plan plan = packing_plan(GGML_TYPE_F16, GGML_TYPE_F16);
    const WrittenModel model(plan, 17);
    ASSERT_TRUE(model.written);
    const std::string & path = model.path;
    const modelwriter::GgufBuilder & b = model.b;
    const struct {
        const char * what;
        bool packed, force_f32, needs_bf16;
        double tol;  // relative to the largest value of the scalar computation
    } paths[] = {
        {"ggml's F16 product", false, false, false, 2e-3},
        {"bf16 product", true, false, true, 0.01},
        {"f32 product", true, true, false, 2e-3},
    };
    std::vector<float> plain;
    for (const auto & p : paths) {
        SCOPED_TRACE(p.what);
        ScopedEnv off("TRANSCRIBE_NO_BF16", p.packed ? nullptr : "1");
        ScopedEnv f32("TRANSCRIBE_F16_AS_F32", p.force_f32 ? "1" : nullptr);
        PackedRun r;
        ASSERT_NO_FATAL_FAILURE(run_packed(path, b, true, r));
        // The subsampler's two pointwise kernels, its output matrix and 11 per layer.
        EXPECT_EQ(r.packed, p.packed ? 3u + 11u * static_cast<size_t>(plan.n_layers) : 0u);
        EXPECT_LT(r.worst_rel, p.tol);
        if (!p.packed) {
            plain = r.out;
        } else {
            EXPECT_LT(apart_rel(r, plain), p.tol);
        }
    }
}

// A Q8_0 model keeps its convolutions F16, as the converted files do: the
// layers' pointwise kernels take the int8 product (the float one where the
// defaults leave the matrices to ggml's Q8_0 product) and, on the CPU nodes'
// path, the subsampler's pointwise kernels the float one. Without the CPU
// nodes the plain graph convolves the stored subsampler kernels, so they
// must stay unpacked there: a packed weight's pages are given back, and a
// convolution reading them would see zeros (these kernels are smaller than
// a page, so the count of packed weights is what shows it here).
TEST(EncoderReference, Q8ModelWithF16Convolutions) {
    const pk::Plan plan = packing_plan(GGML_TYPE_Q8_0, GGML_TYPE_F16);
    const WrittenModel model(plan, 19);
    ASSERT_TRUE(model.written);
    const std::string & path = model.path;
    const modelwriter::GgufBuilder & b = model.b;
    // Nine matrices and two pointwise kernels per layer, and the subsampler's
    // output matrix; only the kernels where the matrices stay unpacked.
    const size_t layers = engine_test::packed_by_default(GGML_TYPE_Q8_0, 1u + 11u * static_cast<size_t>(plan.n_layers),
                                                         2u * static_cast<size_t>(plan.n_layers));
    const size_t subsampler = 2u;  // F16: the bf16 product, or the f32 one

    std::vector<float> plain;
    for (const bool cpu_nodes : {false, true}) {
        SCOPED_TRACE(cpu_nodes ? "CPU nodes" : "plain graph");
        ScopedEnv off("TRANSCRIBE_NO_CPU_KERNELS", cpu_nodes ? nullptr : "1");
        PackedRun r;
        ASSERT_NO_FATAL_FAILURE(run_packed(path, b, true, r));
        EXPECT_EQ(r.packed, layers + (cpu_nodes ? subsampler : 0u));
        EXPECT_LT(r.worst_rel, 0.06);
        if (!cpu_nodes) plain = r.out;
        else EXPECT_LT(apart_rel(r, plain), 0.06);
    }
}

}  // namespace
}  // namespace parakeet_test
