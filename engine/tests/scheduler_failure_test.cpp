// A session whose backend scheduler cannot be made: each family names the
// failure in its own words, in exactly one line, and returns its status
// without a result. (testing::fail_scheduler_creation makes the scheduler fail.)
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
#include "profiles/funasr_nano.h"
#include "profiles/granite_speech.h"
#include "profiles/moonshine.h"
#include "profiles/moonshine_streaming.h"
#include "profiles/parakeet_profile.h"
#include "profiles/silero_vad.h"
#include "profiles/voxtral.h"
#include "runtime/session_compute.h"
#include "transcribe.h"

namespace {

using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::TempDir;

// One run of a recogniser, or one language identification.
transcribe_status run_asr(transcribe_model * m, const std::vector<float> & pcm) {
    engine_test::SessionPtr s = engine_test::session(m);
    // No row of the table expects INVALID_ARGUMENT, so a session that could not be made shows up
    // as a wrong status instead of passing for the scheduler's failure. The other runners use the
    // same status for their own setup failures.
    if (!s) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const transcribe_status st = transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    // Checked while the session is still alive, as it is released when this function returns. A
    // failed check does not end the run, so the status is still returned and compared.
    EXPECT_FALSE(s->has_result);
    return st;
}

// The same audio as a batch of two utterances.
transcribe_status run_batch(transcribe_model * m, const std::vector<float> & pcm) {
    engine_test::SessionPtr s = engine_test::session(m);
    if (!s) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Both utterances point into the same buffer, and the second takes only its first half: 16000
    // and 8000 samples for the default row.
    const float * ptrs[] = {pcm.data(), pcm.data()};
    const int32_t counts[] = {static_cast<int32_t>(pcm.size()), static_cast<int32_t>(pcm.size() / 2)};
    return transcribe_run_batch(s.get(), ptrs, counts, 2, nullptr);
}

// A stream fed the audio in one piece (the first feed whose audio reaches
// the encoder makes the scheduler), then finalized.
transcribe_status run_stream(transcribe_model * m, const std::vector<float> & pcm) {
    engine_test::SessionPtr s = engine_test::session(m);
    if (!s) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Beginning the stream must succeed even with the fault in place, because the failure is
    // expected from the feed.
    EXPECT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    const transcribe_status st = transcribe_stream_feed(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    // The feed's status goes back before finalize can replace it. Finalize is reached only when
    // the feed succeeded, which would leave the row without its expected error.
    if (st != TRANSCRIBE_STATUS_OK) return st;
    return transcribe_stream_finalize(s.get(), nullptr);
}

// One run with speakers asked for (a model with a diarizer decodes per speaker).
transcribe_status run_diarized(transcribe_model * m, const std::vector<float> & pcm) {
    engine_test::SessionPtr s = engine_test::session(m);
    if (!s) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_run_params p;
    // The init call comes first, so that `diarize` is the one setting that differs from the
    // initial parameters.
    transcribe_run_params_init(&p);
    p.diarize = TRANSCRIBE_TOGGLE_ON;
    return transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &p);
}

// Voice-activity scores of every whole frame.
transcribe_status run_vad(transcribe_model * m, const std::vector<float> & pcm) {
    const int32_t frame = transcribe_vad_frame_samples(m);
    // Besides refusing a model that gives no frame size, this keeps the division below from
    // dividing by zero.
    if (frame <= 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    transcribe_vad_session * s = nullptr;
    if (transcribe_vad_session_init(m, nullptr, &s) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The division rounds down, so samples after the last whole frame are not scored. With a frame
    // of 600 samples, 16000 would give 26 frames and leave 400 over. `scores` needs one entry for
    // each frame passed.
    const int64_t frames = static_cast<int64_t>(pcm.size()) / frame;
    std::vector<float> scores(static_cast<size_t>(frames));
    const transcribe_status st = transcribe_vad_score(s, pcm.data(), frames, scores.data());
    // This session is a raw pointer, so it is freed by hand on the way out, after the status has
    // been saved.
    transcribe_vad_session_free(s);
    return st;
}

// A cache-aware streaming parakeet file (attention limited to chunks).
void parakeet_streaming(modelwriter::GgufBuilder & b) {
    modelwriter::parakeet::Plan p;
    p.head = "rnnt";
    p.att_style = "chunked_limited";
    p.att_left = 4;
    p.att_right = 1;
    modelwriter::parakeet::build(b, p);
    // These keys are set after the profile has built the file from the plan. The list of context
    // choices begins with 4, 1, the same values as `att_left` and `att_right` above.
    b.str("stt.frontend.normalize", "none");
    b.i32("stt.parakeet.encoder.conv_context_left", 2).i32("stt.parakeet.encoder.conv_context_right", 0);
    b.i32s("stt.parakeet.encoder.att_context_size_choices", {4, 1, 2, 0, 6, 3});
}

// Language identification is reached through the model's operation table, not through a
// transcribe_* call as in the other runners. The null test must stay first in the condition, since
// it guards the call through `ops`. Once made, the raw session passes to a unique_ptr, which
// releases it on return.
transcribe_status run_langid(transcribe_model * m, const std::vector<float> & pcm) {
    const transcribe::LangidOps * ops = m->ops->langid_ops;
    transcribe_langid_session * raw = nullptr;
    if (!ops || ops->new_session(m, &raw) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::unique_ptr<transcribe_langid_session> s(raw);
    std::vector<float> scores;
    return ops->run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), scores);
}

// Each row writes and loads its own tiny model, then runs it with scheduler creation failing. The
// status and the complete list of error lines must match, so a family that logs twice, or in
// another's words, fails its row.
TEST(SchedulerFailure, EachFamilyLogsOneLineOfItsOwn) {
    struct Row {
        const char * family;
        // Takes a generic lambda or a plain function such as `parakeet_streaming`; either one
        // fills the empty builder it is given.
        std::function<void(modelwriter::GgufBuilder &)> write;
        std::function<transcribe_status(transcribe_model *, const std::vector<float> &)> run;
        const char * line;
        transcribe_status status;
        // Rows are filled by position, so one that stops at `status` gets 16000 samples and no
        // second line. The parakeet_stream row has to repeat 16000 in order to reach `then`.
        int32_t samples = 16000;
        const char * then = nullptr;  // what the flat interface adds (a stream ends)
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
        {"silero_vad", [](auto & b) { modelwriter::silero_vad::build(b, {}); }, run_vad,
         "silero_vad: scheduler allocation failed", TRANSCRIBE_STATUS_OUT_OF_MEMORY},
        {"moonshine", [](auto & b) { modelwriter::build_moonshine_tiny(b, {}); }, run_asr,
         "moonshine run: ggml_backend_sched_new failed", TRANSCRIBE_STATUS_BACKEND_ERROR},
        {"funasr_nano", [](auto & b) { modelwriter::build_funasr_nano_tiny(b, {}); }, run_asr,
         "funasr_nano run: ggml_backend_sched_new failed", TRANSCRIBE_STATUS_BACKEND_ERROR},
        {"parakeet", [](auto & b) { modelwriter::parakeet::build(b, {}); }, run_asr,
         "parakeet run: ggml_backend_sched_new failed", TRANSCRIBE_STATUS_BACKEND_ERROR},
        {"parakeet_batch", [](auto & b) { modelwriter::parakeet::build(b, {}); }, run_batch,
         "parakeet run_batch: ggml_backend_sched_new failed", TRANSCRIBE_STATUS_BACKEND_ERROR},
        {"parakeet_stream", parakeet_streaming, run_stream, "parakeet stream: sched_new failed",
         TRANSCRIBE_STATUS_BACKEND_ERROR, 16000,
         "transcribe_stream_feed: the stream ended after a failed chunk (backend error); begin a new stream"},
        {"parakeet_multitalker",
         [](auto & b) {
             // The diarizer in the file and the request for speakers in `run_diarized` go
             // together. The expected line says "multitalker", unlike the plain parakeet row, so
             // it also shows which path ran.
             modelwriter::parakeet::Plan p;
             p.diarizer = true;
             modelwriter::parakeet::build(b, p);
         },
         run_diarized, "parakeet multitalker: ggml_backend_sched_new failed", TRANSCRIBE_STATUS_BACKEND_ERROR},
        {"ecapa_tdnn", [](auto & b) { modelwriter::ecapa_tdnn::build(b, {}); }, run_langid,
         "ecapa_tdnn run: scheduler allocation failed", TRANSCRIBE_STATUS_OUT_OF_MEMORY},
    };
    // One folder serves the whole table, and the files are named after `family`, so each row needs
    // a name of its own.
    TempDir dir;
    for (const Row & r : rows) {
        const std::vector<float> pcm = engine_test::signal(r.samples);
        modelwriter::GgufBuilder b(5);
        r.write(b);
        const std::string path = dir.file(std::string(r.family) + ".gguf");
        // A file that cannot be written or loaded ends the whole test, while a wrong status or
        // line is reported and the next row still runs.
        ASSERT_TRUE(b.write(path)) << r.family;
        ModelPtr m = engine_test::load(path);
        ASSERT_NE(m, nullptr) << r.family;
        // The fault and the log capture start only after loading, so the load runs undisturbed and
        // its messages are not counted. The session is made inside `r.run`, with the fault already
        // set. Both objects end with the loop body, before the next row loads its file.
        engine_test::ScopedFault<bool> fault(transcribe::testing::fail_scheduler_creation, true);
        LogCapture log;
        EXPECT_EQ(r.run(m.get(), pcm), r.status) << r.family;
        // The order counts: the family's own line comes first, then the one from the flat
        // interface. Only the parakeet_stream row expects two.
        std::vector<std::string> want = {r.line};
        if (r.then) want.push_back(r.then);
        EXPECT_EQ(log.errors(), want) << r.family;
    }
}

}  // namespace
