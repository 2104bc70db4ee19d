// The voxtral encoder and projector graph against a plain scalar reference
// on small random weights: convolution stem, learned positions, transformer
// blocks, final norm and the folding projector, window by window.
#include <cmath>

#include "packed_case.h"
#include "scalar_reference.h"
#include "voxtral_fixture.h"

namespace voxtral_test {
namespace {

using engine_test::PackCase;
using Mat = std::vector<double>;  // row-major [rows][cols]

struct Ref {
    const GgufBuilder & b;
    std::vector<float> v(const std::string & name) const { return b.values_of(name); }
};

using engine_test::gelu;

// x [T][in] times a ggml matrix [in, out] (+ bias).
Mat linear(const Mat & x, int T, int in, const std::vector<float> & w, int out, const std::vector<float> * b) {
    Mat y(static_cast<size_t>(T) * out);
    for (int t = 0; t < T; ++t)
        for (int o = 0; o < out; ++o) {
            double s = b ? (*b)[static_cast<size_t>(o)] : 0.0;
            for (int i = 0; i < in; ++i) s += x[static_cast<size_t>(t) * in + i] * w[static_cast<size_t>(o) * in + i];
            y[static_cast<size_t>(t) * out + o] = s;
        }
    return y;
}

Mat layer_norm(const Mat & x, int T, int d, const std::vector<float> & w, const std::vector<float> & b) {
    Mat y(x.size());
    for (int t = 0; t < T; ++t) {
        double mean = 0, var = 0;
        for (int c = 0; c < d; ++c) mean += x[static_cast<size_t>(t) * d + c];
        mean /= d;
        for (int c = 0; c < d; ++c) var += std::pow(x[static_cast<size_t>(t) * d + c] - mean, 2);
        var /= d;
        for (int c = 0; c < d; ++c)
            y[static_cast<size_t>(t) * d + c] =
                (x[static_cast<size_t>(t) * d + c] - mean) / std::sqrt(var + 1e-5) * w[static_cast<size_t>(c)] +
                b[static_cast<size_t>(c)];
    }
    return y;
}

// Kernel 3 convolution over time with padding 1. x [T][in] -> [T_out][out].
Mat conv(const Mat & x, int T, int in, const std::vector<float> & w, const std::vector<float> & b, int out,
         int stride) {
    const int To = (T + 2 - 3) / stride + 1;
    Mat y(static_cast<size_t>(To) * out);
    for (int t = 0; t < To; ++t)
        for (int o = 0; o < out; ++o) {
            double s = b[static_cast<size_t>(o)];
            for (int i = 0; i < in; ++i)
                for (int j = 0; j < 3; ++j) {
                    const int src = t * stride + j - 1;
                    if (src < 0 || src >= T) continue;
                    s += w[static_cast<size_t>(j + 3 * (i + in * o))] * x[static_cast<size_t>(src) * in + i];
                }
            y[static_cast<size_t>(t) * out + o] = gelu(s);
        }
    return y;
}

// One window's audio tokens, [q][H].
Mat reference_window(const Ref & r, const VoxtralTiny & spec, const Mat & mel, int F) {
    const int M = static_cast<int>(spec.mels), d = static_cast<int>(spec.enc_d), nh = static_cast<int>(spec.enc_heads);
    const int hd = d / nh, f = static_cast<int>(spec.enc_ffn), T = F / 2, H = static_cast<int>(spec.decoder.hidden);
    Mat x = conv(mel, F, M, r.v("enc.conv.0.weight"), r.v("enc.conv.0.bias"), d, 1);
    x = conv(x, F, d, r.v("enc.conv.1.weight"), r.v("enc.conv.1.bias"), d, 2);
    const std::vector<float> pos = r.v("enc.pos_emb.weight");
    for (size_t i = 0; i < x.size(); ++i) x[i] += pos[i];
    for (uint32_t l = 0; l < spec.enc_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        const Mat h = layer_norm(x, T, d, r.v(p + "norm_attn.weight"), r.v(p + "norm_attn.bias"));
        const std::vector<float> qb = r.v(p + "attn.q.bias"), vb = r.v(p + "attn.v.bias"), ob = r.v(p + "attn.out.bias");
        const Mat q = linear(h, T, d, r.v(p + "attn.q.weight"), d, &qb);
        const Mat k = linear(h, T, d, r.v(p + "attn.k.weight"), d, nullptr);
        const Mat v = linear(h, T, d, r.v(p + "attn.v.weight"), d, &vb);
        Mat att(static_cast<size_t>(T) * d, 0.0);
        for (int head = 0; head < nh; ++head)
            for (int i = 0; i < T; ++i) {
                std::vector<double> s(static_cast<size_t>(T));
                double mx = -1e300, sum = 0;
                for (int j = 0; j < T; ++j) {
                    double dot = 0;
                    for (int c = 0; c < hd; ++c)
                        dot += q[static_cast<size_t>(i) * d + head * hd + c] * k[static_cast<size_t>(j) * d + head * hd + c];
                    s[static_cast<size_t>(j)] = dot / std::sqrt(static_cast<double>(hd));
                    mx = std::max(mx, s[static_cast<size_t>(j)]);
                }
                for (double & e : s) sum += (e = std::exp(e - mx));
                for (int j = 0; j < T; ++j)
                    for (int c = 0; c < hd; ++c)
                        att[static_cast<size_t>(i) * d + head * hd + c] +=
                            s[static_cast<size_t>(j)] / sum * v[static_cast<size_t>(j) * d + head * hd + c];
            }
        const Mat o = linear(att, T, d, r.v(p + "attn.out.weight"), d, &ob);
        for (size_t i = 0; i < x.size(); ++i) x[i] += o[i];
        const Mat h2 = layer_norm(x, T, d, r.v(p + "norm_ffn.weight"), r.v(p + "norm_ffn.bias"));
        const std::vector<float> b1 = r.v(p + "ffn.fc1.bias"), b2 = r.v(p + "ffn.fc2.bias");
        Mat u = linear(h2, T, d, r.v(p + "ffn.fc1.weight"), f, &b1);
        for (double & e : u) e = gelu(e);
        const Mat y = linear(u, T, f, r.v(p + "ffn.fc2.weight"), d, &b2);
        for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
    }
    x = layer_norm(x, T, d, r.v("enc.ln_post.weight"), r.v("enc.ln_post.bias"));
    const int ds = static_cast<int>(spec.downsample), q = T / ds;
    Mat a = linear(x, q, d * ds, r.v("proj.linear_1.weight"), H, nullptr);  // rows of ds frames side by side
    for (double & e : a) e = gelu(e);
    return linear(a, q, H, r.v("proj.linear_2.weight"), H, nullptr);
}

// The reference's audio tokens of every window of a session's last run.
std::vector<double> reference_tokens(const GgufBuilder & b, const VoxtralTiny & spec, const vx::VoxtralSession & vs,
                                     int windows) {
    const int F = 2 * static_cast<int>(spec.max_source_positions), M = static_cast<int>(spec.mels);
    const int frames = static_cast<int>(vs.mel.size() / M);
    std::vector<double> out;
    for (int w = 0; w < windows; ++w) {
        Mat mel(static_cast<size_t>(F) * M);
        for (int k = 0; k < F; ++k)
            for (int c = 0; c < M; ++c)
                mel[static_cast<size_t>(k) * M + c] = vs.mel[static_cast<size_t>(c) * frames + w * F + k];
        const Mat want = reference_window(Ref{b}, spec, mel, F);
        out.insert(out.end(), want.begin(), want.end());
    }
    return out;
}

TEST(VoxtralEncoder, GraphMatchesScalarReference) {
    TempDir dir;
    VoxtralTiny spec;
    spec.decoder.chain = chain_path({vv::kTranscribe, vv::kEos});
    BuiltFile f;
    ASSERT_NO_FATAL_FAILURE(f.load(dir, [&](GgufBuilder & b) { modelwriter::build_voxtral_tiny(b, spec); }));
    for (const char * flash : {static_cast<const char *>(nullptr), "1"}) {
        engine_test::ScopedEnv env("TRANSCRIBE_NO_FLASH", flash);
        SessionPtr s = make_session(f.loaded.get());
        ASSERT_EQ(run(s.get(), test_audio(0.3)), TRANSCRIBE_STATUS_OK);  // two windows
        const auto & vs = static_cast<const vx::VoxtralSession &>(*s);
        const int F = 16, M = 16, H = 128, q = 2;
        const int frames = static_cast<int>(vs.mel.size() / M);
        for (int w = 0; w < 2; ++w) {
            Mat mel(static_cast<size_t>(F) * M);
            for (int k = 0; k < F; ++k)
                for (int c = 0; c < M; ++c)
                    mel[static_cast<size_t>(k) * M + c] = vs.mel[static_cast<size_t>(c) * frames + w * F + k];
            const Mat want = reference_window(Ref{f.b}, spec, mel, F);
            for (int i = 0; i < q * H; ++i) {
                const double got = vs.audio[static_cast<size_t>(w) * q * H + i];
                ASSERT_NEAR(got, want[static_cast<size_t>(i)], 2e-3 * (1.0 + std::fabs(want[static_cast<size_t>(i)])))
                    << "window " << w << " value " << i << (flash ? " without flash" : "");
            }
        }
    }
}

// Matrices stored as Q8_0 go through the product the defaults take for them
// (the int8 one where it takes 8-bit activations, else ggml's, which leaves
// them unpacked) and F16 ones through the float product (bf16, f32 on processors without bfloat16): the encoder's six per block and the projector's two are
// packed at load and their copied bytes given back, so a product that still
// read them would see zeros. The audio tokens stay within the rounding's
// error of the reference and of the plain path over the same file.
TEST(VoxtralEncoder, PackedProductsStayWithinTheirRounding) {
    for (const PackCase & c : engine_test::encoder_pack_cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        VoxtralTiny spec;
        spec.matrix = c.matrix;
        spec.enc_ffn = 256;  // feed-forward matrices of whole pages, which packing gives back
        spec.decoder.chain = chain_path({vv::kTranscribe, vv::kEos});
        BuiltFile f;
        ASSERT_NO_FATAL_FAILURE(f.write(dir, [&](GgufBuilder & b) { modelwriter::build_voxtral_tiny(b, spec); }));
        engine_test::expect_packed_encoder(
            f.path, c, 6 * spec.enc_layers + 2, 0,
            engine_test::packed_count_of<vx::VoxtralModel>,
            [&](transcribe_model * m, std::vector<float> & got, std::vector<double> & want) {
                SessionPtr s = make_session(m);
                ASSERT_EQ(run(s.get(), test_audio(0.3)), TRANSCRIBE_STATUS_OK);  // two windows
                const auto & vs = static_cast<const vx::VoxtralSession &>(*s);
                if (want.empty()) want = reference_tokens(f.b, spec, vs, 2);
                got = vs.audio;
            });
    }
}

}  // namespace
}  // namespace voxtral_test
