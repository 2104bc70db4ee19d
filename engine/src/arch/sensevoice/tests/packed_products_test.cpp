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

const auto packed_count = engine_test::packed_count_of<sv::SenseVoiceModel>;

// Four products per block (query/key/value, output, two feed-forward) in the
// first block, the main stack and the second stack; the CTC head keeps its
// own type.
TEST(SenseVoicePackedProducts, StayWithinRoundingOfThePlainPath) {
    const std::vector<float> long_in = audio(16000, 3), short_in = audio(9000, 4);
    const auto output = [](transcribe_session * s) -> const std::vector<float> & { return session_of(s).log_probs; };
    engine_test::expect_packed_runs_for_each(
        [](const TempDir & dir, ggml_type matrix, engine_test::PackedWeights & packs) {
            mw::Plan plan;
            plan.d_model = 32;  // quantised rows need widths that are multiples of 32
            plan.d_ff = 64;
            plan.mels = 32;
            plan.d_input = plan.mels * plan.lfr_m;
            plan.matrix_type = matrix;
            packs = {4 * size_t(plan.n_blocks + plan.tp_blocks), 0};
            return write_model(dir, plan);
        },
        packed_count, output, long_in, short_in);
}

}  // namespace
}  // namespace sensevoice_test
