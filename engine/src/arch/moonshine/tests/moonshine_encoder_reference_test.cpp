// The encoder (convolution stem, one transformer block, final norm) of a
// tiny random model against a plain scalar computation on the same weights.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "moonshine_fixture.h"
#include "products/packed_weight.h"
#include "products/registry.h"
#include "scalar_reference.h"

namespace {

using namespace moonshine_test;
namespace ms = transcribe::moonshine;
using Mat = std::vector<std::vector<double>>;  // [channel or frame][...]

using engine_test::gelu;

// kernel [K, IC, OC] (ggml order) over x[ic][t], no padding -> y[oc][t']
Mat conv(const std::vector<float> & w, const std::vector<float> * bias, const Mat & x, int K, int OC, int stride) {
    // The channel count and length are read off x, so x needs at least one channel and its rows
    // must share one length.
    const int IC = static_cast<int>(x.size());
    const int L = static_cast<int>(x[0].size());
    // Counts the windows that fit whole: L = 10, K = 3, stride 2 give 7 / 2 + 1 = 4, starting at
    // 0, 2, 4 and 6, and sample 9 is never read. L must be at least K, or the windows would run
    // past the row.
    const int OL = (L - K) / stride + 1;
    Mat y(static_cast<size_t>(OC), std::vector<double>(static_cast<size_t>(OL), 0.0));
    for (int oc = 0; oc < OC; ++oc) {
        for (int t = 0; t < OL; ++t) {
            double acc = bias ? (*bias)[static_cast<size_t>(oc)] : 0.0;
            for (int ic = 0; ic < IC; ++ic) {
                for (int k = 0; k < K; ++k) {
                    // The tap index runs fastest, then the input channel, then the output channel.
                    // The kernel is applied unflipped: tap k meets sample t * stride + k.
                    acc += w[static_cast<size_t>((oc * IC + ic) * K + k)] * x[static_cast<size_t>(ic)][static_cast<size_t>(t * stride + k)];
                }
            }
            y[static_cast<size_t>(oc)][static_cast<size_t>(t)] = acc;
        }
    }
    return y;
}

// W [in, out] (ggml order): out j = sum_i W[j * in + i] x[i]
std::vector<double> linear(const std::vector<float> & w, const std::vector<double> & x, size_t out,
                           const std::vector<float> * bias = nullptr) {
    std::vector<double> y(out, 0.0);
    for (size_t j = 0; j < out; ++j) {
        double acc = bias ? (*bias)[j] : 0.0;
        // The row length is taken from x, not from the matrix, so x must have exactly the matrix's
        // input width or every row after the first is read from the wrong offset.
        for (size_t i = 0; i < x.size(); ++i) acc += w[j * x.size() + i] * x[i];
        y[j] = acc;
    }
    return y;
}

std::vector<double> layer_norm(const std::vector<double> & x, const std::vector<float> & w) {
    double mean = 0.0, var = 0.0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    // Divides by the count, not the count less one, and the 1e-5 goes inside the square root; both
    // must match the engine's norm to stay within 1e-4. The epsilon also keeps a constant vector
    // finite: it becomes all zeros. There is a scale per component but no bias.
    var /= static_cast<double>(x.size());
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i];
    return y;
}

// Adjacent pairs of the first r components of each head turn by p * theta^(-2i/r).
void rope(std::vector<double> & v, int heads, int hd, int r, int p, double theta) {
    for (int h = 0; h < heads; ++h) {
        for (int i = 0; i < r / 2; ++i) {
            // Pair 0 turns by p radians and later pairs more slowly: with r = 4, pair 1 turns by p
            // / sqrt(theta). At p = 0 nothing changes, and components r to hd - 1 of each head are
            // never turned.
            const double a = p * std::pow(theta, -2.0 * i / r);
            double & x0 = v[static_cast<size_t>(h * hd + 2 * i)];
            double & x1 = v[static_cast<size_t>(h * hd + 2 * i + 1)];
            // x0 and x1 are references into v, so both results are computed before either is
            // written back; otherwise y1 would use the already turned x0.
            const double y0 = x0 * std::cos(a) - x1 * std::sin(a);
            const double y1 = x0 * std::sin(a) + x1 * std::cos(a);
            x0 = y0;
            x1 = y1;
        }
    }
}

// Q8_0 matrices go through the float product (weights packed at load, bf16
// or f32), the attention's output product through ggml's Q8_0 product: the
// encoder then follows the scalar computation of the stored weights within
// bfloat16 and 8-bit block rounding.
TEST(MoonshineEncoderReference, MatchesScalarComputation) {
    struct Case {
        uint32_t pad;
        ggml_type matrix_type;
        double tolerance;
    };
    // The scalar computation takes no account of pad: its heads are d / H wide in each case, so
    // padding in the file must not change the encoder's output.
    for (const Case c : {Case{0u, GGML_TYPE_F32, 1e-4}, Case{24u, GGML_TYPE_F32, 1e-4}, Case{0u, GGML_TYPE_Q8_0, 0.03}}) {
        SCOPED_TRACE(std::to_string(c.pad) + " " + ggml_type_name(c.matrix_type));
        TempDir dir;
        modelwriter::MoonshineTiny spec;
        spec.pad_head_to = c.pad;
        spec.matrix_type = c.matrix_type;
        // The builder is used directly, not through write_tiny, because it has to outlive the
        // write: v below reads the reference's weights back from it by name.
        modelwriter::GgufBuilder b(11);
        modelwriter::build_moonshine_tiny(b, spec);
        const std::string path = dir.file("m.gguf");
        ASSERT_TRUE(b.write(path));
        auto v = [&](const std::string & name) { return b.values_of(name); };

        ModelPtr model = load(path, nullptr, TRANSCRIBE_BACKEND_CPU);
        ASSERT_NE(model, nullptr);
        const auto & hp = static_cast<ms::MoonshineModel &>(*model).hp;
        const auto & packed = static_cast<ms::MoonshineModel &>(*model).packed;
        // A set of packed weights is expected for the Q8_0 file only; with F32 matrices the
        // pointer stays null and the checks below are skipped.
        ASSERT_EQ(packed != nullptr, c.matrix_type == GGML_TYPE_Q8_0);
        if (packed) {
            // five matrices per encoder layer (not the attention's output), and the cross-attention keys
            // and values per decoder layer, all for the float product
            EXPECT_EQ(packed->count(), 5u * spec.enc_layers + 2u * spec.dec_layers);
            const auto & w = static_cast<ms::MoonshineModel &>(*model).w;
            for (const auto & blk : w.enc) {
                for (const ggml_tensor * t : {blk.q, blk.k, blk.v, blk.fc1, blk.fc2}) {
                    const transcribe::products::PackedWeight * pw = transcribe::products::find(t);
                    ASSERT_NE(pw, nullptr) << t->name;
                    EXPECT_NE(pw->kind, transcribe::products::Kind::int8) << t->name;
                }
                // The output matrix must have no packed entry, which is what sends it through
                // ggml's own product.
                EXPECT_EQ(transcribe::products::find(blk.out), nullptr);
            }
            for (const auto & blk : w.dec) {
                for (const ggml_tensor * t : {blk.cross_k, blk.cross_v}) {
                    const transcribe::products::PackedWeight * pw = transcribe::products::find(t);
                    ASSERT_NE(pw, nullptr) << t->name;
                    EXPECT_NE(pw->kind, transcribe::products::Kind::int8) << t->name;
                }
            }
        }
        for (bool flash : {true, false}) {
            SCOPED_TRACE(flash);
            // The variable is set only while the session is made and cleared before the run, so it
            // cannot leak into the next pass or case. What it selects must therefore be settled
            // when the session is created.
            if (!flash) setenv("TRANSCRIBE_NO_FLASH", "1", 1);
            SessionPtr s = session(model.get());
            unsetenv("TRANSCRIBE_NO_FLASH");
            const std::vector<float> pcm = signal(300, 410.0f);
            // The status is not checked, since a decoder with random weights may run to its
            // budget; only the encoder output kept in the session is compared.
            transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
            const auto & got = family_session(s.get()).enc_out;

            const int d = hp.enc_d_model, H = hp.enc_n_heads, hd = d / H;
            const int r = ms::rotary_dims(hd, hp.partial_rotary_factor);
            Mat x = {std::vector<double>(pcm.begin(), pcm.end())};
            x = conv(v("enc.conv.0.weight"), nullptr, x, hp.conv_kernel_sizes[0], hp.conv_channels[0],
                     hp.conv_strides[0]);
            // One mean and one variance are taken over all channels and frames together, after the
            // tanh, as a group norm with a single group does. Only the scale and shift that follow
            // are per channel.
            double mean = 0.0, var = 0.0, n = 0.0;
            for (auto & row : x) {
                for (double & e : row) {
                    e = std::tanh(e);
                    mean += e;
                    n += 1.0;
                }
            }
            mean /= n;
            for (auto & row : x) {
                for (double e : row) var += (e - mean) * (e - mean);
            }
            var /= n;
            const auto gw = v("enc.conv.norm.weight"), gb = v("enc.conv.norm.bias");
            for (size_t c = 0; c < x.size(); ++c) {
                for (double & e : x[c]) e = (e - mean) / std::sqrt(var + hp.groupnorm_eps) * gw[c] + gb[c];
            }
            const auto b1 = v("enc.conv.1.bias"), b2 = v("enc.conv.2.bias");
            x = conv(v("enc.conv.1.weight"), &b1, x, hp.conv_kernel_sizes[1], hp.conv_channels[1], hp.conv_strides[1]);
            for (auto & row : x) {
                for (double & e : row) e = gelu(e);
            }
            x = conv(v("enc.conv.2.weight"), &b2, x, hp.conv_kernel_sizes[2], hp.conv_channels[2], hp.conv_strides[2]);
            const int T = static_cast<int>(x[0].size());
            // The frame count from the three convolutions must equal the session's, as got is
            // indexed by it further down.
            ASSERT_EQ(T, family_session(s.get()).T);
            // Turns [channel][frame] into [frame][channel] and applies the last convolution's gelu
            // on the way.
            Mat frames(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(d)));
            for (int t = 0; t < T; ++t) {
                for (int c = 0; c < d; ++c) frames[size_t(t)][size_t(c)] = gelu(x[size_t(c)][size_t(t)]);
            }

            // Only block 0 is computed, so the comparison holds as long as the tiny spec has a
            // single encoder layer.
            const std::string p = "enc.blocks.0.";
            // Queries, keys and values of all frames are computed before any frame is updated. The
            // attention loop adds its result into frames in place, and a later frame must still
            // see keys and values from the unmodified input.
            Mat q(static_cast<size_t>(T)), k(static_cast<size_t>(T)), val(static_cast<size_t>(T));
            for (int t = 0; t < T; ++t) {
                const auto a = layer_norm(frames[size_t(t)], v(p + "norm_attn.weight"));
                q[size_t(t)] = linear(v(p + "attn.q.weight"), a, size_t(d));
                k[size_t(t)] = linear(v(p + "attn.k.weight"), a, size_t(d));
                val[size_t(t)] = linear(v(p + "attn.v.weight"), a, size_t(d));
                // Queries and keys are turned by their frame index; the values are not.
                rope(q[size_t(t)], H, hd, r, t, hp.rope_theta);
                rope(k[size_t(t)], H, hd, r, t, hp.rope_theta);
            }
            for (int t = 0; t < T; ++t) {
                std::vector<double> att(size_t(d), 0.0);
                for (int h = 0; h < H; ++h) {
                    std::vector<double> sc(static_cast<size_t>(T));
                    double mx = -1e300, sum = 0.0;
                    // Each frame attends to all T frames, later ones included: the encoder has no
                    // causal mask.
                    for (int u = 0; u < T; ++u) {
                        double dot = 0.0;
                        for (int i = 0; i < hd; ++i) dot += q[size_t(t)][size_t(h * hd + i)] * k[size_t(u)][size_t(h * hd + i)];
                        sc[size_t(u)] = dot / std::sqrt(double(hd));
                        mx = std::max(mx, sc[size_t(u)]);
                    }
                    // Subtracting the largest score makes the largest exponential 1, so none can
                    // overflow, and the factor cancels in the division by sum. Scores 1000 and 999
                    // become 1 and about 0.37.
                    for (double & e : sc) sum += (e = std::exp(e - mx));
                    for (int u = 0; u < T; ++u) {
                        for (int i = 0; i < hd; ++i) {
                            att[size_t(h * hd + i)] += sc[size_t(u)] / sum * val[size_t(u)][size_t(h * hd + i)];
                        }
                    }
                }
                const auto o = linear(v(p + "attn.out.weight"), att, size_t(d));
                // Adds to the frame as it was before the norm, the block's residual path; the
                // feed-forward part below does the same.
                for (int c = 0; c < d; ++c) frames[size_t(t)][size_t(c)] += o[size_t(c)];
            }
            const auto f1b = v(p + "ffn.fc1.bias"), f2b = v(p + "ffn.fc2.bias");
            double worst = 0.0;
            for (int t = 0; t < T; ++t) {
                auto f = linear(v(p + "ffn.fc1.weight"), layer_norm(frames[size_t(t)], v(p + "norm_ffn.weight")),
                                size_t(hp.enc_ffn_dim), &f1b);
                for (double & e : f) e = gelu(e);
                f = linear(v(p + "ffn.fc2.weight"), f, size_t(d), &f2b);
                for (int c = 0; c < d; ++c) frames[size_t(t)][size_t(c)] += f[size_t(c)];
                // The final norm works on each frame alone, so it can be taken here, right after
                // the frame's feed-forward sum, without waiting for the others.
                const auto out = layer_norm(frames[size_t(t)], v("enc.final_norm.weight"));
                for (int c = 0; c < d; ++c) {
                    // got holds d values per frame, frame after frame. The largest absolute
                    // difference is kept, not a mean, so one wrong value is enough to fail the
                    // case.
                    worst = std::max(worst, std::fabs(out[size_t(c)] - got[size_t(t * d + c)]));
                }
            }
            EXPECT_LT(worst, c.tolerance) << "largest difference from the scalar encoder";
        }
    }
}

}  // namespace
