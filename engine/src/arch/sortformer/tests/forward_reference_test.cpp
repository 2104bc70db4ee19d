// The diarizer's projection, post-norm transformer and heads checked
// against a plain scalar computation on random weights.
#include <cmath>

#include "arch/sortformer/diar_streaming.h"
#include "arch/sortformer/sortformer_model.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "sortformer_fixture.h"

namespace sortformer_test {
namespace {

using Mat = std::vector<std::vector<float>>;  // [frame][feature]

// y = W x + b for a ggml weight [in, out] (element (i, o) at i + in * o).
std::vector<float> linear(const std::vector<float> & w, const std::vector<float> & b, const std::vector<float> & x) {
    // The sizes come from x and b, so w must hold in * out values. With in = 12, input 2 of output
    // 1 is w[14].
    const size_t in = x.size(), out = b.size();
    std::vector<float> y(out);
    for (size_t o = 0; o < out; ++o) {
        // The sum runs in double and is rounded once at the end, which keeps the reference's own
        // rounding far below the test's tolerance.
        double acc = b[o];
        for (size_t i = 0; i < in; ++i) acc += static_cast<double>(w[i + in * o]) * x[i];
        y[o] = static_cast<float>(acc);
    }
    return y;
}

// Normalizes one frame over its features. The variance divides by n, not n - 1, and 1e-5 sits
// inside the square root, so a constant frame yields just the bias b. {1, 3} has mean 2 and
// variance 1 and becomes about {-1, 1} before w and b apply.
std::vector<float> layer_norm(const std::vector<float> & x, const std::vector<float> & w, const std::vector<float> & b) {
    double mean = 0, var = 0;
    for (float v : x) mean += v;
    mean /= static_cast<double>(x.size());
    for (float v : x) var += (v - mean) * (v - mean);
    var /= static_cast<double>(x.size());
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>((x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i]);
    return y;
}

std::vector<float> relu(std::vector<float> v) {
    for (float & x : v) x = std::max(x, 0.0f);
    return v;
}

// Recomputes the network from the weights held by the builder that wrote the model file, so both
// sides work on the same numbers. The result is [frame][speaker], one probability each.
Mat reference(const modelwriter::GgufBuilder & g, const sf::Plan & p, const Mat & enc) {
    auto W = [&](const std::string & n) { return g.values_of(n); };
    // The heads split the width evenly, so tf_d_model must be a multiple of tf_heads: 12 / 3 gives
    // d = 4.
    const size_t T = enc.size(), I = static_cast<size_t>(p.tf_d_model), H = static_cast<size_t>(p.tf_heads),
                 d = I / H;
    Mat x(T);
    for (size_t t = 0; t < T; ++t) x[t] = linear(W("diar.encoder_proj.weight"), W("diar.encoder_proj.bias"), enc[t]);
    for (int32_t n = 0; n < p.tf_layers; ++n) {
        const std::string b = "tf.blocks." + std::to_string(n) + ".";
        Mat q(T), k(T), v(T);
        // Queries, keys and values of all frames are taken before any x[t] is overwritten below,
        // because each frame attends to every other frame.
        for (size_t t = 0; t < T; ++t) {
            q[t] = linear(W(b + "attn.q.weight"), W(b + "attn.q.bias"), x[t]);
            k[t] = linear(W(b + "attn.k.weight"), W(b + "attn.k.bias"), x[t]);
            v[t] = linear(W(b + "attn.v.weight"), W(b + "attn.v.bias"), x[t]);
        }
        const double scale = 1.0 / std::sqrt(static_cast<double>(d));
        Mat o(T, std::vector<float>(I, 0.0f));
        // Head h reads and writes features h * d to h * d + d - 1, so with d = 4 head 1 owns 4 to
        // 7 and o ends up as the heads side by side. No mask is applied: a frame also sees later
        // frames.
        for (size_t h = 0; h < H; ++h) {
            for (size_t tq = 0; tq < T; ++tq) {
                std::vector<double> s(T);
                double top = -1e300;
                for (size_t tk = 0; tk < T; ++tk) {
                    double acc = 0;
                    for (size_t j = 0; j < d; ++j) acc += static_cast<double>(q[tq][h * d + j]) * k[tk][h * d + j];
                    s[tk] = acc * scale;
                    top = std::max(top, s[tk]);
                }
                double sum = 0;
                // Subtracting the largest score first makes the biggest exponent 0, so exp cannot
                // overflow and the sum is at least 1. Scores 1000 and 998 become 1 and about
                // 0.135.
                for (double & e : s) sum += (e = std::exp(e - top));
                for (size_t j = 0; j < d; ++j) {
                    double acc = 0;
                    for (size_t tk = 0; tk < T; ++tk) acc += s[tk] / sum * v[tk][h * d + j];
                    o[tq][h * d + j] = static_cast<float>(acc);
                }
            }
        }
        for (size_t t = 0; t < T; ++t) {
            std::vector<float> a = linear(W(b + "attn.out.weight"), W(b + "attn.out.bias"), o[t]);
            // Post-norm order: the block's input is added first and the sum is normalized
            // afterwards.
            for (size_t i = 0; i < I; ++i) a[i] += x[t][i];
            a = layer_norm(a, W(b + "norm_1.weight"), W(b + "norm_1.bias"));
            std::vector<float> f = linear(W(b + "ff.out.weight"), W(b + "ff.out.bias"),
                                          relu(linear(W(b + "ff.in.weight"), W(b + "ff.in.bias"), a)));
            // The second residual is the normalized attention result a, not the block's input
            // x[t].
            for (size_t i = 0; i < I; ++i) f[i] += a[i];
            x[t] = layer_norm(f, W(b + "norm_2.weight"), W(b + "norm_2.bias"));
        }
    }
    Mat out(T);
    for (size_t t = 0; t < T; ++t) {
        std::vector<float> h = relu(linear(W("diar.fc1.weight"), W("diar.fc1.bias"), relu(x[t])));
        out[t] = linear(W("diar.single_spk_head.weight"), W("diar.single_spk_head.bias"), h);
        // A sigmoid per speaker, not a softmax, so the speakers of one frame are independent and
        // several can be near 1 at once.
        for (float & e : out[t]) e = 1.0f / (1.0f + std::exp(-e));
    }
    return out;
}

TEST(SortformerForward, MatchesAScalarReference) {
    sf::Plan plan;
    plan.tf_layers = 2;
    plan.tf_d_model = 12;
    plan.tf_heads = 3;
    plan.tf_d_ff = 20;
    TempDir dir;
    modelwriter::GgufBuilder b(11);
    sf::build(b, plan);
    const std::string path = dir.file("d.gguf");
    ASSERT_TRUE(b.write(path));
    transcribe_model * raw = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &raw), TRANSCRIBE_STATUS_OK);
    ModelPtr model(raw);
    // The typed model gives access to hp, w and the backend, which the test needs to build and run
    // the graph itself.
    const auto * m = dynamic_cast<const transcribe::sortformer::SortformerModel *>(raw);
    ASSERT_NE(m, nullptr);

    const int32_t E = plan.enc_d_model, T = 7, S = plan.max_speakers;
    Mat enc(T, std::vector<float>(static_cast<size_t>(E)));
    std::vector<float> flat;
    uint32_t r = 5;
    for (auto & row : enc) {
        for (float & v : row) {
            r = r * 1664525u + 1013904223u;
            // The shift leaves 24 bits, which a float holds exactly, so v lies in [-2, 2): 8388608
            // / 2^24 is 0.5 and gives 0.
            v = static_cast<float>(r >> 8) / static_cast<float>(1 << 24) * 4.0f - 2.0f;
            flat.push_back(v);
        }
    }

    // With no_alloc set, the context holds only tensor and graph descriptions. The data lives in
    // the allocator's buffer, so x can be filled only after the graph is allocated.
    ggml_init_params ip = {size_t(8) << 20, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T);
    ggml_set_input(x);
    ggml_tensor * probs = transcribe::sortformer::build_forward_network(ctx, m->hp, m->w, x);
    // Marking the result as an output keeps the allocator from reusing its memory before it is
    // read back.
    ggml_set_output(probs);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, probs);
    ggml_gallocr_t ga = ggml_gallocr_new(ggml_backend_get_default_buffer_type(m->backend));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga, g));
    ggml_backend_tensor_set(x, flat.data(), 0, ggml_nbytes(x));
    ASSERT_EQ(ggml_backend_graph_compute(m->backend, g), GGML_STATUS_SUCCESS);
    std::vector<float> got(static_cast<size_t>(S) * T);
    ggml_backend_tensor_get(probs, got.data(), 0, got.size() * sizeof(float));
    ggml_gallocr_free(ga);
    ggml_free(ctx);

    const Mat want = reference(b, plan, enc);
    for (int32_t t = 0; t < T; ++t) {
        for (int32_t s = 0; s < S; ++s) {
            // The graph's result is flat with the speakers of a frame adjacent, hence t * S + s.
            EXPECT_NEAR(got[static_cast<size_t>(t) * S + s], want[static_cast<size_t>(t)][static_cast<size_t>(s)], 1e-4)
                << "frame " << t << " speaker " << s;
        }
    }
}

}  // namespace
}  // namespace sortformer_test
