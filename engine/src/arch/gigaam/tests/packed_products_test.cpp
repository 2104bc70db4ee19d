// Gigaam's encoder products through the packed int8 and float products (bf16, f32 on processors without bfloat16;
// Q8_0 matrices through the int8 one only where it takes 8-bit activations, else through ggml's own product): the
// weights listed at load are packed, their copied bytes given back (a graph
// that still read them would see zeros), and single and batched runs stay
// within the packed product's rounding of the plain path over the same file.
#include <gtest/gtest.h>

#include "gigaam_fixture.h"
#include "packed_case.h"

namespace gigaam_test {
namespace {

using engine_test::apart;
using engine_test::load_copied;
using engine_test::ScopedEnv;

struct PackCase {
    const char * what;
    ggml_type matrix, conv;
    bool needs_bf16;
    double tol;  // worst distance relative to the largest reference value
    // A batch item against its own run: the padded graph's F32 sums differ
    // from the single graph's in the last bits, which can leave one
    // activation on the other side of a rounding step of the product's
    // input (int8: 2/255 of the largest value; ggml's Q8_0 product: 1/127 of
    // a block's; bfloat16: 2^-8); the attention
    // then spreads that step over the frames.
    double batch_tol;
};

const auto packed_count = engine_test::packed_count_of<gg::GigaamModel>;

// Per layer: two feed-forward modules of two products, four attention
// products and the conv module's two pointwise kernels. A Q8_0 file keeps its
// pointwise kernels F16 (they go through the int8 product with the matrices
// where the defaults pack those, else the float product, the matrices then
// staying for ggml's Q8_0 product); an F16 file sends everything through the
// float product.
TEST(GigaamPackedProducts, StayWithinRoundingOfThePlainPath) {
    const PackCase cases[] = {
        {"q8_0 matrices, f16 pointwise kernels", GGML_TYPE_Q8_0, GGML_TYPE_F16, false, 0.05, 8e-3},
        {"f16 weights", GGML_TYPE_F16, GGML_TYPE_F16, true, 0.015, 4e-3},
    };
    TempDir dir;
    const std::vector<float> x = audio(16000 * 2 + 480, 3), y = audio(16000, 4);
    for (const PackCase & c : cases) {
        SCOPED_TRACE(c.what);
        mw::Plan plan;
        plan.n_layers = 2;
        plan.d_model = 32;
        plan.heads = 4;
        plan.d_ff = 64;
        plan.matrix_type = c.matrix;
        plan.conv_type = c.conv;
        plan.head = "ctc";  // quantised rows need widths that are multiples of 32
        const std::string path = write_model(dir, plan, std::string("p") + c.what + ".gguf");

        // The plain path, and the scalar computation of the stored weights.
        std::vector<float> plain, mel;
        Mat want;
        int32_t width = 0;
        {
            engine_test::PlainPath products(true);
            ModelPtr model = load(path);
            ASSERT_TRUE(model);
            EXPECT_EQ(packed_count(model.get()), 0u);
            SessionPtr s = session(model.get());
            ASSERT_EQ(transcribe_run(s.get(), x.data(), int32_t(x.size()), nullptr), TRANSCRIBE_STATUS_OK);
            const gg::GigaamSession & gs = session_of(s.get());
            plain = gs.enc_out;
            mel = gs.mel;
            width = model_of(model.get()).hp.d_model;
            want = reference_encoder(model_of(model.get()), mel.data(), int32_t(mel.size() / size_t(plan.mels)));
        }
        const double scale = engine_test::largest(want);
        ASSERT_EQ(plain.size(), want.size() * size_t(width));

        ModelPtr model = load_copied(path);
        ASSERT_TRUE(model);
        EXPECT_EQ(packed_count(model.get()), engine_test::packed_by_default(c.matrix, 10u * plan.n_layers,
                                                                            2u * plan.n_layers));
        SessionPtr s = session(model.get());
        ASSERT_EQ(transcribe_run(s.get(), x.data(), int32_t(x.size()), nullptr), TRANSCRIBE_STATUS_OK);
        const std::vector<float> packed = session_of(s.get()).enc_out;
        ASSERT_EQ(packed.size(), plain.size());
        expect_close(packed.data(), want, c.tol * scale, 0.0, "against the scalar computation");
        EXPECT_LT(apart(plain, packed.data()) / scale, c.tol);

        // A batch of two lengths (padded, masked graph): each item as its own run.
        SessionPtr one = session(model.get());
        ASSERT_EQ(transcribe_run(one.get(), y.data(), int32_t(y.size()), nullptr), TRANSCRIBE_STATUS_OK);
        const std::vector<float> short_run = session_of(one.get()).enc_out;
        const float * items[] = {x.data(), y.data()};
        const int32_t counts[] = {int32_t(x.size()), int32_t(y.size())};
        SessionPtr b = session(model.get());
        ASSERT_EQ(transcribe_run_batch(b.get(), items, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
        const std::vector<float> & both = session_of(b.get()).enc_out;
        const size_t rows = both.size() / 2;
        ASSERT_EQ(rows, packed.size());
        EXPECT_LT(apart(packed, both.data()) / scale, c.batch_tol);
        EXPECT_LT(apart(short_run, both.data() + rows) / scale, c.batch_tol);
    }
}

}  // namespace
}  // namespace gigaam_test
