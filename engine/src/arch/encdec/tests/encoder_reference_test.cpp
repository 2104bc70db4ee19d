// The encoder graph of both families against the plain double-precision
// reference: subsampler, conformer blocks (the cohere query bias folded into
// the position biases and the batch norms folded at load, where the reference
// uses the stored values as they are), and the map into the decoder's width.
#include "conv_forms.h"
#include "graph_fixture.h"
#include "packed_case.h"

namespace encdec_test {
namespace {

struct Case {
    const char * what;
    bool canary;
    ggml_type matrix_type;
    ggml_type conv_type;
    bool flash;
    transcribe::blocks::KvCast kv_cast;  // the blocks' flash key/value cast
    double atol, rtol;
};

// F32 weights and F32 keys and values leave summation order and the flash
// kernel's exponential between the graph and the reference (a few 1e-6 on
// outputs of size ~1; leaving out a position bias moves them by ~3e-4). F16
// weights or keys round the inputs of every product to 11 significant bits,
// which through two blocks stays below 2e-3.
constexpr auto kNone = transcribe::blocks::KvCast::None, kF16 = transcribe::blocks::KvCast::F16,
               kAuto = transcribe::blocks::KvCast::Auto;
const Case kCases[] = {
    {"cohere, F32, explicit attention", false, GGML_TYPE_F32, GGML_TYPE_F32, false, kNone, 2e-5, 1e-4},
    {"cohere, F32, flash attention", false, GGML_TYPE_F32, GGML_TYPE_F32, true, kNone, 2e-5, 1e-4},
    {"cohere, F16 weights, F16 keys", false, GGML_TYPE_F16, GGML_TYPE_F16, true, kAuto, 5e-3, 5e-3},
    {"canary with a map 24 -> 16, explicit", true, GGML_TYPE_F32, GGML_TYPE_F32, false, kNone, 2e-5, 1e-4},
    {"canary with a map 24 -> 16, flash, F16 keys", true, GGML_TYPE_F32, GGML_TYPE_F32, true, kF16, 5e-3, 5e-3},
};

// Position biases of size ~1 (the writer's default is 0.1), so that a fault
// in their use moves the outputs well beyond the tolerances.
void strong_position_biases(modelwriter::aed::Plan & p) {
    const size_t D = static_cast<size_t>(p.d_model);
    for (int32_t l = 0; l < p.enc_layers; ++l) {
        const std::string b = "enc.blocks." + std::to_string(l) + ".attn.pos_bias_";
        p.values[b + "u"] = random_values(D, 100 + static_cast<uint32_t>(l));
        p.values[b + "v"] = random_values(D, 200 + static_cast<uint32_t>(l));
    }
}

// Builds the encoder graph over `mel` (`frames` frames) in `comp`, sets its
// inputs (the features and the relative position table) and runs it.
// `own_forms`: the convolution forms the model read at its load, on its own
// back end; else the defaults on the CPU.
void compute_encoder(Compute & comp, const ed::Model & m, const std::vector<float> & mel, int32_t frames,
                     transcribe::blocks::KvCast kv_cast, bool flash, ed::EncoderGraph & g, bool own_forms = false) {
    g = ed::build_encoder_graph(comp.context(), *m.texts, m.w, m.geo, frames, kv_cast, flash,
                                own_forms ? m.backend_name.c_str() : "CPU",
                                own_forms ? m.conv_switches : transcribe::conformer::ConvSwitches{});
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(comp.allocate(g.graph));
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    std::vector<float> table, inv;
    ed::fill_relative_positions(g.T, m.geo.enc_width, table, inv);
    ggml_backend_tensor_set(g.pos_in, table.data(), 0, table.size() * sizeof(float));
    ASSERT_TRUE(comp.run(g.graph));
}

TEST(EncoderGraph, MatchesTheScalarReference) {
    // ggml's own products: the packed ones have their own test below.
    engine_test::ScopedEnv plain_f16("TRANSCRIBE_NO_BF16", "1");
    for (const Case & c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Loaded l = load_tiny(
            dir, c.canary,
            [&](modelwriter::aed::Plan & plan) {
                plan.matrix_type = c.matrix_type;
                plan.conv_type = c.conv_type;
                strong_position_biases(plan);
            },
            [](modelwriter::canary::Spec & spec) {
                spec.plan.d_model = 24;
                spec.projection = true;
            });
        ASSERT_NE(l.model, nullptr);
        const ed::Model & m = l.m();
        if (!c.canary) {
            for (const ed::EncoderBlock & b : m.w.enc) EXPECT_EQ(b.q_b, nullptr) << "query bias folded away";
        }

        const int32_t frames = 37;  // 5 encoder frames
        const std::vector<float> mel = random_values(static_cast<size_t>(frames) * 128, 3);
        Compute comp;
        ed::EncoderGraph g;
        ASSERT_NO_FATAL_FAILURE(compute_encoder(comp, m, mel, frames, c.kv_cast, c.flash, g));
        ASSERT_EQ(g.T, ed::predict_t_enc(frames, 8));

        const Mat want = Reference(l.values(), l.sizes).encode(mel, frames, l.proj_w, l.proj_b);
        ASSERT_EQ(static_cast<int64_t>(want.size()), g.out->ne[1]);
        ASSERT_EQ(static_cast<int64_t>(want[0].size()), g.out->ne[0]);
        Vec flat;
        for (const Vec & row : want) flat.insert(flat.end(), row.begin(), row.end());
        expect_close(host_f32(g.out), flat, c.atol, c.rtol, "encoder output");
    }
}

// The encoder's output for `frames` random mel frames, and the reference's.
struct EncoderRun {
    std::vector<float> got;
    Vec want;
};

void run_encoder(const Loaded & l, int32_t frames, EncoderRun & r) {
    const ed::Model & m = l.m();
    const std::vector<float> mel = random_values(static_cast<size_t>(frames) * 128, 3);
    Compute comp;
    ed::EncoderGraph g;
    ASSERT_NO_FATAL_FAILURE(compute_encoder(comp, m, mel, frames, transcribe::blocks::KvCast::None, true, g));
    r.got = host_f32(g.out);
    r.want.clear();
    for (const Vec & row : Reference(l.values(), l.sizes).encode(mel, frames, l.proj_w, l.proj_b))
        r.want.insert(r.want.end(), row.begin(), row.end());
}

// Encoder matrices stored as Q8_0 go through the product the defaults take
// for them (the int8 one where it takes 8-bit activations, else ggml's, which
// leaves them unpacked) and F16 ones
// through the float product (bf16, f32 on processors without bfloat16): packed at load, their copied bytes given back, so
// a product that still read the stored matrices would see zeros. The output
// must stay within the rounding's error of the reference and of the plain
// path over the same file. Packed: the subsampler's output matrix, nine
// matrices and the two F16 point-wise kernels per block (which then need no
// F32 twins) and the map into the decoder's width; never the decoder's
// matrices.
TEST(EncoderGraph, PackedProductsStayWithinTheirRounding) {
    const struct {
        const char * what;
        bool canary;
        ggml_type matrix_type;
        double plain_tol, packed_tol;  // worst distance over the reference's largest value
    } cases[] = {
        // Both Q8_0 paths round the activations to 8 bits too (1.5% here).
        {"cohere, Q8_0 matrices, the defaults' product", false, GGML_TYPE_Q8_0, 0.03, 0.04},
        {"canary with a map, F16 matrices, bf16 product", true, GGML_TYPE_F16, 2e-3, 0.01},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // Widths the 32-value blocks divide, and matrices of whole pages.
        modelwriter::aed::Plan p = c.canary ? modelwriter::canary::tiny_spec().plan : modelwriter::cohere::tiny_plan();
        p.d_model = 64;
        p.enc_ff = 256;
        p.dec_width = 32;
        p.dec_ff = 64;
        p.matrix_type = c.matrix_type;
        p.conv_type = GGML_TYPE_F16;
        std::vector<float> plain;
        for (const bool packed : {false, true}) {
            SCOPED_TRACE(packed ? "packed" : "plain");
            // The plain path: both products off.
            engine_test::ScopedEnv no_int8("TRANSCRIBE_NO_INT8", packed ? nullptr : "1");
            engine_test::ScopedEnv no_bf16("TRANSCRIBE_NO_BF16", packed ? nullptr : "1");
            TempDir dir;
            Loaded l = load_tiny(
                dir, c.canary, [&](modelwriter::aed::Plan & plan) { plan = p; },
                [](modelwriter::canary::Spec & spec) { spec.projection = true; }, true);
            ASSERT_NE(l.model, nullptr);
            const ed::Model & m = l.m();
            const size_t want_packed = engine_test::packed_by_default(
                c.matrix_type, 1 + 11 * static_cast<size_t>(p.enc_layers) + (m.w.proj_w ? 1 : 0),
                2 * static_cast<size_t>(p.enc_layers));  // the point-wise kernels
            EXPECT_EQ(m.packed ? m.packed->count() : 0u, packed ? want_packed : 0u);
            EXPECT_EQ(m.pw_buffer != nullptr, !packed);
            EncoderRun r;
            ASSERT_NO_FATAL_FAILURE(run_encoder(l, 37, r));
            EXPECT_LT(engine_test::apart_rel(r.want, r.got), packed ? c.packed_tol : c.plain_tol);
            if (!packed) {
                plain = r.got;
                continue;
            }
            EXPECT_LT(engine_test::apart_rel(plain, r.got), c.packed_tol);
        }
    }
}

// Every convolution form the switches force gives the default form's
// encoder output (conv_forms.h), in both families, the weights copied so
// that a form still reading a kernel given back at packing would see zeros.
TEST(EncoderGraph, EveryForcedConvolutionFormGivesTheDefaultOutput) {
    for (const bool canary : {false, true}) {
        for (const engine_test::ConvKernelCase & c : engine_test::conv_kernel_cases()) {
            SCOPED_TRACE(std::string(canary ? "canary, " : "cohere, ") + c.what);
            TempDir dir;
            const int32_t frames = 37;
            const std::vector<float> mel = random_values(static_cast<size_t>(frames) * 128, 3);
            engine_test::expect_conv_forms_match_default(
                [&](std::vector<float> & out) {
                    Loaded l = load_tiny(
                        dir, canary, [&](modelwriter::aed::Plan & plan) { plan.conv_type = c.kernel; }, {}, true);
                    ASSERT_NE(l.model, nullptr);
                    Compute comp;
                    ed::EncoderGraph g;
                    ASSERT_NO_FATAL_FAILURE(
                        compute_encoder(comp, l.m(), mel, frames, transcribe::blocks::KvCast::None, true, g, true));
                    out = host_f32(g.out);
                },
                c.tol);
        }
    }
}

TEST(EncoderGraph, NamesItsTapsByTheFamilyRules) {
    const struct {
        const char * what;
        bool canary;
        int32_t layers;
        std::vector<std::string> names;  // block outputs, native output, graph output
    } cases[] = {
        {"cohere, 2 layers: no middle tap, the last block is enc.final", false, 2,
         {"enc.block.0.out", "enc.final", "enc.final", "enc_dec_proj.out"}},
        {"cohere, 4 layers: middle tap at block 1", false, 4,
         {"enc.block.0.out", "enc.block.1.out", "enc.final", "enc.final", "enc_dec_proj.out"}},
        {"canary, 1 layer", true, 1, {"enc.native", "enc.native", "enc.final"}},
        {"canary, 5 layers: middle tap at block 2", true, 5,
         {"enc.block.0.out", "enc.block.2.out", "enc.native", "enc.native", "enc.final"}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Loaded l = load_tiny(dir, c.canary, [&](modelwriter::aed::Plan & plan) { plan.enc_layers = c.layers; });
        ASSERT_NE(l.model, nullptr);
        const ed::Model & m = l.m();
        Compute comp;
        const ed::EncoderGraph g = ed::build_encoder_graph(comp.context(), *m.texts, m.w, m.geo, 40, transcribe::blocks::KvCast::None, true, "CPU", {});
        ASSERT_NE(g.graph, nullptr);
        std::vector<std::string> got;
        for (ggml_tensor * t : {g.block0, g.mid, g.last, g.native, g.out}) {
            if (t) got.emplace_back(ggml_get_name(t));
        }
        // A one-layer encoder's block 0 is also its last block.
        if (c.layers == 1) got.erase(got.begin());
        EXPECT_EQ(got, c.names);
    }
}

TEST(EncoderGraph, RefusesWhatItCannotBuild) {
    TempDir dir;
    const struct {
        const char * what;
        int32_t factor, mels, frames;
        std::string message;
    } cases[] = {
        {"no frames", 8, 128, 0, "cohere encoder: invalid arg (ctx=%p, n_mel_frames=0)"},
        {"factor 4", 4, 128, 40,
         "cohere encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"},
        {"80 bands", 8, 80, 40,
         "cohere encoder: unsupported geometry subsampling_factor=8 num_mels=80 (only 8/128 implemented)"},
    };
    Loaded l = load_cohere(dir, modelwriter::cohere::tiny_plan());
    ASSERT_NE(l.model, nullptr);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        ed::Geometry g = l.m().geo;
        g.subsampling_factor = c.factor;
        g.num_mels = c.mels;
        Compute comp;
        ggml_context * ctx = comp.context();
        engine_test::LogCapture log;
        const ed::EncoderGraph r = ed::build_encoder_graph(ctx, *l.m().texts, l.m().w, g, c.frames, transcribe::blocks::KvCast::None, true, "CPU", {});
        EXPECT_EQ(r.graph, nullptr);
        char expected[256];
        std::snprintf(expected, sizeof expected, c.message.c_str(), static_cast<void *>(ctx));
        EXPECT_EQ(log.errors(), std::vector<std::string>{expected});
    }
}

TEST(EncoderGraph, RelativePositionsRunFromTheLastFrameBackwards) {
    std::vector<float> table, inv;
    const int32_t T = 3, D = 8;
    ed::fill_relative_positions(T, D, table, inv);
    ASSERT_EQ(table.size(), static_cast<size_t>((2 * T - 1) * D));
    ASSERT_EQ(inv.size(), static_cast<size_t>(D / 2));
    for (int32_t j = 0; j < 2 * T - 1; ++j) {
        const double p = T - 1 - j;
        for (int32_t i = 0; i < D / 2; ++i) {
            const double f = std::exp(-std::log(10000.0) * 2.0 * i / D);
            EXPECT_NEAR(table[static_cast<size_t>(j * D + 2 * i)], std::sin(p * f), 1e-6) << j << " " << i;
            EXPECT_NEAR(table[static_cast<size_t>(j * D + 2 * i + 1)], std::cos(p * f), 1e-6) << j << " " << i;
        }
    }
}

TEST(EncoderLengths, PredictionMaximumAudioAndFrameDuration) {
    const struct {
        int32_t frames, factor, expected;
    } lengths[] = {{1, 8, 1}, {8, 8, 1}, {9, 8, 2}, {3000, 8, 375}, {100, 3, 33}, {5, 1, 5}, {0, 8, 0}, {10, 0, 0}};
    for (const auto & c : lengths) {
        EXPECT_EQ(ed::predict_t_enc(c.frames, c.factor), c.expected) << c.frames << " / " << c.factor;
    }
    EXPECT_EQ(ed::max_audio_ms(5000, 8, 160, 16000), 400000);
    EXPECT_EQ(ed::max_audio_ms(0, 8, 160, 16000), 0);
    EXPECT_DOUBLE_EQ(ed::frame_ms(8, 160, 16000), 80.0);
    EXPECT_EQ(ed::frame_ms(8, 0, 16000), 0.0);
    // 12 tokens per second of encoder output, at least 512.
    EXPECT_EQ(ed::output_budget(80.0, 375), 512);  // 30 s: 360
    EXPECT_EQ(ed::output_budget(80.0, 750), 720);  // 60 s
    EXPECT_EQ(ed::output_budget(0.0, 600), 600);   // no duration: T
}

}  // namespace
}  // namespace encdec_test
