// A session whose backend scheduler cannot be made: each family names the
// failure in its own words, in exactly one line, and returns its status
// without a result. (TRANSCRIBE_TEST_SCHED_FAULT makes the scheduler fail.)
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "arch_fixture.h"
#include "core/model.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/ecapa_tdnn.h"
#include "profiles/gigaam_profile.h"
#include "profiles/granite5_ctc_profile.h"
#include "profiles/granite_nar_profile.h"
#include "profiles/granite_speech.h"
#include "profiles/moonshine_streaming.h"
#include "profiles/voxtral.h"
#include "transcribe.h"

namespace {

using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::ScopedEnv;
using engine_test::TempDir;

// One run of a recogniser, or one language identification.
transcribe_status run_asr(transcribe_model * m, const std::vector<float> & pcm) {
    engine_test::SessionPtr s = engine_test::session(m);
    if (!s) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const transcribe_status st = transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    EXPECT_FALSE(s->has_result);
    return st;
}

transcribe_status run_langid(transcribe_model * m, const std::vector<float> & pcm) {
    const transcribe::LangidOps * ops = m->ops->langid_ops;
    transcribe_langid_session * raw = nullptr;
    if (!ops || ops->new_session(m, &raw) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::unique_ptr<transcribe_langid_session> s(raw);
    std::vector<float> scores;
    return ops->run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), scores);
}

TEST(SchedulerFailure, EachFamilyLogsOneLineOfItsOwn) {
    struct Row {
        const char * family;
        std::function<void(modelwriter::GgufBuilder &)> write;
        std::function<transcribe_status(transcribe_model *, const std::vector<float> &)> run;
        const char * line;
        transcribe_status status;
        int32_t samples = 16000;
    } rows[] = {
        {"gigaam", [](auto & b) { modelwriter::gigaam::build(b, {}); }, run_asr,
         "gigaam: ggml_backend_sched_new failed", TRANSCRIBE_STATUS_BACKEND_ERROR},
        {"granite5_ctc", [](auto & b) { modelwriter::granite5_ctc::build(b, {}); }, run_asr,
         "granite5_ctc: ggml_backend_sched_new failed", TRANSCRIBE_STATUS_BACKEND_ERROR},
        {"moonshine_streaming", [](auto & b) { modelwriter::build_moonshine_streaming_tiny(b, {}); }, run_asr,
         "moonshine_streaming: ggml_backend_sched_new failed", TRANSCRIBE_STATUS_BACKEND_ERROR, 1600},
        {"granite_nar", [](auto & b) { modelwriter::granite_nar::build(b, {}); }, run_asr,
         "granite_nar run: sched_new failed", TRANSCRIBE_STATUS_BACKEND_ERROR},
        {"granite_speech", [](auto & b) { modelwriter::granite_speech::build(b, {}); }, run_asr,
         "granite run: ggml_backend_sched_new failed", TRANSCRIBE_STATUS_BACKEND_ERROR},
        {"voxtral", [](auto & b) { modelwriter::build_voxtral_tiny(b, {}); }, run_asr,
         "voxtral run: ggml_backend_sched_new failed", TRANSCRIBE_STATUS_BACKEND_ERROR},
        {"ecapa_tdnn", [](auto & b) { modelwriter::ecapa_tdnn::build(b, {}); }, run_langid,
         "ecapa_tdnn run: scheduler allocation failed", TRANSCRIBE_STATUS_OUT_OF_MEMORY},
    };
    TempDir dir;
    for (const Row & r : rows) {
        const std::vector<float> pcm = engine_test::signal(r.samples);
        modelwriter::GgufBuilder b(5);
        r.write(b);
        const std::string path = dir.file(std::string(r.family) + ".gguf");
        ASSERT_TRUE(b.write(path)) << r.family;
        ModelPtr m = engine_test::load(path);
        ASSERT_NE(m, nullptr) << r.family;
        ScopedEnv fault("TRANSCRIBE_TEST_SCHED_FAULT", "1");
        LogCapture log;
        EXPECT_EQ(r.run(m.get(), pcm), r.status) << r.family;
        EXPECT_EQ(log.errors(), std::vector<std::string>{r.line}) << r.family;
    }
}

}  // namespace
