// The medasr network against the scalar reference: subsampling, rotary
// attention (fused and explicit), the convolution module with the folded
// batch norm, the weighted residuals, F32, F16 and quantised weights; and the
// graph's shape: masks only in masked batches, no scaling node for a weight
// of 1, no graph for too few frames.
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "medasr_fixture.h"

namespace medasr_test {
namespace {

// One row of the network test. An empty plan keeps the default network, flash picks fused or
// explicit attention, T is the number of mel frames, and atol is the absolute tolerance on the
// logits, used beside a fixed relative one of 1e-3.
struct NetCase {
    const char * name;
    std::function<void(mw::Plan &)> plan;
    bool flash;
    int32_t T;
    double atol;  // see the rows
};

class MedAsrNetwork : public ::testing::TestWithParam<NetCase> {};

std::vector<float> random_mel(size_t n, uint64_t seed) { return engine_test::uniform_values(n, seed, 2.0f); }

TEST_P(MedAsrNetwork, MatchesScalarReference) {
    const NetCase c = GetParam();
    TempDir dir;
    mw::Plan plan;
    // Rows written with {} hold an empty std::function, and calling one would throw, so it is
    // tested first.
    if (c.plan) c.plan(plan);
    ModelPtr model = load(write_model(dir, plan));
    ASSERT_TRUE(model);
    const auto & m = model_of(model.get());
    const std::vector<float> mel = random_mel(size_t(c.T) * m.hp.num_mels, 17);

    // The third field is no_alloc: the context holds only tensor and graph descriptions, and the
    // data gets its memory from the graph allocator below.
    ggml_init_params ip = {ma::k_compute_ctx_bytes, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    // The last argument asks for masks, but a batch of one has no padding to hide, so both mask
    // tensors are expected to stay null.
    ma::EncoderBuild g = ma::build_encoder_graph(ctx, m.w, m.hp, c.T, "CPU", {}, c.flash, 1, true);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.flash, c.flash);
    EXPECT_EQ(g.attn_mask, nullptr);
    EXPECT_EQ(g.conv_mask, nullptr);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
    // The input tensors have no memory until this call succeeds, so every ggml_backend_tensor_set
    // must come after it.
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    // Positions count up from 0, one for each entry of the graph's own position tensor, so the
    // length follows the graph and is not worked out again here.
    std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    // The folded batch norm is a graph input, not a weight read from the file's buffer: each
    // layer's scale and shift must be copied in before computing. 16 is the channel count of the
    // default network, which no row of this suite changes.
    for (size_t i = 0; i < g.bn_scale.size(); ++i) {
        ggml_backend_tensor_set(g.bn_scale[i], m.w.bn_scale[i].data(), 0, 16 * sizeof(float));
        ggml_backend_tensor_set(g.bn_shift[i], m.w.bn_shift[i].data(), 0, 16 * sizeof(float));
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 1);
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> got(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, got.data(), 0, got.size() * sizeof(float));
    const Frames want = reference(m, mel);
    EXPECT_EQ(g.out->ne[1], static_cast<int64_t>(want.size()));
    // The frame count is checked twice, against the scalar reference and against the counting
    // rule. For T=61 the first convolution leaves (61-3)/2+1 = 30 frames and the second (30-3)/2+1
    // = 14.
    EXPECT_EQ(g.out->ne[1], ma::encoder_frames(m.hp, c.T));
    expect_close(got, flat(want), c.atol, 1e-3, "CTC logits");
    ggml_backend_free(cpu);
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
}

// F32: single-precision sums; F16 weights round the activations of those
// products to F16; Q8_0 rounds them to 8 bits per block.
INSTANTIATE_TEST_SUITE_P(
    MedAsrWeights, MedAsrNetwork,
    ::testing::Values(NetCase{"fused_attention", {}, true, 100, 2e-4},
                      NetCase{"explicit_attention", {}, false, 61, 2e-4},
                      NetCase{"weighted_residuals",
                              [](mw::Plan & p) {
                                  // None of the four weights is 1, so every scaling node is
                                  // present in the graph and takes part in the comparison.
                                  p.ff_w0 = 0.9f;
                                  p.ff_w1 = 0.4f;
                                  p.conv_w0 = 0.8f;
                                  p.conv_w1 = 1.5f;
                              },
                              true, 40, 2e-4},
                      NetCase{"even_conv_kernel", [](mw::Plan & p) { p.conv_kernel = 4; }, true, 40, 2e-4},
                      NetCase{"f16", [](mw::Plan & p) { p.matrix_type = GGML_TYPE_F16; }, true, 50, 2e-2},
                      NetCase{"q8_0_dense_layers",
                              [](mw::Plan & p) {
                                  p.types["enc.subsampling.dense_0.weight"] = GGML_TYPE_Q8_0;
                                  p.types["enc.subsampling.dense_1.weight"] = GGML_TYPE_Q8_0;
                                  // Q8_0 stores rows in blocks of 32 values, so the quantised
                                  // layers need widths that are multiples of 32. mels and mel_bins
                                  // change together because the loader refuses a file where they
                                  // differ.
                                  p.mels = p.mel_bins = 32;
                                  p.sub_channels = 32;
                              },
                              true, 50, 3e-2}),
    [](const auto & info) { return std::string(info.param.name); });

// Counts the nodes of one operation. The const_cast is there because ggml's accessors take a
// non-const graph; nothing is modified.
int count_ops(const ggml_cgraph * g, ggml_op op) {
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(const_cast<ggml_cgraph *>(g)); ++i) {
        if (ggml_graph_node(const_cast<ggml_cgraph *>(g), i)->op == op) ++n;
    }
    return n;
}

TEST(MedAsrNetworkShape, MasksScalingNodesAndShortInput) {
    struct Case {
        const char * name;
        float ff0, ff1, conv0, conv1;
        // Expected GGML_OP_SCALE nodes in one layer. A layer has two feed-forward modules and one
        // convolution module, so a feed-forward weight other than 1 costs two nodes and a
        // convolution weight one: 2*2 + 2 = 6 when all four differ from 1.
        int scales;  // per layer
    };
    const Case cases[] = {
        {"all_ones", 1, 1, 1, 1, 0},
        {"feed_forward_half", 1, 0.5f, 1, 1, 2},
        {"every_weight", 0.5f, 0.5f, 0.5f, 2, 6},
    };
    for (const Case & c : cases) {
        TempDir dir;
        mw::Plan plan;
        plan.ff_w0 = c.ff0;
        plan.ff_w1 = c.ff1;
        plan.conv_w0 = c.conv0;
        plan.conv_w1 = c.conv1;
        ModelPtr model = load(write_model(dir, plan));
        ASSERT_TRUE(model);
        const auto & m = model_of(model.get());
        ggml_init_params ip = {ma::k_compute_ctx_bytes, nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        // The graph is only built, never allocated or computed: the node list is complete as soon
        // as the builder returns.
        const ma::EncoderBuild g = ma::build_encoder_graph(ctx, m.w, m.hp, 100, "CPU", {}, true, 1, true);
        ASSERT_NE(g.graph, nullptr);
        // The count is exact over the whole graph, so a scaling node added anywhere else would
        // fail here too.
        EXPECT_EQ(count_ops(g.graph, GGML_OP_SCALE), c.scales * m.hp.n_layers) << c.name;
        ggml_free(ctx);
    }
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    const auto & m = model_of(model.get());
    ggml_init_params ip = {ma::k_compute_ctx_bytes, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    // Two utterances with masks. Fused attention is requested, yet the builder switches to the
    // explicit form and reports that in flash, so callers must read the flag from the result and
    // not assume their request was met.
    const ma::EncoderBuild batch = ma::build_encoder_graph(ctx, m.w, m.hp, 100, "CPU", {}, true, 2, true);
    EXPECT_NE(batch.attn_mask, nullptr);
    EXPECT_NE(batch.conv_mask, nullptr);
    EXPECT_FALSE(batch.flash);
    EXPECT_EQ(batch.out->ne[2], 2);
    // The same batch size without masks, as for utterances of equal length: fused attention stays
    // on. All these graphs share one context, which must live until the last check on them.
    const ma::EncoderBuild even = ma::build_encoder_graph(ctx, m.w, m.hp, 100, "CPU", {}, true, 2, false);
    EXPECT_EQ(even.attn_mask, nullptr);
    EXPECT_TRUE(even.flash);
    LogCapture log;
    // Zero frames are rejected as an invalid argument, with a message of its own, before the check
    // that subsampling leaves at least one frame.
    const ma::EncoderBuild none = ma::build_encoder_graph(ctx, m.w, m.hp, 0, "CPU", {}, true, 1, false);
    EXPECT_EQ(none.graph, nullptr);
    EXPECT_TRUE(log.contains("medasr encoder: invalid arg (ctx="));
    // 6 frames: none left.
    EXPECT_EQ(ma::build_encoder_graph(ctx, m.w, m.hp, 6, "CPU", {}, true, 1, false).graph, nullptr);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "medasr encoder: 6 mel frames give no encoder frame (sub_kernel=3)"));
    // Seven is the smallest usable length: 7 frames become 3, then 1. Six become 2, fewer than the
    // kernel of 3, so nothing is left.
    EXPECT_NE(ma::build_encoder_graph(ctx, m.w, m.hp, 7, "CPU", {}, true, 1, false).graph, nullptr);
    ggml_free(ctx);
}

}  // namespace
}  // namespace medasr_test
