// The delay a stream takes from the model file when the caller names none:
// the stream's prompt is that many audio tokens long, and every stream
// begun with it must either run or be refused when it begins.
#include <cstdio>

#include "realtime_fixture.h"

namespace realtime_test {
namespace {

// Writes a tiny model for each default delay, loads it, and begins a stream with no extension so
// that the file's delay applies. Loading has to succeed for every row, since the refusal belongs
// to begin. Refused rows check the status, the logged message and the validate call; a stream that
// begins is fed, finalized and begun again on the same session.
TEST(RealtimeStreamDelay, AFileDelayEitherStreamsOrIsRefusedAtBegin) {
    struct Row {
        // 64 bits wide, so one column holds both INT32_MAX and values near UINT32_MAX.
        int64_t delay;
        // True when 33 plus the delay, read as a signed 32-bit value, lies in 1 to 2048: 2015
        // gives 2048 and 2016 gives 2049; UINT32_MAX - 31 reads as -32 and gives 1, UINT32_MAX -
        // 32 gives 0.
        bool streams;
    } rows[] = {
        {4, true},           {30, true},          {0, true},
        {2015, true},        {2016, false},       {100000, false},
        {INT32_MAX, false},  {UINT32_MAX, true},  {UINT32_MAX - 31, true},
        {UINT32_MAX - 32, false}, {UINT32_MAX - 40, false},
    };
    TempDir dir;
    for (const Row & r : rows) {
        SCOPED_TRACE("default delay " + std::to_string(r.delay));
        transcribe_status st = TRANSCRIBE_STATUS_OK;
        ModelPtr m = load_model(write_model(dir, "d.gguf", chained("ok"), keys([&](GgufBuilder & b) {
                                                b.u32("stt.voxtral_realtime.time.default_num_delay_tokens",
                                                      static_cast<uint32_t>(r.delay));
                                            })),
                                &st);
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
        SessionPtr s = make_session(m.get());
        LogCapture log;
        const transcribe_status begun = begin(s.get(), nullptr);
        if (!r.streams) {
            EXPECT_EQ(begun, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
            // The key is stored unsigned but reported signed: UINT32_MAX - 40 becomes -41, a
            // prompt of -8 tokens. The 33LL below keeps INT32_MAX + 33 from overflowing.
            const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(r.delay));
            char want[256];
            std::snprintf(want, sizeof want,
                          "voxtral_realtime stream: a delay of %d audio tokens gives a %lld-token prompt; the decoder "
                          "cache holds 1 to 2048",
                          d, 33LL + d);
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, want)) << log.all();
            // A delay of -1 also selects the file's default, so validation alone must give the
            // status begin gave without an extension.
            transcribe_voxtral_realtime_stream_ext none = stream_ext(-1);
            transcribe_stream_params sp{};
            sp.struct_size = sizeof sp;
            sp.ext = &none;
            transcribe_run_params rp = params();
            EXPECT_EQ(transcribe_stream_validate(s.get(), &rp, &sp), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        }
        if (begun != TRANSCRIBE_STATUS_OK) continue;
        const std::vector<float> pcm = test_audio(1.0);
        transcribe_stream_update u{};
        u.struct_size = sizeof u;
        EXPECT_EQ(transcribe_stream_feed(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &u), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(transcribe_stream_finalize(s.get(), &u), TRANSCRIBE_STATUS_OK) << log.all();
        // A delay the caller names still streams on this file.
        const transcribe_voxtral_realtime_stream_ext e = stream_ext(4);
        // Nothing is fed this time, so finalize has only the appended silence to decode.
        ASSERT_EQ(begin(s.get(), &e), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(transcribe_stream_finalize(s.get(), &u), TRANSCRIBE_STATUS_OK);
    }
}

}  // namespace
}  // namespace realtime_test
