// Gigaam's encoder under every convolution form the switches force, against
// its default form (conv_forms.h).
#include <gtest/gtest.h>

#include "conv_forms.h"
#include "gigaam_fixture.h"

namespace gigaam_test {
namespace {

// Each kernel case writes its own model file, and its output must match the default form within
// that case's tolerance.
TEST(GigaamConvForms, EveryForcedFormGivesTheDefaultEncoderOutput) {
    const std::vector<float> x = audio(16000 * 2 + 480, 3);
    for (const engine_test::ConvKernelCase & c : engine_test::conv_kernel_cases()) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        mw::Plan plan;
        plan.conv_type = c.kernel;
        const std::string path = write_model(dir, plan);
        engine_test::expect_conv_forms_match_default(
            [&](std::vector<float> & out) {
                // Loading inside the callback gives each call a new model and session. ASSERT
                // macros need a void function, so the output leaves through `out`.
                ModelPtr model = engine_test::load_copied(path);
                ASSERT_TRUE(model);
                SessionPtr s = session(model.get());
                ASSERT_EQ(transcribe_run(s.get(), x.data(), int32_t(x.size()), nullptr), TRANSCRIBE_STATUS_OK);
                out = session_of(s.get()).enc_out;
            },
            c.tol);
    }
}

}  // namespace
}  // namespace gigaam_test
