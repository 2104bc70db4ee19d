// Sensevoice's encoder products through the packed int8 and float products (bf16, f32 on processors without bfloat16;
// Q8_0 matrices through the int8 one only where it takes 8-bit activations, else through ggml's own product):
// the blocks' weights are packed at load, their copied bytes given back (a
// graph that still read them would see zeros), and single and batched runs
// stay within the packed product's rounding of the plain path over the same
// file.
#include "sensevoice_fixture.h"
#include "packed_case.h"

namespace sensevoice_test {
namespace {

using engine_test::apart;
using engine_test::load_copied;
using engine_test::PackCase;

size_t packed_count(const transcribe_model * m) {
    const sv::SenseVoiceModel & g = model_of(m);
    return g.packed ? g.packed->count() : 0;
}

// Four products per block (query/key/value, output, two feed-forward) in the
// first block, the main stack and the second stack; the CTC head keeps its
// own type.
TEST(SenseVoicePackedProducts, StayWithinRoundingOfThePlainPath) {
    const PackCase cases[] = {
        {"q8_0 matrices", GGML_TYPE_Q8_0, 0.05},
        {"f16 matrices", GGML_TYPE_F16, 0.015},
    };
    const std::vector<float> long_in = audio(16000, 3), short_in = audio(9000, 4);
    for (const PackCase & c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        mw::Plan plan;
        plan.d_model = 32;  // quantised rows need widths that are multiples of 32
        plan.d_ff = 64;
        plan.mels = 32;
        plan.d_input = plan.mels * plan.lfr_m;
        plan.matrix_type = c.matrix;
        const std::string path = write_model(dir, plan);
        const size_t n_blocks = plan.n_blocks + plan.tp_blocks;

        std::vector<float> plain;
        {
            ScopedEnv no_int8("TRANSCRIBE_NO_INT8", "1"), no_bf16("TRANSCRIBE_NO_BF16", "1");
            ModelPtr model = load(path);
            ASSERT_TRUE(model);
            EXPECT_EQ(packed_count(model.get()), 0u);
            SessionPtr s = session(model.get());
            ASSERT_EQ(transcribe_run(s.get(), long_in.data(), int32_t(long_in.size()), nullptr), TRANSCRIBE_STATUS_OK);
            plain = session_of(s.get()).log_probs;
        }
        double scale = 0;
        for (float v : plain) scale = std::max(scale, double(std::fabs(v)));

        ModelPtr model = load_copied(path);
        ASSERT_TRUE(model);
        EXPECT_EQ(packed_count(model.get()), engine_test::packed_by_default(c.matrix, 4 * n_blocks, 0));
        SessionPtr s = session(model.get());
        ASSERT_EQ(transcribe_run(s.get(), long_in.data(), int32_t(long_in.size()), nullptr), TRANSCRIBE_STATUS_OK);
        const std::vector<float> packed = session_of(s.get()).log_probs;
        ASSERT_EQ(packed.size(), plain.size());
        EXPECT_LT(apart(plain, packed.data()) / scale, c.tol);

        // A batch of two lengths (padded, masked graph): each item as its own run.
        ASSERT_EQ(transcribe_run(s.get(), short_in.data(), int32_t(short_in.size()), nullptr), TRANSCRIBE_STATUS_OK);
        const std::vector<float> short_run = session_of(s.get()).log_probs;
        const float * items[] = {long_in.data(), short_in.data()};
        const int32_t counts[] = {int32_t(long_in.size()), int32_t(short_in.size())};
        ASSERT_EQ(transcribe_run_batch(s.get(), items, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
        const std::vector<float> & both = session_of(s.get()).log_probs;
        ASSERT_EQ(both.size(), 2 * packed.size());
        EXPECT_LT(apart(packed, both.data()) / scale, 1e-3);
        EXPECT_LT(apart(short_run, both.data() + packed.size()) / scale, 1e-3);
    }
}

}  // namespace
}  // namespace sensevoice_test
