// The encoder window a moss file states: every window is padded to it, so a
// window whose mel frames the encoder's positions cannot take would fail
// every run (after padding even one second of audio to it). Such a file is
// refused at load; every window the encoder takes runs.
#include "moss_fixture.h"

namespace moss_test {
namespace {

TEST(MossWindow, EveryLoadedWindowRunsAndTheOthersAreRefused) {
    // The tiny model's 20 positions take 40 mel frames: 6400 samples give 41
    // frames, and the front end drops the last one.
    struct Row {
        const char * name;
        uint32_t n_samples;
        const char * refusal;  // null: loads and runs
    } rows[] = {
        {"the encoder's own window", 6400, nullptr},
        {"a shorter window", 3200, nullptr},
        {"one frame more", 6560,
         "moss: stt.frontend.n_samples (6560) gives 41 mel frames per window; the encoder's 20 positions take an "
         "even count from 2 to 40"},
        {"an odd count of frames", 6240,
         "moss: stt.frontend.n_samples (6240) gives 39 mel frames per window; the encoder's 20 positions take an "
         "even count from 2 to 40"},
        {"two windows' worth", 12800,
         "moss: stt.frontend.n_samples (12800) gives 80 mel frames per window; the encoder's 20 positions take an "
         "even count from 2 to 40"},
        {"a window of a single sample", 1,
         "moss: stt.frontend.n_samples (1) gives 0 mel frames per window; the encoder's 20 positions take an even "
         "count from 2 to 40"},
    };
    TempDir dir;
    for (const Row & r : rows) {
        SCOPED_TRACE(r.name);
        LogCapture log;
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        ModelPtr m = load_model(write_model(dir, "w.gguf", MossTiny{}, keys([&](GgufBuilder & b) {
                                                b.u32("stt.frontend.n_samples", r.n_samples);
                                            })),
                                &st);
        if (r.refusal) {
            EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, r.refusal)) << log.all();
            if (st == TRANSCRIBE_STATUS_OK) {
                // What the loaded file does with audio.
                const Opened<ms::MossModel, ms::MossSession> o(m.get());
                const std::vector<float> pcm = test_audio(0.5);
                std::vector<float> out;
                int32_t T_enc = 0;
                int64_t mel = 0, enc = 0;
                EXPECT_EQ(ms::encode_one(o.s, o.model, pcm.data(), static_cast<int32_t>(pcm.size()), false, out, T_enc,
                                         mel, enc),
                          TRANSCRIBE_STATUS_OK);
            }
            continue;
        }
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << log.all();
        const Opened<ms::MossModel, ms::MossSession> o(m.get());
        for (double seconds : {0.05, 0.27, 1.0}) {
            const std::vector<float> pcm = test_audio(seconds);
            std::vector<float> out;
            int32_t T_enc = 0;
            int64_t mel = 0, enc = 0;
            EXPECT_EQ(ms::encode_one(o.s, o.model, pcm.data(), static_cast<int32_t>(pcm.size()), false, out, T_enc,
                                     mel, enc),
                      TRANSCRIBE_STATUS_OK)
                << seconds << " s";
            EXPECT_GE(T_enc, 1) << seconds << " s";
        }
    }
}

}  // namespace
}  // namespace moss_test
