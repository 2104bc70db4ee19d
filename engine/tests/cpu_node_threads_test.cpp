// The engine's own CPU nodes cut their work into chunks that the threads
// claim as they go, and each chunk computes the same values whichever thread
// takes it (products/node_share.h): a node must give the same bits on any
// number of threads, so that a transcript never depends on how many
// processors a session was given. Every node is built once, computed on one
// thread, then again on other counts (more threads than chunks too), and
// each result must equal the first bit for bit (eight threads are more
// than some nodes have chunks).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "blocks/frame_conv.h"
#include "blocks/glu_depthwise.h"
#include "blocks/graph_util.h"
#include "blocks/one_query_attention.h"
#include "blocks/rel_pos_cpu.h"
#include "blocks/channel_last_conv.h"
#include "blocks_fixture.h"
#include "products/q8_blocks.h"
#include "products/q8_product.h"
#include "products/registry.h"
#include "products/row_weight.h"
#include "products/step_product.h"
#include "same_bits.h"

namespace {

using blocks_test::Graph;
using blocks_test::Vec;
namespace pr = transcribe::products;
namespace cl = transcribe::conformer::channel_last;

// Whatever a node's builder must keep alive while its graph runs.
struct Keep {
    // Filled by packed_product(), whose node reads these packed weights at compute time, not just
    // while the graph is built.
    pr::PackedSet packed;
    pr::RowWeight rows1, rows2;
    // Holds the addresses of rows1 and rows2 above, so a Keep must stay where it is once a case
    // has filled this; the test passes it by reference only.
    pr::RowProductWeights row_weights;
    std::unique_ptr<transcribe::blocks::FrameConv> conv;
};

// One row of the table in cases(). The builder makes the node and its inputs but computes nothing;
// a null return fails the test, it does not skip the case.
struct NodeCase {
    const char * what;
    // Builds the node in `g` from random inputs; null when it cannot.
    std::function<ggml_tensor *(Graph & g, std::mt19937 & rng, Keep & keep)> build;
};

// Calls to this often sit side by side in one argument list, where C++ leaves their order open, so
// the inputs may differ between compilers. That does no harm here: every run of a case reads the
// same built inputs, and no expected values are written down.
Vec rnd(std::mt19937 & rng, size_t n, float scale = 1.0f) { return blocks_test::random_vec(rng, n, scale); }

// A packed product of a [k, n] weight stored as `type` and packed for `kind`.
ggml_tensor * packed_product(Graph & g, std::mt19937 & rng, Keep & keep, ggml_type type, pr::Kind kind, int64_t k,
                             int64_t n, int64_t rows) {
    // The first dimension is the length of one weight row and the second the number of outputs.
    // Q8_0 stores rows in blocks of 32 values, so k must be a multiple of 32 for that type, as
    // with 256 (eight blocks).
    ggml_tensor * w = g.tensor({k, n}, rnd(rng, size_t(k * n), 0.5f), type);
    std::string error;
    EXPECT_TRUE(keep.packed.add(w, k, n, error, kind)) << error;
    ggml_tensor * y = transcribe::blocks::linear(g.ctx(), w, g.tensor({k, rows}, rnd(rng, size_t(k * rows), 2.0f)),
                                                 g.tensor({n}, rnd(rng, size_t(n))));
    // Makes sure linear() found the packed weight. An ordinary matrix product followed by an add
    // would also give the same bits on every thread count, and the case would pass without having
    // run the packed node. EXPECT is used because an ASSERT cannot stand in a function that
    // returns a value.
    EXPECT_EQ(y->op, GGML_OP_CUSTOM) << "the packed product";
    return y;
}

// Builds a product of one input row. The callers' sizes leave uneven remainders: 1031 outputs is a
// prime number, so no chunk size above one divides it evenly, and 83 inputs is not a multiple of
// any vector width. The Q8_0 caller needs whole blocks of 32 and passes 224, which is seven.
ggml_tensor * step(Graph & g, std::mt19937 & rng, ggml_type type, bool normed, int64_t k, int64_t n) {
    pr::Q8InPlace q8;
    q8.on = type == GGML_TYPE_Q8_0;
    q8.kernels = pr::q8_kernels();
    ggml_tensor * w = g.tensor({k, n}, rnd(rng, size_t(k * n), 0.5f), type);
    ggml_tensor * x = g.tensor({k}, rnd(rng, size_t(k), 2.0f));
    pr::StepNorm norm;
    norm.gamma = g.tensor({k}, rnd(rng, size_t(k)));
    norm.beta = g.tensor({k}, rnd(rng, size_t(k)));
    // Asked before the node is built. A refusal becomes a null result, so a shape or type the
    // product does not take shows up as a failure.
    if (!pr::step_product_fits(w, x, q8)) return nullptr;
    return pr::step_product(g.ctx(), w, x, g.tensor({n}, rnd(rng, size_t(n))), g.tensor({n}, rnd(rng, size_t(n))), q8,
                            normed ? &norm : nullptr);
}

// The table is a function-local static, built on the first call and alive until the program ends,
// so the returned reference stays valid.
const std::vector<NodeCase> & cases() {
    static const std::vector<NodeCase> all = {
        {"one-query attention, 7 heads over 300 positions",
         [](Graph & g, std::mt19937 & rng, Keep &) -> ggml_tensor * {
             const int64_t hd = 40, H = 7, n = 300, d = hd * H;
             const size_t f = sizeof(float);
             ggml_tensor * q = g.tensor({d}, rnd(rng, size_t(d), 1.5f));
             ggml_tensor * k = g.tensor({d, n}, rnd(rng, size_t(d * n), 1.5f));
             ggml_tensor * v = g.tensor({d, n}, rnd(rng, size_t(d * n)));
             // Splits the heads without copying. Neighbouring positions are d floats apart (280)
             // and neighbouring heads only hd floats (40), so the head stride is smaller than the
             // position stride: head 2 of position 0 starts at float 80 of the same row.
             q = ggml_view_3d(g.ctx(), q, hd, 1, H, d * f, hd * f, 0);
             k = ggml_view_3d(g.ctx(), k, hd, n, H, d * f, hd * f, 0);
             v = ggml_view_3d(g.ctx(), v, hd, n, H, d * f, hd * f, 0);
             if (!transcribe::blocks::one_query_attention_fits(q, k, v)) return nullptr;
             return transcribe::blocks::one_query_attention(g.ctx(), q, k, v, 1.0f / std::sqrt(float(hd)));
         }},
        {"relative-position attention, 2 items of 131 frames, 3 heads, key mask",
         [](Graph & g, std::mt19937 & rng, Keep &) -> ggml_tensor * {
             // Two frames of 131 can lie from -130 to 130 apart, which makes 2 * 131 - 1 = 261
             // relative positions.
             const int64_t T = 131, B = 2, heads = 3, dh = 16, d = heads * dh, n_pos = 2 * T - 1;
             ggml_tensor * rows = g.tensor({d, n_pos}, rnd(rng, size_t(d * n_pos)));
             ggml_tensor * pos = ggml_view_3d(g.ctx(), rows, dh, n_pos, heads, rows->nb[1], dh * sizeof(float), 0);
             Vec mask(size_t(T * B), 0.0f);
             // Masks the last 20 frames of the second item only. With T = 131, j runs from 111 to
             // 130 and the index from 242 to 261, the end of the mask; the first item keeps zeros,
             // so both masked and unmasked keys are computed.
             for (int64_t j = T - 20; j < T; ++j) mask[size_t(j + T)] = -1e30f;
             return cl::rel_pos_attention(g.ctx(), g.tensor({d, T, B}, rnd(rng, size_t(d * T * B))),
                                          g.tensor({d, T, B}, rnd(rng, size_t(d * T * B))),
                                          g.tensor({d, T, B}, rnd(rng, size_t(d * T * B))), pos,
                                          g.tensor({dh, heads}, rnd(rng, size_t(d), 0.5f)),
                                          g.tensor({dh, heads}, rnd(rng, size_t(d), 0.5f)),
                                          g.tensor({T, 1, 1, B}, mask), 1.0f / std::sqrt(float(dh)));
         }},
        {"GLU and depthwise convolution with folded norm, 2 items of 157 frames",
         [](Graph & g, std::mt19937 & rng, Keep &) -> ggml_tensor * {
             const int64_t d = 48, T = 157, B = 2, K = 9;
             // The input has 2 * d = 96 channels because the GLU gates one half with the other;
             // the 48 that remain match the d used for the kernel, bias and norm tensors.
             return cl::glu_depthwise(g.ctx(), g.tensor({2 * d, T, B}, rnd(rng, size_t(2 * d * T * B))),
                                      g.tensor({K * d}, rnd(rng, size_t(K * d), 0.3f)), int(K), 4, 4, nullptr,
                                      g.tensor({d}, rnd(rng, size_t(d))), g.tensor({d}, rnd(rng, size_t(d))),
                                      g.tensor({d}, rnd(rng, size_t(d))));
         }},
        {"subsampler first stage and depthwise stage",
         [](Graph & g, std::mt19937 & rng, Keep &) -> ggml_tensor * {
             const int64_t T = 203, M = 40, C = 32;
             cl::Tail first, dw;
             first.bias = g.tensor({C}, rnd(rng, size_t(C)));
             first.relu = true;
             dw.bias = g.tensor({C}, rnd(rng, size_t(C)));
             // The input is a single-channel image, while both kernels have C = 32 channels of 3
             // by 3, or 288 values each. Both stages run inside the one returned node, so their
             // hand-over is tested as well.
             return cl::first_then_depthwise(g.ctx(), g.tensor({T, M, 1, 1}, rnd(rng, size_t(T * M))),
                                             g.tensor({3, 3, 1, C}, rnd(rng, size_t(9 * C), 0.3f)), first,
                                             g.tensor({3, 3, 1, C}, rnd(rng, size_t(9 * C), 0.3f)), dw, 2, 1);
         }},
        {"subsampler depthwise stage",
         [](Graph & g, std::mt19937 & rng, Keep &) -> ggml_tensor * {
             const int64_t C = 32, W = 20, H = 101;
             cl::Tail tail;
             tail.bias = g.tensor({C}, rnd(rng, size_t(C)));
             tail.relu = true;
             // Channels are the innermost dimension here, so the 32 values of one position lie
             // next to each other in memory.
             return cl::depthwise(g.ctx(), g.tensor({3, 3, 1, C}, rnd(rng, size_t(9 * C), 0.3f)),
                                  g.tensor({C, W, H, 1}, rnd(rng, size_t(C * W * H))), 2, 1, tail);
         }},
        {"frame convolution, normalised input, 3000 samples",
         [](Graph & g, std::mt19937 & rng, Keep & keep) -> ggml_tensor * {
             const int64_t K = 127, IC = 1, OC = 24, L = 3000;
             transcribe::blocks::FrameConvSpec spec;
             spec.kernel = g.tensor({K, IC, OC}, rnd(rng, size_t(K * IC * OC), 0.3f));
             spec.stride = 64;
             spec.activation = transcribe::blocks::FrameActivation::tanh;
             std::string error;
             // The node is built from a reference to this object, so it is stored in keep and not
             // in a local that would end with the lambda.
             keep.conv = transcribe::blocks::FrameConv::make(spec, error);
             EXPECT_TRUE(keep.conv) << error;
             // EXPECT only records the failure and carries on, so this return is what prevents a
             // null pointer from being dereferenced below.
             if (!keep.conv) return nullptr;
             return transcribe::blocks::frame_conv(g.ctx(), *keep.conv, g.tensor({IC, L}, rnd(rng, size_t(IC * L))));
         }},
        {"frame convolution with GELU over many channels",
         [](Graph & g, std::mt19937 & rng, Keep & keep) -> ggml_tensor * {
             const int64_t K = 7, IC = 24, OC = 40, L = 401;
             transcribe::blocks::FrameConvSpec spec;
             spec.kernel = g.tensor({K, IC, OC}, rnd(rng, size_t(K * IC * OC), 0.3f), GGML_TYPE_F16);
             spec.bias = g.tensor({OC}, rnd(rng, size_t(OC)));
             spec.stride = 3;
             spec.activation = transcribe::blocks::FrameActivation::gelu_erf;
             spec.normalise_input = true;
             std::string error;
             keep.conv = transcribe::blocks::FrameConv::make(spec, error);
             EXPECT_TRUE(keep.conv) << error;
             if (!keep.conv) return nullptr;
             return transcribe::blocks::frame_conv(g.ctx(), *keep.conv, g.tensor({IC, L}, rnd(rng, size_t(IC * L))),
                                                   g.tensor({IC}, rnd(rng, size_t(IC))),
                                                   g.tensor({IC}, rnd(rng, size_t(IC))));
         }},
        {"step product, F16, bias and residual",
         [](Graph & g, std::mt19937 & rng, Keep &) { return step(g, rng, GGML_TYPE_F16, false, 256, 1031); }},
        {"step product, F16, normed input",
         [](Graph & g, std::mt19937 & rng, Keep &) { return step(g, rng, GGML_TYPE_F16, true, 83, 517); }},
        {"step product, Q8_0 in place, normed input",
         [](Graph & g, std::mt19937 & rng, Keep &) { return step(g, rng, GGML_TYPE_Q8_0, true, 224, 1031); }},
        {"in-place Q8_0 product, 5 rows",
         [](Graph & g, std::mt19937 & rng, Keep &) -> ggml_tensor * {
             const int64_t k = 192, n = 301, m = 5;
             return pr::q8_product(g.ctx(), g.tensor({k, n}, rnd(rng, size_t(k * n), 0.5f), GGML_TYPE_Q8_0),
                                   g.tensor({k, m}, rnd(rng, size_t(k * m), 2.0f)));
         }},
        {"row product, Q8_0 and F16 inputs with a bias",
         [](Graph & g, std::mt19937 & rng, Keep & keep) -> ggml_tensor * {
             // 96 is three whole Q8_0 blocks; 72 is not a multiple of 32 and is possible only
             // because the second weight is F16. Both weights need the same n, one row for each
             // output.
             const int64_t k1 = 96, k2 = 72, n = 613;
             std::string error;
             EXPECT_TRUE(pr::make_row_weight(g.tensor({k1, n}, rnd(rng, size_t(k1 * n), 0.5f), GGML_TYPE_Q8_0),
                                             keep.rows1, error))
                 << error;
             EXPECT_TRUE(pr::make_row_weight(g.tensor({k2, n}, rnd(rng, size_t(k2 * n), 0.5f), GGML_TYPE_F16),
                                             keep.rows2, error))
                 << error;
             keep.row_weights = {&keep.rows1, &keep.rows2};
             return pr::row_product(g.ctx(), keep.row_weights, g.tensor({k1}, rnd(rng, size_t(k1), 2.0f)),
                                    g.tensor({k2}, rnd(rng, size_t(k2), 2.0f)), g.tensor({n}, rnd(rng, size_t(n))));
         }},
        {"packed int8 product, 300 rows",
         [](Graph & g, std::mt19937 & rng, Keep & keep) {
             return packed_product(g, rng, keep, GGML_TYPE_Q8_0, pr::Kind::int8, 256, 130, 300);
         }},
        {"packed f32 product of F16 weights, 77 rows",
         [](Graph & g, std::mt19937 & rng, Keep & keep) {
             return packed_product(g, rng, keep, GGML_TYPE_F16, pr::Kind::f32, 128, 200, 77);
         }},
        {"packed float product this processor takes for F16 weights, 77 rows",
         [](Graph & g, std::mt19937 & rng, Keep & keep) {
             // Same sizes and same seed as the case above, so only the packing kind can differ.
             // Where f16_kind() returns f32, the two cases do the same work.
             return packed_product(g, rng, keep, GGML_TYPE_F16, pr::f16_kind(), 128, 200, 77);
         }},
    };
    return all;
}

TEST(CpuNodeThreads, EveryNodeGivesTheSameBitsOnAnyThreadCount) {
    for (const NodeCase & c : cases()) {
        SCOPED_TRACE(c.what);
        // Seeded afresh for each case, so its inputs do not change when cases are added, removed
        // or reordered.
        std::mt19937 rng(17);
        // Declared before the graph and therefore destroyed after it, so the weights outlive the
        // nodes that read them.
        Keep keep;
        Graph g;
        ggml_tensor * out = c.build(g, rng, keep);
        // An ASSERT leaves the whole test, so the cases after a failed build are not run.
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->type, GGML_TYPE_F32);
        Vec first;
        // One thread must come first, since that run becomes the reference. The closing 2 repeats
        // an earlier count after the run on eight.
        for (int threads : {1, 2, 3, 4, 8, 2}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            // Each run writes to the same buffer. Without this fill, a chunk skipped on a later
            // run would still hold the right values from the run before, and the comparison would
            // pass.
            std::fill_n(static_cast<float *>(out->data), ggml_nelements(out), NAN);  // what a skipped chunk would leave
            const Vec got = g.compute({out}, threads);
            if (first.empty()) {
                first = got;
                // The reference has to be finite: a NaN left in the same place by every run would
                // match itself bit for bit.
                for (float v : first) ASSERT_TRUE(std::isfinite(v)) << "a value the node did not write";
                continue;
            }
            // Later runs need no finite check of their own, because a leftover NaN can never equal
            // the finite reference.
            engine_test::expect_same_bits(got, first, "the one-thread run");
        }
    }
}

}  // namespace
