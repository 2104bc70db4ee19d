// The front end's hop: each frame reads win_length samples around its hop.
// A hop longer than the window leaves the audio between frames unheard, so
// such a file is refused at load.
#include "qwen3_fixture.h"

namespace qwen3_test {
namespace {

TEST(Qwen3AsrHop, EveryLoadedHopHearsAllOfTheAudio) {
    // The tiny model's frames read 400 samples around every hop.
    struct Row {
        uint32_t hop;
        bool loads;
    } rows[] = {{160, true}, {400, true}, {800, false}, {10000000, false}};
    TempDir dir;
    const Qwen3AsrTiny chain = chained_tiny<Qwen3AsrTiny>(with({NL}, "ok", {qv::kImEnd}));
    for (const Row & r : rows) {
        SCOPED_TRACE("hop " + std::to_string(r.hop));
        LogCapture log;
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        const std::string path =
            write_model(dir, "h.gguf", chain, keys([&](GgufBuilder & b) { b.u32("stt.frontend.hop_length", r.hop); }));
        ModelPtr m = load_model(path, &st);
        if (!r.loads) {
            EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "qwen3_asr: hop_length (" + std::to_string(r.hop) +
                                                               ") is more than win_length (400)"))
                << log.all();
        }
        if (st != TRANSCRIBE_STATUS_OK || r.hop > 1000) continue;
        // The same second of audio with 300 samples changed between two
        // frame centres (8000 and 8000 + hop when the hop is 800).
        const std::vector<float> pcm = test_audio(1.0, 4);
        std::vector<float> other = pcm;
        for (size_t i = 8250; i < 8550; ++i) other[i] = -other[i] + 0.25f;
        SessionPtr a = make_session(m.get()), b = make_session(m.get());
        ASSERT_EQ(run(a.get(), pcm), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(run(b.get(), other), TRANSCRIBE_STATUS_OK);
        EXPECT_NE(static_cast<qa::QwenAsrSession &>(*a).mel, static_cast<qa::QwenAsrSession &>(*b).mel)
            << "the changed samples were not heard";
    }
}

}  // namespace
}  // namespace qwen3_test
