// A model file whose front-end settings the log-mel front end cannot run
// (a window of no samples or longer than the FFT, an FFT size out of range,
// no hop, no sample rate, an empty mel band, a pre-emphasis that is not a
// number) is refused at load with the front end's own reason, the way every
// family that builds that front end does, rather than loading and then
// failing every run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "arch_fixture.h"
#include "engine_test_support.h"
#include "model_files.h"
#include "modelwriter.h"
#include "transcribe.h"

namespace {

using engine_test::LogCapture;
using engine_test::ModelPtr;
using engine_test::TempDir;

// Loads `path` and expects it refused with the front end's reason, or
// reports what a user of the file meets when it loads.
void expect_refused(const std::string & path, const char * family, const char * problem) {
    // A fatal assertion here returns from this helper only, so the loop in the calling test still
    // goes on to its next row.
    ASSERT_FALSE(path.empty());
    // The capture has to exist before the load, since the refusal is logged while the file is
    // being loaded.
    LogCapture log;
    // Starting from OK means that a load giving no model and no status still fails the comparison
    // at the end.
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    const ModelPtr m = engine_test::load(path, &st, TRANSCRIBE_BACKEND_CPU);
    if (m) {
        // What a user of such a file meets: every run fails.
        const engine_test::SessionPtr s = engine_test::session(m.get());
        const std::vector<float> pcm = engine_test::signal(16000);
        // Without a session there is nothing to run, so the load's own status is reported in its
        // place.
        const transcribe_status run = s ? transcribe_run(s.get(), pcm.data(), 16000, nullptr) : st;
        // ADD_FAILURE does not leave the function. The return after it skips the status and log
        // checks, which hold only for a refused file.
        ADD_FAILURE() << "the file loaded; a run then gives status " << run;
        return;
    }
    EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // The whole line is compared, family name included, for example "canary: frontend config
    // unusable: hop_length must be at least 1". Rewording a reason in the front end therefore
    // means changing the rows below too.
    const std::string line = std::string(family) + ": frontend config unusable: " + problem;
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, line)) << line << "\n" << log.all();
}

TEST(FrontEndConfig, AFrontEndThatCannotRunIsRefusedAtLoad) {
    // The profile, the family's name in its messages, what the edit does,
    // the edit over the profile's keys and the front end's reason.
    struct Row {
        const char * profile;
        const char * family;
        const char * what;
        // A plain function pointer: the lambdas in the rows must capture nothing, or they would
        // not convert to it.
        void (*edit)(modelwriter::GgufBuilder &);
        const char * problem;
    } rows[] = {
        {"canary", "canary", "window longer than the FFT",
         [](modelwriter::GgufBuilder & b) { b.u32("stt.frontend.win_length", 1024); },
         "win_length must be between 1 and n_fft"},
        {"canary", "canary", "FFT shorter than the window",
         [](modelwriter::GgufBuilder & b) { b.u32("stt.frontend.n_fft", 256); },
         "win_length must be between 1 and n_fft"},
        {"canary", "canary", "FFT of one point",
         [](modelwriter::GgufBuilder & b) { b.u32("stt.frontend.n_fft", 1); },
         "win_length must be between 1 and n_fft"},
        {"canary", "canary", "FFT above the largest size",
         [](modelwriter::GgufBuilder & b) {
             // Both keys are raised together, so the window still fits the FFT (131072 <= 131072)
             // and the size limit of 65536 is the only rule broken.
             b.u32("stt.frontend.n_fft", 131072).u32("stt.frontend.win_length", 131072);
         },
         "n_fft must be between 1 and 65536"},
        {"canary", "canary", "no window and no hop",
         [](modelwriter::GgufBuilder & b) {
             // Two settings are bad at once. The expected reason is the window's, so this row also
             // fixes the order of the checks: window before hop.
             b.u32("stt.frontend.win_length", 0).u32("stt.frontend.hop_length", 0);
         },
         "win_length must be between 1 and n_fft"},
        {"canary", "canary", "no hop",
         [](modelwriter::GgufBuilder & b) { b.u32("stt.frontend.hop_length", 0); }, "hop_length must be at least 1"},
        {"canary", "canary", "no sample rate",
         [](modelwriter::GgufBuilder & b) { b.u32("stt.frontend.sample_rate", 0); },
         "sample_rate must be at least 1"},
        {"canary", "canary", "empty mel band",
         [](modelwriter::GgufBuilder & b) { b.f32("stt.frontend.f_max", 0.0f); },
         "f_min and f_max must be finite with f_min < f_max"},
        {"canary", "canary", "pre-emphasis not a number",
         [](modelwriter::GgufBuilder & b) { b.f32("stt.frontend.pre_emphasis", std::nanf("")); },
         "pre_emphasis is not finite"},
        {"voxtral", "voxtral", "window longer than the FFT",
         [](modelwriter::GgufBuilder & b) { b.u32("stt.frontend.win_length", 1024); },
         "win_length must be between 1 and n_fft"},
        {"voxtral", "voxtral", "FFT shorter than the window",
         [](modelwriter::GgufBuilder & b) { b.u32("stt.frontend.n_fft", 256); },
         "win_length must be between 1 and n_fft"},
        {"voxtral", "voxtral", "FFT above the largest size",
         [](modelwriter::GgufBuilder & b) {
             // 70000 is only a little above the limit of 65536 and is not a power of two, so the
             // limit is tried with another kind of size than 131072. The window follows the FFT
             // size so that its own rule holds.
             b.u32("stt.frontend.n_fft", 70000).u32("stt.frontend.win_length", 70000);
         },
         "n_fft must be between 1 and 65536"},
        {"voxtral", "voxtral", "no sample rate",
         [](modelwriter::GgufBuilder & b) { b.u32("stt.frontend.sample_rate", 0); },
         "sample_rate must be at least 1"},
        {"voxtral", "voxtral", "empty mel band",
         [](modelwriter::GgufBuilder & b) { b.f32("stt.frontend.f_max", 0.0f); },
         "f_min and f_max must be finite with f_min < f_max"},
        {"voxtral", "voxtral", "pre-emphasis not a number",
         [](modelwriter::GgufBuilder & b) { b.f32("stt.frontend.pre_emphasis", std::nanf("")); },
         "pre_emphasis is not finite"},
        {"voxtral_realtime", "voxtral_realtime", "window longer than the FFT",
         [](modelwriter::GgufBuilder & b) { b.u32("stt.frontend.win_length", 1024); },
         "win_length must be between 1 and n_fft"},
        {"voxtral_realtime", "voxtral_realtime", "FFT above the largest size",
         [](modelwriter::GgufBuilder & b) {
             // The window is raised along with the FFT size, which leaves the size limit as the
             // only rule broken.
             b.u32("stt.frontend.n_fft", 131072).u32("stt.frontend.win_length", 131072);
         },
         "n_fft must be between 1 and 65536"},
        {"voxtral_realtime", "voxtral_realtime", "pre-emphasis not a number",
         [](modelwriter::GgufBuilder & b) { b.f32("stt.frontend.pre_emphasis", std::nanf("")); },
         "pre_emphasis is not finite"},
        {"cohere", "cohere", "FFT above the largest size",
         [](modelwriter::GgufBuilder & b) {
             b.u32("stt.frontend.n_fft", 131072).u32("stt.frontend.win_length", 131072);
         },
         "n_fft must be between 1 and 65536"},
        {"cohere", "cohere", "pre-emphasis not a number",
         [](modelwriter::GgufBuilder & b) { b.f32("stt.frontend.pre_emphasis", std::nanf("")); },
         "pre_emphasis is not finite"},
        {"cohere", "cohere", "mel band without an upper edge",
         [](modelwriter::GgufBuilder & b) { b.f32("stt.frontend.f_max", INFINITY); },
         "f_min and f_max must be finite with f_min < f_max"},
        {"cohere", "cohere", "stored window holding a value that is not a number",
         [](modelwriter::GgufBuilder & b) {
             std::vector<float> w(400, 1.0f);
             // One bad value among 400 good ones: a check that looked only at the first value, or
             // at the length, would let this window through.
             w[7] = std::nanf("");
             b.tensor("frontend.window", GGML_TYPE_F32, {400}, w);
         },
         "stored window holds a non-finite value"},
        {"cohere", "cohere", "stored mel filterbank holding a value that is not a number",
         [](modelwriter::GgufBuilder & b) {
             // The table is flat, 128 rows of 257 bins, or 32896 values, all finite before the
             // next line.
             std::vector<float> fb(128 * 257, 0.0f);
             // With rows of 257 bins, element 300 lies in the second row at bin 43 (300 - 257), so
             // checking the first row alone would miss it.
             fb[300] = std::nanf("");
             b.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {128 * 257}, fb);
         },
         "stored mel_filterbank holds a non-finite value"},
    };
    TempDir dir;
    // Numbers the files, so that each row writes its own one (0.gguf, 1.gguf, ...) in the shared
    // directory and none replaces another.
    int n = 0;
    for (const Row & r : rows) {
        // The trace names the row in failures raised inside expect_refused, whose own line numbers
        // are the same for all rows.
        SCOPED_TRACE(std::string(r.profile) + ": " + r.what);
        // The profile's own settings come from the build callback, while the row's edit is passed
        // separately as the last argument. Each row thus starts from an unedited profile and
        // differs from it by its edit alone.
        const std::string path = engine_test::write_gguf(
            dir, std::to_string(n++) + ".gguf", 1,
            [&](modelwriter::GgufBuilder & b) { modelwriter::find_profile(r.profile)->build(b, {}); }, r.edit);
        expect_refused(path, r.family, r.problem);
    }
}

// The families whose files carry the front end's tables refuse a table
// holding a value that is not a number, which no run could use.
TEST(FrontEndConfig, AStoredTableThatIsNotANumberIsRefusedAtLoad) {
    struct Row {
        const char * profile;
        const char * family;
        // The name of the tensor to spoil. It has to match the name the profile gives its tensor
        // exactly: with no match nothing is edited, the file loads and the row fails.
        const char * table;
        const char * problem;
    } rows[] = {
        {"whisper", "whisper", "frontend.window", "stored window holds a non-finite value"},
        {"whisper", "whisper", "frontend.mel_filterbank", "stored mel_filterbank holds a non-finite value"},
        {"ecapa_tdnn", "ecapa_tdnn", "frontend.mel_filterbank", "stored mel_filterbank holds a non-finite value"},
    };
    TempDir dir;
    int n = 0;
    for (const Row & r : rows) {
        SCOPED_TRACE(std::string(r.profile) + ": " + r.table);
        const std::string path = engine_test::write_gguf(dir, std::to_string(n++) + ".gguf", 1, [&](modelwriter::GgufBuilder & b) {
            // The callback is set before build() is called below. It gets each tensor description
            // by reference and changes it in place.
            b.edit_tensors([&](modelwriter::TensorSpec & t) {
                // Tensors with another name are left as they are. Both ways out of the callback
                // return true, so the result does not tell an edited tensor from an untouched one.
                if (t.name != r.table) return true;
                // The element count is the product of the dimensions, so a shape of 257 by 80
                // gives 20560. It starts at 1 because the loop multiplies.
                int64_t count = 1;
                for (int64_t d : t.ne) count *= d;
                // A description may come without values. It is then filled to its full count with
                // a small finite number, so that element 7 exists and is the only bad one. Values
                // already present are kept.
                if (t.values.empty()) t.values.assign(static_cast<size_t>(count), 0.01f);
                // Needs a table of at least eight values.
                t.values[7] = std::nanf("");
                return true;
            });
            modelwriter::find_profile(r.profile)->build(b, {});
        });
        expect_refused(path, r.family, r.problem);
    }
}

}  // namespace
