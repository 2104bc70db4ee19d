// Medasr's encoder products through the packed int8 and float products (bf16, f32 on processors without bfloat16;
// Q8_0 matrices through the int8 one only where it takes 8-bit activations, else through ggml's own product): the
// weights listed at load are packed, their copied bytes given back (a graph
// that still read them would see zeros), and single and batched runs stay
// within the packed product's rounding of the plain path over the same file.
#include "medasr_fixture.h"
#include "packed_case.h"

namespace medasr_test {
namespace {


struct PackCase {
    const char * what;
    ggml_type matrix, pointwise;
    bool needs_bf16;
    size_t packed;  // weights packed for the two layers
    size_t f16;     // of them, F16 ones (the float product whatever Q8_0 matrices take)
    double tol;     // worst distance relative to the largest reference logit
};

const auto packed_count = engine_test::packed_count_of<ma::MedAsrModel>;

// Per layer: two feed-forward modules of two products, four attention
// products and the conv module's two pointwise kernels; before them the
// subsampler's first dense layer, and its second one when it is F16 (a
// quantised one is widened to F32 in the graph and keeps its bytes). A Q8_0
// file keeps its pointwise kernels F16; they go through the int8 product with
// the matrices where the defaults pack those, else through the float product
// while the matrices stay for ggml's Q8_0 product.
TEST(MedAsrPackedProducts, StayWithinRoundingOfThePlainPath) {
    const PackCase cases[] = {
        {"q8_0 matrices, f16 pointwise kernels", GGML_TYPE_Q8_0, GGML_TYPE_F16, false, 1 + 2 * 10, 2 * 2, 0.05},
        {"f16 weights", GGML_TYPE_F16, GGML_TYPE_F16, true, 2 + 2 * 10, 2 + 2 * 10, 0.015},
    };
    for (const PackCase & c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        mw::Plan plan;
        plan.hidden = 32;
        plan.heads = plan.kv_heads = 4;
        plan.head_dim = 8;
        plan.intermediate = 64;
        plan.mel_bins = plan.mels = 32;  // quantised rows need widths that are multiples of 32
        plan.sub_channels = 32;
        plan.matrix_type = c.matrix;
        for (uint32_t i = 0; i < plan.n_layers; ++i) {
            for (const char * k : {"conv_pointwise1", "conv_pointwise2"}) {
                plan.types["enc.blocks." + std::to_string(i) + "." + k + ".weight"] = c.pointwise;
            }
        }
        const std::string path = write_model(dir, plan);

        std::vector<float> long_in, short_in;
        std::vector<float> plain;
        Frames want;
        {
            engine_test::PlainPath products(true);
            ModelPtr model = load(path);
            ASSERT_TRUE(model);
            EXPECT_EQ(packed_count(model.get()), 0u);
            long_in = audio(samples_for_frames(model_of(model.get()).hp, 120), 1);
            short_in = audio(samples_for_frames(model_of(model.get()).hp, 70), 2);
            SessionPtr s = session(model.get());
            ASSERT_EQ(transcribe_run(s.get(), long_in.data(), int32_t(long_in.size()), nullptr), TRANSCRIBE_STATUS_OK);
            plain = session_of(s.get()).logits;
            want = reference(model_of(model.get()), session_of(s.get()).mel);
        }
        const double scale = engine_test::largest(want);
        ASSERT_EQ(plain.size(), flat(want).size());

        const auto output = [](transcribe_session * s) -> const std::vector<float> & { return session_of(s).logits; };
        engine_test::expect_packed_runs(path, engine_test::packed_by_default(c.matrix, c.packed, c.f16), packed_count,
                                        output, long_in, short_in, plain, scale, c.tol,
                                        [&](const std::vector<float> & packed) {
                                            expect_close(packed, flat(want), c.tol * scale, 0.0,
                                                         "against the scalar computation");
                                        });
    }
}

}  // namespace
}  // namespace medasr_test
