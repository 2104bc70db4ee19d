// Streams through the flat interface: cache-aware and buffered streams give
// the same tokens however the audio is sliced, finalize and reset end a
// stream, every refusal of the stream settings with its message, and calls
// out of order refused with a status.
#include <random>
#include <string>
#include <vector>

#include "arch/parakeet/streaming.h"
#include "heads.h"
#include "token_times.h"

namespace parakeet_test {
namespace {

// Tiny random RNN-T models whose joint leans away from the blank, with
// features left unnormalised (a stream sees its audio a piece at a time) and
// a convolution that looks back only.
void streaming_keys(modelwriter::GgufBuilder & b) {
    b.str("stt.frontend.normalize", "none");
    b.i32("stt.parakeet.encoder.conv_context_left", 2).i32("stt.parakeet.encoder.conv_context_right", 0);
}

pk::Plan stream_plan(const char * style, const char * head = "rnnt") {
    pk::Plan p;
    p.head = head;
    p.blank_bias = -2.0f;
    p.att_style = style;
    p.att_left = std::string(style) == "chunked_limited" ? 4 : -1;
    p.att_right = std::string(style) == "chunked_limited" ? 1 : -1;
    return p;
}

Loaded cache_aware_model(const TempDir & dir, const char * head = "rnnt") {
    return write_and_load(dir, stream_plan("chunked_limited", head), [](modelwriter::GgufBuilder & b) {
        streaming_keys(b);
        b.i32s("stt.parakeet.encoder.att_context_size_choices", {4, 1, 2, 0, 6, 3});
    });
}

Loaded buffered_model(const TempDir & dir) {
    return write_and_load(dir, stream_plan("chunked_limited_with_rc"), [](modelwriter::GgufBuilder & b) {
        streaming_keys(b);
        b.i32s("stt.parakeet.encoder.att_chunk_left_choices", {0, 2});
        b.i32s("stt.parakeet.encoder.att_chunk_chunk_choices", {0, 1, 2});
        b.i32s("stt.parakeet.encoder.att_chunk_right_choices", {0, 1});
    });
}

using engine_test::Tok;
using engine_test::tokens_of;

transcribe_stream_update fresh_update() {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    u.revision = -99;
    return u;
}

// Begins, feeds the audio in the given slice sizes (cycled), finalizes and
// returns the tokens; every feed's update is checked on the way.
std::vector<Tok> stream_in_slices(transcribe_session * s, const std::vector<float> & audio,
                                  const std::vector<int32_t> & slices, std::string * text = nullptr) {
    EXPECT_EQ(transcribe_stream_begin(s, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    size_t at = 0, k = 0;
    int64_t last_committed = 0;
    int32_t last_revision = -1;
    while (at < audio.size()) {
        const size_t n = std::min(audio.size() - at, static_cast<size_t>(slices[k++ % slices.size()]));
        transcribe_stream_update u = fresh_update();
        EXPECT_EQ(transcribe_stream_feed(s, audio.data() + at, static_cast<int32_t>(n), &u), TRANSCRIBE_STATUS_OK);
        at += n;
        EXPECT_EQ(u.audio_ms, static_cast<int64_t>(at) * 1000 / 16000);
        EXPECT_GE(u.committed_ms, last_committed);
        EXPECT_EQ(u.pending_ms, u.audio_ms - u.committed_ms);
        EXPECT_GE(u.revision, last_revision);
        if (u.text_changed) {
            EXPECT_GT(u.revision, last_revision);
        }
        last_committed = u.committed_ms;
        last_revision = u.revision;
    }
    transcribe_stream_update u = fresh_update();
    EXPECT_EQ(transcribe_stream_finalize(s, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.committed_ms, u.audio_ms);
    EXPECT_EQ(u.pending_ms, 0);
    if (text) *text = transcribe_full_text(s);
    return tokens_of(s);
}

std::vector<int32_t> random_slices(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> size(1, 5000);
    std::vector<int32_t> v;
    for (int i = 0; i < 64; ++i) v.push_back(size(rng));
    return v;
}

// Flash attention is the encoder's fast path; TRANSCRIBE_NO_FLASH (read at
// load) takes ggml's soft-max instead. A buffered window pads its last
// frames, whose rows of the attention mask see no key: the soft-max of such a
// row is not a number, and a stream that let it through the convolution and
// the next attention would lose every token. Both kinds of stream must give
// the tokens of the flash path without it.
TEST(ParakeetStream, WithoutFlashAttentionTheStreamKeepsItsTokens) {
    struct Case {
        const char * name;
        Loaded (*load)(const TempDir &);
    };
    const Case cases[] = {{"cache-aware", [](const TempDir & d) { return cache_aware_model(d); }},
                          {"buffered", buffered_model}};
    const std::vector<float> audio = test_audio(3 * 16000 + 777, 5);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Tok> want;
        for (const bool flash : {true, false}) {
            SCOPED_TRACE(flash ? "flash" : "no flash");
            engine_test::ScopedEnv off("TRANSCRIBE_NO_FLASH", flash ? nullptr : "1");
            TempDir dir;
            Loaded l = c.load(dir);
            ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
            // One thread, as in the slicing test below: two take a hundred
            // times as long as one on busy processors.
            SessionPtr s = new_session(l.model.get(), 1);
            const std::vector<Tok> got = stream_in_slices(s.get(), audio, {4000});
            if (flash) {
                want = got;
                ASSERT_FALSE(want.empty()) << "tokens to compare";
            } else {
                EXPECT_EQ(got, want);
            }
        }
    }
}

TEST(ParakeetStream, SlicingDoesNotChangeTheTokens) {
    struct Case {
        const char * name;
        Loaded (*load)(const TempDir &);
    };
    const Case cases[] = {{"cache-aware", [](const TempDir & d) { return cache_aware_model(d); }},
                          {"buffered", buffered_model}};
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogCapture log;
        Loaded l = c.load(dir);
        ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << log.all();
        // One thread: the feeds of a few samples each run many small graphs,
        // and two threads meeting at ggml's barrier after every operation
        // take a hundred times as long as one on busy processors.
        SessionPtr s = new_session(l.model.get(), 1);
        const std::vector<float> audio = test_audio(3 * 16000 + 777, 5);
        std::string whole_text;
        const std::vector<Tok> whole = stream_in_slices(s.get(), audio, {static_cast<int32_t>(audio.size())}, &whole_text);
        ASSERT_FALSE(whole.empty()) << log.all();
        EXPECT_FALSE(whole_text.empty());
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            EXPECT_EQ(stream_in_slices(s.get(), audio, random_slices(seed)), whole);
        }
        EXPECT_EQ(stream_in_slices(s.get(), audio, {1, 159, 1600}), whole);
        // Token times never pass the audio received.
        for (const Tok & t : whole) {
            EXPECT_LE(t.t0, t.t1);
            EXPECT_LE(t.t1, static_cast<int64_t>(audio.size()) * 1000 / 16000 + (std::string(c.name) == "buffered" ? 0 : 160));
        }
    }
}

TEST(ParakeetStream, ScratchReleasedMidStreamRebuildsTheChunkGraph) {
    TempDir dir;
    Loaded l = cache_aware_model(dir);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    // One thread, as in the slicing test: two take a hundred times as long
    // as one on busy processors.
    SessionPtr s = new_session(l.model.get(), 1);
    const std::vector<float> audio = test_audio(2 * 16000, 9);
    const std::vector<Tok> whole = stream_in_slices(s.get(), audio, {static_cast<int32_t>(audio.size())});

    ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    for (size_t at = 0; at < audio.size(); at += 4000) {
        ASSERT_EQ(transcribe_stream_feed(s.get(), audio.data() + at, 4000, nullptr), TRANSCRIBE_STATUS_OK);
        s->release_scratch();  // what the engine does after a run: the stored graph must go with it
    }
    ASSERT_EQ(transcribe_stream_finalize(s.get(), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(tokens_of(s.get()), whole);
}

TEST(ParakeetStream, ShortFeedsAndEmptyFinalize) {
    TempDir dir;
    Loaded l = cache_aware_model(dir);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    SessionPtr s = new_session(l.model.get());

    // Finalize right after begin: nothing decoded, one revision.
    ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    const int32_t rev0 = static_cast<transcribe::parakeet::ParakeetSession *>(s.get())->stream.revision;
    transcribe_stream_update u = fresh_update();
    ASSERT_EQ(transcribe_stream_finalize(s.get(), &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.text_changed, 0);
    EXPECT_EQ(u.revision, rev0 + 1);
    EXPECT_EQ(u.audio_ms, 0);
    EXPECT_EQ(u.committed_ms, 0);
    EXPECT_EQ(u.pending_ms, 0);
    EXPECT_EQ(transcribe_n_tokens(s.get()), 0);
    EXPECT_STREQ(transcribe_full_text(s.get()), "");

    // Less than one chunk plus the front end's guard frames: nothing yet.
    // The first chunk takes 8 + 8 mel frames; the guard is two more.
    ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    const std::vector<float> audio = test_audio(16000, 2);
    u = fresh_update();
    ASSERT_EQ(transcribe_stream_feed(s.get(), audio.data(), 2400, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.text_changed, 0);
    EXPECT_EQ(u.audio_ms, 150);
    EXPECT_EQ(u.committed_ms, 0);
    // A feed of nothing is an update too.
    u = fresh_update();
    ASSERT_EQ(transcribe_stream_feed(s.get(), nullptr, 0, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.audio_ms, 150);
    // Enough for the first chunk: 16 mel frames are committed.
    u = fresh_update();
    ASSERT_EQ(transcribe_stream_feed(s.get(), audio.data() + 2400, 1600, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.audio_ms, 250);
    EXPECT_EQ(u.committed_ms, 160);
    EXPECT_EQ(u.pending_ms, 90);
    ASSERT_EQ(transcribe_stream_finalize(s.get(), nullptr), TRANSCRIBE_STATUS_OK);
}

TEST(ParakeetStream, OutOfOrderCallsAreRefused) {
    TempDir dir;
    LogCapture log;
    Loaded l = cache_aware_model(dir);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    SessionPtr s = new_session(l.model.get());
    const std::vector<float> audio = test_audio(16000, 2);
    transcribe_stream_update u = fresh_update();

    // Before any begin.
    EXPECT_EQ(transcribe_stream_feed(s.get(), audio.data(), 1000, &u), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(u.revision, -99);  // not written
    EXPECT_EQ(transcribe_stream_finalize(s.get(), &u), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_stream_reset(s.get()), TRANSCRIBE_STATUS_OK);  // a reset has nothing to drop yet
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "transcribe_stream_feed: no active stream on this session; call transcribe_stream_begin "
                             "first"));

    // While streaming, a run is refused; bad feeds are refused and the stream goes on.
    ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_run(s.get(), audio.data(), 16000, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_run_batch(s.get(), std::vector<const float *>{audio.data()}.data(),
                                   std::vector<int32_t>{16000}.data(), 1, nullptr),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_stream_feed(s.get(), nullptr, 10, &u), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_stream_feed(s.get(), audio.data(), -1, &u), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    std::vector<float> bad(audio.begin(), audio.begin() + 100);
    bad[3] = std::nanf("");
    EXPECT_EQ(transcribe_stream_feed(s.get(), bad.data(), 100, &u), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_stream_feed(s.get(), audio.data(), 8000, &u), TRANSCRIBE_STATUS_OK);

    // An abort stops the feed but not the stream.
    auto always = [](void *) { return true; };
    transcribe_session_set_abort_callback(s.get(), always, nullptr);
    EXPECT_EQ(transcribe_stream_feed(s.get(), audio.data(), 8000, &u), TRANSCRIBE_STATUS_ABORTED);
    transcribe_session_set_abort_callback(s.get(), nullptr, nullptr);
    EXPECT_EQ(transcribe_stream_feed(s.get(), audio.data(), 8000, &u), TRANSCRIBE_STATUS_OK);

    // After finalize: feeds and finalizes are refused, runs work again.
    EXPECT_EQ(transcribe_stream_finalize(s.get(), &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_stream_feed(s.get(), audio.data(), 1000, &u), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_stream_finalize(s.get(), &u), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_run(s.get(), audio.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK);

    // Reset drops the buffered audio and ends the stream.
    ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_stream_feed(s.get(), audio.data(), 1000, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_stream_reset(s.get()), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(static_cast<transcribe::parakeet::ParakeetSession *>(s.get())->stream.pcm_buffer.empty());
    EXPECT_EQ(transcribe_stream_feed(s.get(), audio.data(), 1000, &u), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

    // Null sessions.
    EXPECT_EQ(transcribe_stream_begin(nullptr, nullptr, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_stream_feed(nullptr, audio.data(), 10, &u), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_stream_finalize(nullptr, &u), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_stream_reset(nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_stream_validate(nullptr, nullptr, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST(ParakeetStream, AFailedChunkEndsTheStream) {
    // A TDT head cannot stream: the stream begins, its first chunk fails.
    TempDir dir;
    LogCapture log;
    Loaded l = cache_aware_model(dir, "tdt");
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    SessionPtr s = new_session(l.model.get());
    const std::vector<float> audio = test_audio(16000, 2);
    ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_stream_feed(s.get(), audio.data(), 16000, nullptr), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's "
                             "head is not RNN-T"));
    EXPECT_EQ(transcribe_stream_feed(s.get(), audio.data(), 16000, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_stream_finalize(s.get(), nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_run(s.get(), audio.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK);
}

TEST(ParakeetStream, SettingsAndTheirMessages) {
    TempDir dir_ca, dir_buf, dir_reg;
    LogCapture log;
    Loaded ca = cache_aware_model(dir_ca);
    Loaded buf = buffered_model(dir_buf);
    Loaded reg = write_and_load(dir_reg, stream_plan("regular"));
    ASSERT_EQ(ca.status, TRANSCRIBE_STATUS_OK) << log.all();
    ASSERT_EQ(buf.status, TRANSCRIBE_STATUS_OK) << log.all();
    ASSERT_EQ(reg.status, TRANSCRIBE_STATUS_OK) << log.all();
    SessionPtr s_ca = new_session(ca.model.get()), s_buf = new_session(buf.model.get()),
               s_reg = new_session(reg.model.get());

    auto pkst = [](int32_t right, uint64_t size = 24) {
        transcribe_parakeet_stream_ext e;
        transcribe_parakeet_stream_ext_init(&e);
        e.att_context_right = right;
        e.struct_size = size;
        return e;
    };
    auto pkbs = [](int32_t l, int32_t c, int32_t r, uint64_t size = 32) {
        transcribe_parakeet_buffered_ext e;
        transcribe_parakeet_buffered_ext_init(&e);
        e.left_ms = l;
        e.chunk_ms = c;
        e.right_ms = r;
        e.struct_size = size;
        return e;
    };
    const auto pk = [&](int32_t right, uint64_t size = 24) { return pkst(right, size); };
    const transcribe_parakeet_stream_ext st_bad = pk(-2), st_missing = pk(5), st_ok = pk(0), st_short = pk(0, 20),
                                         st_tiny = pk(0, 8);
    const transcribe_parakeet_buffered_ext bs_120 = pkbs(-1, 120, -1), bs_neg = pkbs(-5, -1, -1),
                                           bs_menu = pkbs(240, -1, -1), bs_zero = pkbs(-1, 0, -1),
                                           bs_ok = pkbs(0, 80, 0), bs_short = pkbs(-1, -1, -1, 28);
    transcribe_ext_header wrong{24, TRANSCRIBE_EXT_KIND_PKBS, 0};

    struct Case {
        const char * name;
        transcribe_session * s;
        const void * ext;
        transcribe_status status;
        const char * message;  // the error line, or null for none
    };
    const Case cases[] = {
        {"regular model", s_reg.get(), nullptr, TRANSCRIBE_STATUS_NOT_IMPLEMENTED, nullptr},
        {"cache-aware default", s_ca.get(), nullptr, TRANSCRIBE_STATUS_OK, nullptr},
        {"right context below -1", s_ca.get(), &st_bad, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
         "model's training menu"},
        {"right context not in the menu", s_ca.get(), &st_missing, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "parakeet: requested att_context_right=5 not in model's training menu; available: 1 0 3 "},
        {"right context from the menu", s_ca.get(), &st_ok, TRANSCRIBE_STATUS_OK, nullptr},
        {"cache-aware extension too short", s_ca.get(), &st_short, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, nullptr},
        {"extension below its header", s_ca.get(), &st_tiny, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, nullptr},
        {"buffered extension on a cache-aware model", s_ca.get(), &wrong, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
        {"buffered default", s_buf.get(), nullptr, TRANSCRIBE_STATUS_OK, nullptr},
        {"chunk not a whole frame", s_buf.get(), &bs_120, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "parakeet buffered: requested (L, C, R)_ms = (-1, 120, -1) is invalid. Use -1 on any field to select the "
         "model default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
        {"negative left", s_buf.get(), &bs_neg, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "parakeet buffered: requested (L, C, R)_ms = (-5, -1, -1) is invalid. Use -1 on any field to select the "
         "model default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
        {"left not in the menu", s_buf.get(), &bs_menu, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "parakeet buffered: requested (L, C, R) = (3, 2, 1) encoder frames not in model menu. Allowed L=0,2, "
         "C=0,1,2, R=0,1,"},
        {"empty chunk from the menu", s_buf.get(), &bs_zero, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
        {"buffered from the menu", s_buf.get(), &bs_ok, TRANSCRIBE_STATUS_OK, nullptr},
        {"buffered extension too short", s_buf.get(), &bs_short, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, nullptr},
        {"cache-aware extension on a buffered model", s_buf.get(), &st_ok, TRANSCRIBE_STATUS_INVALID_ARGUMENT, nullptr},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        transcribe_stream_params sp;
        transcribe_stream_params_init(&sp);
        sp.ext = c.ext;
        for (int begin = 0; begin < 2; ++begin) {
            LogCapture lines;
            const transcribe_status st = begin ? transcribe_stream_begin(c.s, nullptr, &sp)
                                               : transcribe_stream_validate(c.s, nullptr, &sp);
            EXPECT_EQ(st, c.status) << (begin ? "begin" : "validate");
            const std::vector<std::string> errors = lines.errors();
            if (c.message) {
                EXPECT_EQ(errors, std::vector<std::string>{c.message});
            } else {
                EXPECT_TRUE(errors.empty()) << lines.all();
            }
        }
        if (c.status == TRANSCRIBE_STATUS_OK) {
            EXPECT_EQ(transcribe_stream_finalize(c.s, nullptr), TRANSCRIBE_STATUS_OK);
        }
    }

    // The chosen geometry.
    using namespace transcribe::parakeet;
    const auto & mca = *ca.pk();
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = &st_ok;
    int32_t left = -9, chunk = -9, right = -9;
    EXPECT_EQ(resolve_cache_aware_stream_geom(mca, &sp, left, right), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(left, 2);
    EXPECT_EQ(right, 0);
    EXPECT_EQ(resolve_buffered_stream_geom(*buf.pk(), nullptr, left, chunk, right), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(left, 2);
    EXPECT_EQ(chunk, 2);
    EXPECT_EQ(right, 1);
    sp.ext = &bs_ok;
    EXPECT_EQ(resolve_buffered_stream_geom(*buf.pk(), &sp, left, chunk, right), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(chunk, 1);
    EXPECT_EQ(right, 0);
}

TEST(ParakeetStream, CacheAwareChunksEncodeLikeTheWholeInput) {
    // With one mel frame ahead of the first chunk, chunks line up with the
    // attention chunks of the whole-input encoder (2 frames, 4 frames of left
    // context), so every streamed frame equals the offline one: the caches
    // carry exactly the context the offline chunk mask lets through.
    TempDir dir;
    Loaded l = write_and_load(dir, stream_plan("chunked_limited"), [](modelwriter::GgufBuilder & b) {
        streaming_keys(b);
        b.i32("stt.parakeet.encoder.streaming.sampling_frames_first", 1);
    });
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    SessionPtr s = new_session(l.model.get());
    auto & ps = *static_cast<transcribe::parakeet::ParakeetSession *>(s.get());
    const std::vector<float> audio = test_audio(2 * 16000, 11);
    ASSERT_EQ(transcribe_run(s.get(), audio.data(), static_cast<int32_t>(audio.size()), nullptr), TRANSCRIBE_STATUS_OK);
    const std::vector<float> offline = ps.enc_host;  // 26 frames x 16
    ASSERT_EQ(offline.size(), 26u * kD);

    ASSERT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), TRANSCRIBE_STATUS_OK);
    std::vector<float> streamed;
    int64_t frames = 0;
    for (size_t at = 0; at < audio.size(); at += 160) {
        ASSERT_EQ(transcribe_stream_feed(s.get(), audio.data() + at, 160, nullptr), TRANSCRIBE_STATUS_OK);
        const int64_t now = ps.stream.decoder.frame_offset;
        if (now == frames) continue;
        ASSERT_EQ(static_cast<int64_t>(ps.stream.enc_out.size()), (now - frames) * kD);
        streamed.insert(streamed.end(), ps.stream.enc_out.begin(), ps.stream.enc_out.end());
        frames = now;
    }
    ASSERT_GE(frames, 20);
    for (int64_t i = 0; i < frames * kD; ++i) {
        ASSERT_NEAR(streamed[static_cast<size_t>(i)], offline[static_cast<size_t>(i)], 2e-4f)
            << "frame " << i / kD << " value " << i % kD;
    }
    ASSERT_EQ(transcribe_stream_finalize(s.get(), nullptr), TRANSCRIBE_STATUS_OK);
}

TEST(ParakeetStream, DiarizationOnStreamsSingleSpeaker) {
    TempDir dir;
    LogCapture log;
    pk::Plan plan = stream_plan("chunked_limited");
    plan.diarizer = true;
    Loaded l = write_and_load(dir, plan, streaming_keys);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK) << log.all();
    SessionPtr s = new_session(l.model.get());
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.diarize = TRANSCRIBE_TOGGLE_ON;
    ASSERT_EQ(transcribe_stream_begin(s.get(), &p, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN,
                             "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded "
                             "single-speaker (use transcribe_run for multitalker)"));
    const std::vector<float> audio = test_audio(16000, 2);
    EXPECT_EQ(transcribe_stream_feed(s.get(), audio.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_stream_finalize(s.get(), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_GT(transcribe_n_tokens(s.get()), 0);
}

TEST(ParakeetStream, DecoderAtItsIterationCapKeepsItsState) {
    TempDir dir;
    LogCapture log;
    pk::Plan plan = stream_plan("chunked_limited");
    plan.blank_bias = -100.0f;  // never the blank
    Loaded l = write_and_load(dir, plan, streaming_keys);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    using namespace transcribe::parakeet;
    auto & w = const_cast<HostDecoderWeights &>(l.pk()->decoder);
    const int32_t max_symbols = w.max_symbols;
    w.max_symbols = 0;  // no per-frame limit: the loop only ends at its cap
    const std::vector<float> enc(static_cast<size_t>(2 * kD), 0.5f);
    LstmState lstm;
    lstm.reset(1, kP);
    lstm.h[0][3] = 0.25f;
    const LstmState before = lstm;
    int32_t last = 4;
    std::vector<TdtToken> tokens;
    EXPECT_EQ(decode_rnnt_greedy_streaming(w, enc.data(), 2, kD, lstm, last, 10, 1, tokens),
              TRANSCRIBE_STATUS_BACKEND_ERROR);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (1056)"));
    EXPECT_EQ(lstm.h, before.h);
    EXPECT_EQ(lstm.c, before.c);
    EXPECT_EQ(last, 4);
    EXPECT_EQ(tokens.size(), 1056u);
    EXPECT_EQ(tokens.front().frame, 10);
    w.max_symbols = max_symbols;
    tokens.clear();
    EXPECT_EQ(decode_rnnt_greedy_streaming(w, enc.data(), 2, kD, lstm, last, 10, 1, tokens), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(tokens.size(), 20u);  // ten per frame
    EXPECT_EQ(tokens.back().frame, 11);
}

}  // namespace
}  // namespace parakeet_test
