// The canary run on tiny models: stop rules driven by a forcing head bias,
// language and pair refusals, the transcript prefix in the results, special
// tokens, and agreement of the decoding paths.
#include "canary_fixture.h"

namespace canary_test {
namespace {

TEST(CanaryRun, HeadBiasForcingDrivesEveryStopRule) {
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += " hello";
    const struct {
        const char * what;
        int32_t forced;
        int32_t n_ctx;
        transcribe_status status;
        std::string full;
        std::string warning;
    } cases[] = {
        {"end first: empty result", mw::kEnd, 0, TRANSCRIBE_STATUS_OK, "", ""},
        {"repetition", mw::kEnHello, 0, TRANSCRIBE_STATUS_OUTPUT_REPETITION, "hello",
         "canary run: output began repeating a 1-token block; decode stopped with the repeats dropped (1 tokens "
         "kept). The transcript may be incomplete."},
        {"context budget", mw::kEnHello, 19, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, ten.substr(1),
         "canary run: output truncated at 10 tokens — decode reached the generation budget / decoder context (19) "
         "before end-of-stream; the transcript may be incomplete."},
    };
    TempDir dir;
    const std::vector<float> pcm = signal(16000);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        ModelPtr m = load(write_model(dir, "m.gguf", forcing(c.forced)), nullptr, TRANSCRIBE_BACKEND_CPU);
        ASSERT_NE(m, nullptr);
        SessionPtr s = session(m.get(), 1, 0, c.n_ctx);
        ASSERT_NE(s, nullptr);
        LogCapture log;
        const Outcome o = run_once(s.get(), pcm);
        EXPECT_EQ(o.status, c.status) << log.all();
        EXPECT_EQ(o.full, c.full);
        EXPECT_EQ(o.segments, c.full.empty() ? 0 : 1);
        if (!c.warning.empty()) {
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN, c.warning)) << log.all();
        }
    }
}

}  // namespace
}  // namespace canary_test
