// Tensor dumps of gigaam runs. The dump folder is read once per process, so
// each run happens in a fresh child process writing into its own folder; the
// parent then reads the files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "dump_files.h"
#include "gigaam_fixture.h"

namespace gigaam_test {
namespace {

using engine_test::dumped;
using engine_test::read_dump;

// Runs `samples` samples of test audio through a model of `plan` in a child
// process with dumps into `out`; the child stores the encoder output beside
// them as "test.enc_out". The child is a fresh run of this test (so that the
// dump folder is read anew): it finds the parent's folder in the environment
// and removes the scratch folders of its own copy of the test.
void run_with_dumps(const TempDir & models, const mw::Plan & plan, size_t samples, const TempDir & out) {
    engine_test::run_with_dump_folder("GIGAAM_TEST_DUMP_CHILD", models, out, [&](const std::string & dir) {
        ModelPtr model = load(write_model(models, plan, "dump.gguf"));
        SessionPtr s = model ? session(model.get()) : nullptr;
        const std::vector<float> x = audio(samples, 2);
        if (!s || transcribe_run(s.get(), x.data(), int32_t(x.size()), nullptr) != TRANSCRIBE_STATUS_OK) return 2;
        const std::vector<float> & enc = session_of(s.get()).enc_out;
        std::ofstream(dir + "/test.enc_out.f32", std::ios::binary)
            .write(reinterpret_cast<const char *>(enc.data()), std::streamsize(enc.size() * sizeof(float)));
        return 0;
    });
}

class GigaamDumpDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    TempDir models;
};

TEST_F(GigaamDumpDeathTest, SinglePassWritesEveryStage) {
    TempDir out;
    mw::Plan plan;
    plan.n_layers = 4;
    run_with_dumps(models, plan, 16000, out);
    const std::set<std::string> want = {"frontend.mel.out",       "enc.mel.in",  "enc.subsample.out",
                                        "enc.block.0.after_attn", "enc.block.0.after_conv",
                                        "enc.block.0.out",        "enc.block.1.out", "enc.block.3.out",
                                        "enc.out",                "rnnt.encoded", "dec.enc_out",
                                        "test.enc_out"};
    EXPECT_EQ(dumped(out), want);
    const std::vector<float> enc = read_dump(out, "test.enc_out");
    EXPECT_EQ(read_dump(out, "rnnt.encoded"), enc);
    EXPECT_EQ(read_dump(out, "enc.block.3.out"), enc);
    EXPECT_EQ(read_dump(out, "dec.enc_out"), enc);
    // "enc.out" is the same values transposed: [D, T] with time fastest.
    const std::vector<float> t = read_dump(out, "enc.out");
    ASSERT_EQ(t.size(), enc.size());
    const size_t D = 16, T = enc.size() / D;
    EXPECT_EQ(t[1], enc[D]);
    EXPECT_EQ(t[T], enc[1]);
}

TEST_F(GigaamDumpDeathTest, WindowedRunWritesNoEncoderStages) {
    TempDir out;
    run_with_dumps(models, mw::Plan{}, size_t(2500) * 160 + 320, out);
    EXPECT_EQ(dumped(out), (std::set<std::string>{"frontend.mel.out", "dec.enc_out", "test.enc_out"}));
}

TEST_F(GigaamDumpDeathTest, CtcLogProbabilities) {
    TempDir out;
    mw::Plan plan;
    plan.head = "ctc";
    run_with_dumps(models, plan, 16000, out);
    const std::vector<float> raw = read_dump(out, "ctc.logits.raw"), lp = read_dump(out, "ctc.log_probs");
    ASSERT_EQ(raw.size(), lp.size());
    ASSERT_EQ(raw.size() % 10, 0u);
    for (size_t r = 0; r < raw.size(); r += 10) {
        double z = 0;
        for (size_t v = 0; v < 10; ++v) {
            z += std::exp(double(lp[r + v]));
            EXPECT_NEAR(lp[r + v] - lp[r], raw[r + v] - raw[r], 1e-5);
        }
        EXPECT_NEAR(z, 1.0, 1e-5);
    }
}

}  // namespace
}  // namespace gigaam_test
