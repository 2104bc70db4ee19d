// Granite5_ctc's encoder products through the packed int8 and float products (bf16, f32 on processors without bfloat16;
// Q8_0 matrices through the int8 one only where it takes 8-bit activations, else through ggml's own product):
// the input projection and the blocks' weights are packed at load, their
// copied bytes given back (a graph that still read them would see zeros),
// and single and batched runs stay within the packed product's rounding of
// the plain path over the same file.
#include "granite5_ctc_fixture.h"
#include "packed_case.h"

namespace granite_test {
namespace {

const auto packed_count = engine_test::packed_count_of<gc::Granite5CtcModel>;

// The input projection, then nine products per layer (two feed-forward
// modules of two, query, key/value, output and the two pointwise kernels).
// The relative position tables are read by row and the CTC head and its
// bypass keep their own types.
TEST(Granite5CtcPackedProducts, StayWithinRoundingOfThePlainPath) {
    const std::vector<float> long_in = audio(16000, 3), short_in = audio(11000, 4);
    const auto output = [](transcribe_session * s) -> const std::vector<float> & { return session_of(s).logits; };
    engine_test::expect_packed_runs_for_each(
        [](const TempDir & dir, ggml_type matrix, engine_test::PackedWeights & packs) {
            mw::Plan plan;
            plan.hidden = 32;  // quantised rows need widths that are multiples of 32
            plan.heads = 4;
            plan.intermediate = 64;
            plan.matrix_type = matrix;
            // Narrower than a quantisation block: kept F32.
            plan.types["enc.ctc_bypass.weight"] = GGML_TYPE_F32;
            for (uint32_t i = 0; i < plan.n_layers; ++i) {
                plan.types["enc.blocks." + std::to_string(i) + ".attn.rel_pos_emb.weight"] = GGML_TYPE_F32;
            }
            // The pointwise kernels are of the matrices' type: a Q8_0 file whose
            // matrices stay for ggml's product packs nothing.
            packs = {1 + 9 * size_t(plan.n_layers), 0};
            return write_model(dir, plan);
        },
        packed_count, output, long_in, short_in);
}

}  // namespace
}  // namespace granite_test
