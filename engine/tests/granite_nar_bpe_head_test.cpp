// The non-autoregressive granite model hands its encoder's BPE hypothesis to
// the decoder as token ids: every class of the BPE head but its blank names
// one decoder token (a blank 0 moves the others down by one). A damaged file
// whose head has classes past the decoder's vocabulary loads (its encoder
// alone is sound), but a run whose hypothesis names such a class ends with
// an error; it used to stop the whole process inside the decoder's embedding
// lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch_fixture.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/granite_nar_profile.h"
#include "transcribe.h"

namespace {

using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::TempDir;

struct HeadCase {
    const char * what;
    uint32_t classes;   // of the BPE head
    uint32_t favoured;  // the class its bias makes every window's choice
    transcribe_status status;
    std::string error;  // the error line of the run, or none
};

TEST(GraniteNarBpeHead, AClassPastTheVocabularyEndsTheRunWithAnError) {
    const uint32_t vocab = modelwriter::granite_nar::Plan{}.vocab;  // 20 tokens; blank 0
    const std::vector<HeadCase> cases = {
        {"the last class names the last token", vocab + 1, vocab, TRANSCRIBE_STATUS_OK, ""},
        {"the last of 32 classes is past the 20 tokens", 32, 31, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR,
         "granite_nar run: the BPE head named token 30, past the decoder's 20-token vocabulary"},
    };
    TempDir dir;
    int k = 0;
    for (const HeadCase & c : cases) {
        SCOPED_TRACE(c.what);
        modelwriter::granite_nar::Plan plan;
        plan.bpe_output_dim = c.classes;
        plan.bpe_blank_id = 0;
        std::vector<float> bias(c.classes, 0.0f);
        bias[c.favoured] = 100.0f;
        plan.values["enc.ctc_bpe.bias"] = bias;
        modelwriter::GgufBuilder b(3);
        modelwriter::granite_nar::build(b, plan);
        const std::string path = dir.file(std::to_string(k++) + ".gguf");
        ASSERT_TRUE(b.write(path));
        ModelPtr m = engine_test::load(path, nullptr, TRANSCRIBE_BACKEND_CPU);
        ASSERT_NE(m, nullptr);
        engine_test::SessionPtr s = engine_test::session(m.get());
        ASSERT_NE(s, nullptr);
        LogCapture log;
        EXPECT_EQ(engine_test::run_once(s.get(), engine_test::signal(16000)).status, c.status) << log.all();
        if (c.error.empty()) {
            EXPECT_TRUE(log.errors().empty()) << log.all();
        } else {
            EXPECT_EQ(log.errors(), std::vector<std::string>{c.error}) << log.all();
        }
    }
}

}  // namespace
