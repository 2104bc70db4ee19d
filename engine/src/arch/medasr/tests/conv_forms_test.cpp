// Medasr's encoder under every convolution form the switches force, against
// its default form (conv_forms.h): the CTC logits of one run.
#include <gtest/gtest.h>

#include "conv_forms.h"
#include "medasr_fixture.h"

namespace medasr_test {
namespace {

// Stores the pointwise and depthwise convolution weights of each encoder block in the kernel type
// of the current case, writes that model to a temporary directory, and passes the shared
// comparison a callback that loads it, runs it and returns the session's logits. The case supplies
// its own tolerance.
TEST(MedAsrConvForms, EveryForcedFormGivesTheDefaultLogits) {
    for (const engine_test::ConvKernelCase & c : engine_test::conv_kernel_cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        mw::Plan plan;
        for (uint32_t i = 0; i < plan.n_layers; ++i) {
            for (const char * k : {"conv_pointwise1", "conv_pointwise2", "conv_depthwise"}) {
                plan.types["enc.blocks." + std::to_string(i) + "." + k + ".weight"] = c.kernel;
            }
        }
        const std::string path = write_model(dir, plan);
        std::vector<float> pcm;
        engine_test::expect_conv_forms_match_default(
            [&](std::vector<float> & out) {
                ModelPtr model = load_copied(path);
                ASSERT_TRUE(model);
                // Built on the first call, because the sample count for 120 mel frames depends on
                // the loaded model's hop and window. Later calls reuse it, so the forms are
                // compared on identical input.
                if (pcm.empty()) pcm = audio(samples_for_frames(model_of(model.get()).hp, 120), 1);
                SessionPtr s = session(model.get());
                ASSERT_EQ(transcribe_run(s.get(), pcm.data(), int32_t(pcm.size()), nullptr), TRANSCRIBE_STATUS_OK);
                out = session_of(s.get()).logits;
            },
            c.tol);
    }
}

}  // namespace
}  // namespace medasr_test
