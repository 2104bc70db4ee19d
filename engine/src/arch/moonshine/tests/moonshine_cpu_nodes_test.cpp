// The CPU's own nodes of the encoder (the stem's three convolutions, the
// normalisation taken into the second, the attention of each block) against
// ggml's operations that TRANSCRIBE_NO_CPU_KERNELS keeps (the graph GPU-class
// back ends build): the same file, the same audio, the encoder's output
// within float rounding and, for float matrices, the same transcript, on one
// thread and on three.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "moonshine_fixture.h"
#include "packed_case.h"

namespace {

using namespace moonshine_test;
namespace ms = transcribe::moonshine;

struct EncoderRun {
    std::vector<float> enc;
    transcribe_status status = TRANSCRIBE_STATUS_OK;  // a random model may run to its budget
    std::string raw;
};

EncoderRun encode(const std::string & path, bool cpu_nodes, int32_t threads, const std::vector<float> & pcm) {
    engine_test::ScopedEnv plain("TRANSCRIBE_NO_CPU_KERNELS", cpu_nodes ? nullptr : "1");
    ModelPtr model = load(path, nullptr, TRANSCRIBE_BACKEND_CPU);
    EXPECT_NE(model, nullptr);
    if (!model) return {};
    const auto & m = static_cast<const ms::MoonshineModel &>(*model);
    EXPECT_EQ(m.stem[0] != nullptr, cpu_nodes) << "the stem's nodes are prepared only for them";
    SessionPtr s = session(model.get(), threads);
    EXPECT_NE(s, nullptr);
    if (!s) return {};
    const engine_test::Outcome o = engine_test::run_once(s.get(), pcm);
    return {family_session(s.get()).enc_out, o.status, o.raw};
}

TEST(MoonshineCpuNodes, EncoderFollowsGgmlsOperations) {
    struct Case {
        const char * what;
        uint32_t pad;  // heads padded in the file: the attention stays on ggml's operations, the stem does not
        ggml_type matrix;
        // F32: both paths multiply the same values in floats and differ in
        // the order of their sums (a few units of 1e-7 per value, grown
        // through the blocks). Q8_0: the activations are rounded too (to
        // bfloat16 for the packed products, to blocks of bytes for ggml's),
        // and a value the two sum orders put on either side of a rounding
        // step moves by that step. A wrong tap, frame, channel or head moves
        // values by a tenth of their scale.
        double tol;
    };
    const Case cases[] = {
        {"f32 matrices", 0, GGML_TYPE_F32, 1e-4},
        {"f32 matrices, padded heads", 24, GGML_TYPE_F32, 1e-4},
        {"q8_0 matrices", 0, GGML_TYPE_Q8_0, 2e-2},
    };
    const std::vector<float> pcm = signal(16000, 410.0f);
    for (const Case & c : cases)
    for (int32_t threads : {1, 3}) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(threads) + " thread(s)");
        TempDir dir;
        modelwriter::MoonshineTiny spec;
        spec.pad_head_to = c.pad;
        spec.matrix_type = c.matrix;
        const std::string path = write_tiny(dir, "m.gguf", spec, {}, 11);
        const EncoderRun plain = encode(path, false, threads, pcm);
        const EncoderRun nodes = encode(path, true, threads, pcm);
        ASSERT_FALSE(plain.enc.empty());
        EXPECT_LT(engine_test::apart_rel(plain.enc, nodes.enc), c.tol);
        // The same decoder over encoder outputs a few units of 1e-7 apart
        // picks the same tokens; rounded activations (Q8_0) may part a near
        // tie of this random model's logits.
        if (c.matrix == GGML_TYPE_F32) {
            EXPECT_EQ(nodes.status, plain.status);
            EXPECT_EQ(nodes.raw, plain.raw);
        }
    }
}

}  // namespace
