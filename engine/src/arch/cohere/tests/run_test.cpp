// The cohere run on tiny models: the stop rules driven by a forcing head
// bias, the prompt and its language, cache reuse, abort, input checks and
// agreement of the two decoding paths.
#include "cohere_fixture.h"

namespace cohere_test {
namespace {

TEST(CohereRun, HeadBiasForcingDrivesEveryStopRule) {
    const std::string hello = "hello";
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
        {"repetition", mw::kHello, 0, TRANSCRIBE_STATUS_OUTPUT_REPETITION, hello,
         "cohere run: output began repeating a 1-token block; decode stopped with the repeats dropped (1 tokens "
         "kept). The transcript may be incomplete."},
        {"context budget", mw::kHello, 20, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, ten.substr(1),
         "cohere run: output truncated at 10 tokens — decode reached the context/budget before end-of-stream; "
         "transcript may be incomplete."},
        {"budget stop trims a repeating tail", mw::kHello, 50, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, hello,
         "cohere run: dropped 39 tokens of a repeating 1-token block at the budget stop"},
        {"one position after the prompt", mw::kHello, 11, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, hello,
         "cohere run: output truncated at 1 tokens — decode reached the context/budget before end-of-stream; "
         "transcript may be incomplete."},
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
}  // namespace cohere_test
