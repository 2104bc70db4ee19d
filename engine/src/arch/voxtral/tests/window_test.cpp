// The encoder window a voxtral file states: every window's samples go to the
// encoder as a fixed count of mel frames. A window of more samples than its
// frames cover loses the rest of its audio without a word; a frame count the
// encoder's positions do not take, or a window too short for its frames,
// fails every run. Such files are refused at load; the windows that load hear
// all of their audio.
#include "voxtral_fixture.h"

namespace voxtral_test {
namespace {

const std::string F = "stt.frontend.";

// The audio embeddings of one utterance.
std::vector<float> embeddings(transcribe_model * m, const std::vector<float> & pcm) {
    const Opened<vx::VoxtralModel, vx::VoxtralSession> o(m);
    int32_t n_audio = 0;
    const transcribe_status st = vx::encode_utterance(o.s, o.model, pcm.data(), static_cast<int32_t>(pcm.size()), n_audio);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_OK);
    return st == TRANSCRIBE_STATUS_OK ? o.s.audio : std::vector<float>{};
}

TEST(VoxtralWindow, EveryLoadedWindowHearsAllOfItsAudio) {
    // The tiny model's 8 positions take 16 mel frames of 160 samples: 2560.
    struct Row {
        const char * name;
        int64_t n_samples;      // < 0: key left out
        int64_t nb_max_frames;  // < 0: key left out
        const char * refusal;   // null: loads
    } rows[] = {
        {"the encoder's own window", 2560, 16, nullptr},
        {"frames taken from the window", 2560, -1, nullptr},
        {"a window twice its frames", 5120, 16,
         "voxtral: stt.frontend.n_samples (5120) is more than the window's 16 mel frames cover (2560 samples)"},
        {"a window a few samples past its frames", 2600, 16,
         "voxtral: stt.frontend.n_samples (2600) is more than the window's 16 mel frames cover (2560 samples)"},
        {"frames the positions do not take", 5120, 32,
         "voxtral: a window of 32 mel frames; the encoder's 8 positions take exactly 16"},
        {"a window too short for its frames", 1280, 16,
         "voxtral: stt.frontend.n_samples (1280) gives 8 mel frames, fewer than the window's 16"},
        // The front end's "global" recipe drops the last of its frames.
        {"a window one frame short", 2400, 16,
         "voxtral: stt.frontend.n_samples (2400) gives 15 mel frames, fewer than the window's 16"},
        {"a window short of a hop", 2559, 16,
         "voxtral: stt.frontend.n_samples (2559) gives 15 mel frames, fewer than the window's 16"},
        {"the thirty seconds of a file without window keys", -1, -1,
         "voxtral: a window of 3000 mel frames; the encoder's 8 positions take exactly 16"},
    };
    TempDir dir;
    for (const Row & r : rows) {
        SCOPED_TRACE(r.name);
        LogCapture log;
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        ModelPtr m = load_model(write_model(dir, "w.gguf", VoxtralTiny{}, keys([&](GgufBuilder & b) {
                                                if (r.n_samples < 0) b.remove(F + "n_samples");
                                                else b.u32(F + "n_samples", static_cast<uint32_t>(r.n_samples));
                                                if (r.nb_max_frames < 0) b.remove(F + "nb_max_frames");
                                                else b.u32(F + "nb_max_frames", static_cast<uint32_t>(r.nb_max_frames));
                                            })),
                                &st);
        if (r.refusal) {
            EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, r.refusal)) << log.all();
        } else {
            ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << log.all();
        }
        if (st != TRANSCRIBE_STATUS_OK) continue;
        // A whole window of audio, then the same with its last 160 samples
        // changed: the embeddings must tell them apart.
        const int64_t W = vx::window_figures(static_cast<const vx::VoxtralModel &>(*m).hp).W;
        std::vector<float> pcm = test_audio(static_cast<double>(W) / 16000.0, 3);
        pcm.resize(static_cast<size_t>(W));
        std::vector<float> other = pcm;
        const std::vector<float> noise = test_audio(0.01, 7);
        std::copy(noise.begin(), noise.end(), other.end() - static_cast<std::ptrdiff_t>(noise.size()));
        const std::vector<float> a = embeddings(m.get(), pcm), b = embeddings(m.get(), other);
        ASSERT_FALSE(a.empty());
        EXPECT_NE(a, b) << "the end of the window was not heard";
    }
}

}  // namespace
}  // namespace voxtral_test
