// The filterbank's hop: each frame reads win_length samples from its hop on.
// A hop longer than the window leaves the audio between frames unheard, so
// such a file is refused at load.
#include "funasr_fixture.h"

namespace funasr_test {
namespace {

TEST(FunAsrNanoHop, EveryLoadedHopHearsAllOfTheAudio) {
    // The tiny model's frames read 400 samples from every hop on.
    struct Row {
        uint32_t hop;
        bool loads;
    } rows[] = {{160, true}, {400, true}, {800, false}, {10000000, false}};
    TempDir dir;
    const FunAsrNanoTiny chain = chained_tiny<FunAsrNanoTiny>(with({NL}, "ok", {qv::kImEnd}));
    for (const Row & r : rows) {
        SCOPED_TRACE("hop " + std::to_string(r.hop));
        LogCapture log;
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        const std::string path =
            write_model(dir, "h.gguf", chain, keys([&](GgufBuilder & b) { b.u32("stt.frontend.hop_length", r.hop); }));
        ModelPtr m = load_model(path, &st);
        if (!r.loads) {
            EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "funasr_nano: hop_length (" + std::to_string(r.hop) +
                                                               ") is more than win_length (400)"))
                << log.all();
        }
        if (st != TRANSCRIBE_STATUS_OK || r.hop > 1000) continue;
        // The same second of audio with 300 samples changed after the frame
        // that starts at 8000 (which ends at 8400, the next starting at 8800
        // when the hop is 800).
        const std::vector<float> pcm = test_audio(1.0, 4);
        std::vector<float> other = pcm;
        for (size_t i = 8450; i < 8750; ++i) other[i] = -other[i] + 0.25f;
        SessionPtr a = make_session(m.get()), b = make_session(m.get());
        ASSERT_EQ(run(a.get(), pcm), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(run(b.get(), other), TRANSCRIBE_STATUS_OK);
        EXPECT_NE(static_cast<fn::FunAsrNanoSession &>(*a).feats, static_cast<fn::FunAsrNanoSession &>(*b).feats)
            << "the changed samples were not heard";
    }
}

}  // namespace
}  // namespace funasr_test
