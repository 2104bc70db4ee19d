// The single run end to end on tiny models: segments, windows, languages,
// the temperature fallback and its traces, silent windows, aborts, the
// run's own refusals, and both file forms giving identical results.
#include <gtest/gtest.h>

#include <cstring>

#include "whisper_fixture.h"

namespace {

using namespace whisper_test;

const std::vector<Segment> kStory = {{"hello world", 0, 1000}, {"the cat", 1020, 2500}};

void expect_same_traces(const Result & a, const Result & b, const std::string & what) {
    ASSERT_EQ(a.traces.size(), b.traces.size()) << what;
    for (size_t i = 0; i < a.traces.size(); ++i) {
        EXPECT_EQ(std::memcmp(&a.traces[i], &b.traces[i], sizeof a.traces[i]), 0) << what << " trace " << i;
    }
}

TEST(WhisperRun, StoryModelsSayTheirPlanInSegments) {
    struct Case {
        const char * name;
        std::string path;
        const char * language;
    } cases[] = {
        {"multilingual GGUF", files().story_ml().gguf, "de"},
        {"multilingual .bin", files().story_ml().bin, "de"},
        {"English GGUF", files().story_en().gguf, ""},
        {"English .bin", files().story_en().bin, ""},
    };
    for (const Case & c : cases) {
        ModelPtr model = load(c.path);
        ASSERT_NE(model, nullptr) << c.name;
        SessionPtr s = session(model.get());
        const auto p = params();
        const Result r = run(s.get(), signal(16000 * 5), &p);
        EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OK) << c.name;
        EXPECT_EQ(r.text, "hello world the cat") << c.name;
        EXPECT_EQ(r.language, c.language) << c.name;
        EXPECT_EQ(r.timestamp_kind, TRANSCRIBE_TIMESTAMPS_SEGMENT) << c.name;
        EXPECT_EQ(r.segments, kStory) << c.name;
        EXPECT_EQ(r.raw, "<|0.00|> hello world<|1.00|><|1.02|> the cat<|2.50|>") << c.name;
        ASSERT_EQ(r.traces.size(), 1u) << c.name;
        EXPECT_EQ(r.traces[0].t0_ms, 0) << c.name;
        EXPECT_EQ(r.traces[0].t1_ms, 30000) << c.name;
        EXPECT_FALSE(r.traces[0].skipped) << c.name;
        EXPECT_EQ(r.traces[0].temperature_index, 0) << c.name;
        EXPECT_GT(r.traces[0].avg_logprob, -0.01f) << c.name;
        EXPECT_LT(r.traces[0].no_speech_prob, 0.01f) << c.name;
    }
}

TEST(WhisperRun, TimestampsOffGiveOneUntimedSegment) {
    ModelPtr model = load(files().story_ml().gguf);
    SessionPtr s = session(model.get());
    const std::vector<float> pcm = signal(16000 * 3);
    auto p = params(TRANSCRIBE_TIMESTAMPS_NONE);
    Result r = run(s.get(), pcm, &p);
    ASSERT_EQ(r.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(r.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(r.segments, (std::vector<Segment>{{"hello world the cat", 0, 0}}));
    // AUTO with a transcript prefix decodes without timestamps; the raw text begins with the prefix.
    // (The story goes on from the prefix's last token.)
    p = params(TRANSCRIBE_TIMESTAMPS_AUTO);
    p.prefix = "hello";
    r = run(s.get(), pcm, &p);
    ASSERT_EQ(r.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(r.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_EQ(r.segments, (std::vector<Segment>{{"world the cat", 0, 0}}));
    EXPECT_EQ(r.raw, " hello world<|1.00|><|1.02|> the cat<|2.50|>");
    EXPECT_EQ(r.text, "world the cat");  // the prefix is not part of the text
    // A window whose first token ends it (a file that allows end-of-text
    // first): no text, one empty untimed segment.
    WhisperSpec spec;
    spec.n_audio_ctx = 16;
    spec.chain = {{ids().sot, ids().first_language}, {ids().no_timestamps, ids().eot}};
    TempDir dir;
    modelwriter::GgufBuilder builder(5);
    modelwriter::build_whisper(builder, spec);
    builder.i32s("stt.whisper.begin_suppress_tokens", {220});
    const Files quiet{dir.file("quiet.gguf"), ""};
    ASSERT_TRUE(builder.write(quiet.gguf));
    ModelPtr qm = load(quiet.gguf);
    ASSERT_NE(qm, nullptr);
    SessionPtr qs = session(qm.get());
    p = params(TRANSCRIBE_TIMESTAMPS_NONE);
    r = run(qs.get(), std::vector<float>(320, 0.0f), &p);
    ASSERT_EQ(r.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.segments, (std::vector<Segment>{{"", 0, 0}}));
    ASSERT_EQ(r.traces.size(), 1u);
    // Compression ratio of the end-of-text id alone.
    EXPECT_FLOAT_EQ(r.traces[0].compression_ratio, wh::compute_compression_ratio_hf({ids().eot}, ids().vocab));
}

// 45 s go through two windows; the second starts where the first's last
// complete segment ends (its end, the window end, as the story ends alone).
TEST(WhisperRun, LongInputGoesThroughTwoWindows) {
    ModelPtr model = load(files().story_ml().gguf);
    SessionPtr s = session(model.get());
    const std::vector<float> pcm = signal(16000 * 45);
    const auto p = params();
    const Result r = run(s.get(), pcm, &p);
    ASSERT_EQ(r.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(r.text, "hello world the cat hello world the cat");
    const std::vector<Segment> want = {{"hello world", 0, 1000},
                                       {"the cat", 1020, 2500},
                                       {"hello world", 30000, 31000},
                                       {"the cat", 31020, 32500}};
    EXPECT_EQ(r.segments, want);
    ASSERT_EQ(r.traces.size(), 2u);
    EXPECT_EQ(r.traces[0].t1_ms, 30000);
    EXPECT_EQ(r.traces[1].t0_ms, 30000);
    EXPECT_EQ(r.traces[1].t1_ms, 45000);
    EXPECT_EQ(r.language, "de");  // detected once, from the first window
}

// A decoder that closes "hello world" at `pair` seconds with a timestamp
// pair and then says "the cat" without closing it: every window keeps the
// first segment and the next window starts again at `pair` seconds.
std::map<int32_t, int32_t> open_tail_chain(double pair) {
    const WhisperTokenIds t = ids();
    std::map<int32_t, int32_t> c = story_chain(true);
    c[piece(" world")] = t.ts(pair);
    c[t.ts(pair)] = t.ts(pair + 0.02);
    c[t.ts(pair + 0.02)] = piece(" the");
    c[piece(" cat")] = t.eot;
    return c;
}

// Windows end where the audio ends (a short input is padded to a window,
// but no window starts in that padding), no segment reaches past the
// audio, and the unfinished words a window leaves to the next one are said
// once, by the window that finishes them (the last window keeps its own).
TEST(WhisperRun, WindowsAndSegmentsStayInsideTheAudio) {
    struct Case {
        const char * name;
        double pair;
        int32_t samples;
        std::vector<Segment> segments;
    } cases[] = {
        {"45 s, long form", 20.0, 16000 * 45,
         {{"hello world", 0, 20000}, {"hello world", 20000, 40000}, {"hello world", 40000, 45000}}},
        {"5 s, short form", 20.0, 16000 * 5, {{"hello world", 0, 5000}}},
        {"exactly one window", 20.0, 480000, {{"hello world", 0, 20000}, {"hello world", 20000, 30000}}},
        {"one window and one sample", 20.0, 480001, {{"hello world", 0, 20000}, {"hello world", 20000, 30000}}},
        {"5 s in 2 s steps", 2.0, 16000 * 5,
         {{"hello world", 0, 2000}, {"hello world", 2000, 4000}, {"hello world", 4000, 5000}}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WhisperSpec spec;
        spec.chain = open_tail_chain(c.pair);
        const Files f = write_pair(dir, "tail", spec);
        ModelPtr model = load(f.gguf);
        ASSERT_NE(model, nullptr);
        SessionPtr s = session(model.get());
        const auto p = params();
        const Result r = run(s.get(), signal(c.samples), &p);
        ASSERT_EQ(r.status, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(r.segments, c.segments);
        // The last window's unfinished words are said by no later window: they stay.
        std::string text;
        for (const Segment & seg : c.segments) text += seg.text + " ";
        EXPECT_EQ(r.text, text + "the cat");
        EXPECT_EQ(r.traces.size(), c.segments.size());
    }
}

// Stops the run at the third poll after the first window closed: inside the
// second window's steps.
struct StopInTheSecondWindow {
    explicit StopInTheSecondWindow(transcribe_session * session) : s(session) {
        transcribe_session_set_abort_callback(
            s,
            [](void * u) {
                auto * w = static_cast<StopInTheSecondWindow *>(u);
                if (wh::n_chunk_traces(w->s) < 1) return false;
                return ++w->after >= 3;
            },
            this);
    }
    transcribe_session * s;
    int after = 0;
};

// A run stopped inside the window that was to say the first window's
// unfinished words again keeps them in its text.
TEST(WhisperRun, AbortKeepsTheWordsTheNextWindowWasToSay) {
    TempDir dir;
    WhisperSpec spec;
    spec.chain = open_tail_chain(20.0);
    const Files f = write_pair(dir, "tail", spec);
    ModelPtr model = load(f.gguf);
    ASSERT_NE(model, nullptr);
    SessionPtr s = session(model.get());
    StopInTheSecondWindow stop(s.get());
    const auto p = params();
    const Result r = run(s.get(), signal(16000 * 45), &p);
    EXPECT_EQ(r.status, TRANSCRIBE_STATUS_ABORTED);
    EXPECT_EQ(r.text, "hello world the cat");
    EXPECT_EQ(r.segments, (std::vector<Segment>{{"hello world", 0, 20000}}));
    EXPECT_EQ(r.traces.size(), 1u);
}

TEST(WhisperRun, SampledRunsWithAFixedSeedRepeat) {
    ModelPtr model = load(files().random_ml().gguf);
    SessionPtr s = session(model.get());
    const std::vector<float> pcm = signal(16000 * 45, 300.0f);
    transcribe_whisper_run_ext e = ext_defaults();
    e.temperature = 0.7f;
    e.temperature_increment = 0.0f;
    e.seed = 42;
    const auto p = params(TRANSCRIBE_TIMESTAMPS_AUTO, "en", &e);
    const Result a = run(s.get(), pcm, &p);
    const Result b = run(s.get(), pcm, &p);
    ASSERT_EQ(a.status, TRANSCRIBE_STATUS_OK) << a;
    EXPECT_GE(a.traces.size(), 2u);
    EXPECT_FALSE(a.text.empty());
    EXPECT_EQ(a, b);
    expect_same_traces(a, b, "seed 42");
    // Another seed samples other tokens.
    e.seed = 43;
    const Result c = run(s.get(), pcm, &p);
    EXPECT_NE(a.raw, c.raw);
}

TEST(WhisperRun, AbortInTheSecondWindowKeepsTheFirst) {
    ModelPtr model = load(files().story_ml().gguf);
    SessionPtr s = session(model.get());
    StopInTheSecondWindow stop(s.get());
    const auto p = params();
    const Result r = run(s.get(), signal(16000 * 45), &p);
    EXPECT_EQ(r.status, TRANSCRIBE_STATUS_ABORTED);
    EXPECT_EQ(r.text, "hello world the cat");
    EXPECT_EQ(r.segments, kStory);
    EXPECT_EQ(r.traces.size(), 1u);
    EXPECT_TRUE(s->aborted);
}

// Conditioning on earlier windows with a prompt that fills the budget: the
// words of the windows before and the prompt share that budget, so however
// many windows a run has, each decoder prompt leaves room to speak. A
// 64-position decoder (a budget of 31, as 223 is for the usual 448) shows it
// in five windows.
TEST(WhisperRun, APromptBeforeEveryWindowLeavesRoomInLongRuns) {
    ModelPtr model = load(files().story_short_ctx().gguf);
    ASSERT_NE(model, nullptr);
    SessionPtr s = session(model.get());
    const std::vector<float> pcm = signal(16000 * 125);
    std::vector<int32_t> prompt(31);
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = 1000 + static_cast<int32_t>(i);
    std::string story5;
    for (int i = 0; i < 5; ++i) story5 += i ? " hello world the cat" : "hello world the cat";
    struct Case {
        const char * name;
        int32_t condition;
    } cases[] = {
        {"the prompt before the first window only", TRANSCRIBE_WHISPER_PROMPT_FIRST_SEGMENT},
        {"the prompt before every window", TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS},
    };
    for (const Case & c : cases) {
        transcribe_whisper_run_ext e = ext_defaults();
        e.prompt_tokens = prompt.data();
        e.n_prompt_tokens = prompt.size();
        e.prompt_condition = c.condition;
        e.condition_on_prev_tokens = true;
        e.max_prompt_tokens = 0;  // half the decoder context less one
        const auto p = params(TRANSCRIBE_TIMESTAMPS_AUTO, nullptr, &e);
        const Result r = run(s.get(), pcm, &p);
        ASSERT_EQ(r.status, TRANSCRIBE_STATUS_OK) << c.name;
        EXPECT_EQ(r.text, story5) << c.name;
        EXPECT_EQ(r.traces.size(), 5u) << c.name;
        EXPECT_EQ(r.segments.size(), 10u) << c.name;
    }
}

TEST(WhisperRun, TemperatureFallbackAndSilentWindows) {
    ModelPtr model = load(files().story_ml().gguf);
    SessionPtr s = session(model.get());
    const std::vector<float> pcm = signal(16000 * 45);
    struct Case {
        const char * name;
        float increment, ratio_threshold, logprob_threshold, no_speech_threshold;
        float kept_temperature;
        int32_t kept_index;
        bool skipped;
        const char * text;
    } cases[] = {
        {"accepted at once", 0.2f, 2.4f, -1.0f, 0.6f, 0.0f, 0, false, "hello world the cat hello world the cat"},
        {"every attempt fails the ratio: the last is kept", 0.2f, 0.0f, -1.0f, 0.6f, 1.0f, 5, false,
         "hello world the cat hello world the cat"},
        {"no increment: one attempt", 0.0f, 0.0f, -1.0f, 0.6f, 0.0f, 0, false,
         "hello world the cat hello world the cat"},
        {"judged silent: no text, no further temperature", 0.2f, 2.4f, 1.0f, -1.0f, 0.0f, 0, true, ""},
    };
    for (const Case & c : cases) {
        transcribe_whisper_run_ext e = ext_defaults();
        e.temperature_increment = c.increment;
        e.compression_ratio_threshold = c.ratio_threshold;
        e.logprob_threshold = c.logprob_threshold;
        e.no_speech_threshold = c.no_speech_threshold;
        e.seed = 1;
        const auto p = params(TRANSCRIBE_TIMESTAMPS_AUTO, nullptr, &e);
        const Result r = run(s.get(), pcm, &p);
        ASSERT_EQ(r.status, TRANSCRIBE_STATUS_OK) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        ASSERT_EQ(r.traces.size(), 2u) << c.name;
        for (const auto & t : r.traces) {
            EXPECT_FLOAT_EQ(t.temperature, c.kept_temperature) << c.name;
            EXPECT_EQ(t.temperature_index, c.kept_index) << c.name;
            EXPECT_EQ(t.skipped, c.skipped) << c.name;
        }
        if (c.skipped) {
            EXPECT_TRUE(r.segments.empty()) << c.name;
            EXPECT_EQ(r.traces[1].t0_ms, 30000) << c.name;  // a skipped window moves on by its frames
        }
    }
}

TEST(WhisperRun, LanguagesTasksAndTheRunsOwnRefusals) {
    ModelPtr ml = load(files().story_ml().gguf);
    ModelPtr en = load(files().story_en().gguf);
    SessionPtr sml = session(ml.get());
    SessionPtr sen = session(en.get());
    const std::vector<float> pcm = signal(16000);
    // A language given is used and not reported back.
    auto p = params(TRANSCRIBE_TIMESTAMPS_AUTO, "fr");
    Result r = run(sml.get(), pcm, &p);
    ASSERT_EQ(r.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(r.language, "");
    p = params(TRANSCRIBE_TIMESTAMPS_AUTO, "en");
    EXPECT_EQ(run(sen.get(), pcm, &p).status, TRANSCRIBE_STATUS_OK);
    // Refusals the engine makes before the family sees the run.
    p = params(TRANSCRIBE_TIMESTAMPS_AUTO, "de");
    EXPECT_EQ(run(sen.get(), pcm, &p).status, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
    p = params(TRANSCRIBE_TIMESTAMPS_WORD);
    EXPECT_EQ(run(sml.get(), pcm, &p).status, TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS);
    p = params();
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    EXPECT_EQ(run(sen.get(), pcm, &p).status, TRANSCRIBE_STATUS_UNSUPPORTED_TASK);

    // The family's own checks, for callers that reach it directly.
    struct Case {
        const char * name;
        bool english;
        int32_t task, timestamps;
        const char * language;
        transcribe_status status;
        const char * message;
    } cases[] = {
        {"WORD timestamps", false, 0, TRANSCRIBE_TIMESTAMPS_WORD, nullptr, TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS, nullptr},
        {"translate on an English-only model", true, 1, 1, nullptr, 1,
         "whisper run: this model does not support translate (non-multilingual variant)"},
        {"another language on an English-only model", true, 0, 1, "de", 1,
         "whisper run: language 'de' is not supported by this non-multilingual model (only 'en')"},
        {"a language outside the table", false, 0, 1, "xx", 1,
         "whisper run: language 'xx' not in model's language table — cannot build decoder prompt"},
    };
    for (const Case & c : cases) {
        transcribe_run_params rp = params(c.timestamps, c.language);
        rp.task = c.task;
        LogCapture log;
        transcribe_session * s = c.english ? sen.get() : sml.get();
        EXPECT_EQ(wh::whisper_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp), c.status) << c.name;
        if (c.message) {
            EXPECT_EQ(log.errors(), std::vector<std::string>{c.message}) << c.name;
        } else {
            EXPECT_TRUE(log.errors().empty()) << c.name;
        }
    }
    // Translation takes the translate token on a multilingual model (the story does not depend on it).
    p = params();
    p.task = TRANSCRIBE_TASK_TRANSLATE;
    EXPECT_EQ(run(sml.get(), pcm, &p).status, TRANSCRIBE_STATUS_OK);
    // A prompt that fills the decoder context fails the run rather than being cut.
    std::vector<int32_t> long_prompt(446, 601);
    transcribe_whisper_run_ext e = ext_defaults();
    e.prompt_tokens = long_prompt.data();
    e.n_prompt_tokens = long_prompt.size();
    e.max_prompt_tokens = 446;
    p = params(TRANSCRIBE_TIMESTAMPS_AUTO, nullptr, &e);
    LogCapture log;
    EXPECT_EQ(run(sml.get(), pcm, &p).status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "whisper run: prefix length 450 exceeds decoder context 448"))
        << log.all();
}

// Whisper translates into English only: a run or a batch asked for another
// target language is refused, not answered in English.
TEST(WhisperRun, TranslationIntoAnotherLanguageThanEnglishIsRefused) {
    struct Case {
        const char * target;
        transcribe_status status;
    } cases[] = {
        {nullptr, TRANSCRIBE_STATUS_OK},
        {"", TRANSCRIBE_STATUS_OK},
        {"en", TRANSCRIBE_STATUS_OK},
        {"de", TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE},
        {"fr", TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE},
    };
    for (const std::string * path : {&files().story_ml().gguf, &files().story_ml().bin}) {
        ModelPtr model = load(*path);
        ASSERT_NE(model, nullptr);
        SessionPtr s = session(model.get());
        const std::vector<float> pcm = signal(16000);
        for (const Case & c : cases) {
            const std::string what = *path + " target " + (c.target ? c.target : "(none)");
            auto p = params();
            p.task = TRANSCRIBE_TASK_TRANSLATE;
            p.target_language = c.target;
            LogCapture log;
            const Result r = run(s.get(), pcm, &p);
            EXPECT_EQ(r.status, c.status) << what;
            if (c.status == TRANSCRIBE_STATUS_OK) {
                EXPECT_EQ(r.text, "hello world the cat") << what;
                EXPECT_TRUE(log.errors().empty()) << what;
            } else {
                EXPECT_EQ(log.errors(), std::vector<std::string>{"whisper run: translation is into English only; "
                                                                 "target language '" +
                                                                 std::string(c.target) + "' is not available"})
                    << what;
            }
            const float * one[] = {pcm.data()};
            const int32_t counts[] = {static_cast<int32_t>(pcm.size())};
            EXPECT_EQ(transcribe_run_batch(s.get(), one, counts, 1, &p), c.status) << what;
        }
    }
}

// The same weights from GGUF and from .bin give identical results, greedy
// and sampled, with and without timestamps, and a second run on a session
// (reusing its caches) repeats the first.
TEST(WhisperRun, BothFileFormsGiveIdenticalResults) {
    struct Case {
        const char * name;
        bool english;
        int32_t timestamps;
        float temperature;
        int32_t seconds;
    } cases[] = {
        {"multilingual, greedy", false, TRANSCRIBE_TIMESTAMPS_AUTO, 0.0f, 4},
        {"multilingual, sampled, no timestamps", false, TRANSCRIBE_TIMESTAMPS_NONE, 0.8f, 6},
        {"English, greedy", true, TRANSCRIBE_TIMESTAMPS_SEGMENT, 0.0f, 40},
    };
    for (const Case & c : cases) {
        const Files & f = c.english ? files().random_en() : files().random_ml();
        ModelPtr g = load(f.gguf);
        ModelPtr b = load(f.bin);
        ASSERT_NE(g, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->variant, c.english ? "whisper.en" : "whisper");
        SessionPtr sg = session(g.get());
        SessionPtr sb = session(b.get());
        transcribe_whisper_run_ext e = ext_defaults();
        e.temperature = c.temperature;
        e.temperature_increment = 0.0f;
        e.seed = 9;
        const auto p = params(c.timestamps, nullptr, &e);
        const std::vector<float> pcm = signal(16000 * c.seconds, 180.0f);
        const Result rg = run(sg.get(), pcm, &p);
        const Result rb = run(sb.get(), pcm, &p);
        ASSERT_EQ(rg.status, TRANSCRIBE_STATUS_OK) << c.name;
        EXPECT_FALSE(rg.raw.empty()) << c.name;
        EXPECT_EQ(rg, rb) << c.name;
        expect_same_traces(rg, rb, c.name);
        const Result again = run(sb.get(), pcm, &p);
        EXPECT_EQ(again, rb) << c.name;
        expect_same_traces(again, rb, c.name);
    }
}

// On a GPU-class back end the steps run through one reused step graph; the
// result equals the CPU's graph-per-step result.
TEST(WhisperRun, FixedStepGraphEqualsAGraphPerStep) {
    const Files & f = files().random_ml();
    // The fake GPU multiplies the stored F16 matrices: so does the CPU model.
    ModelPtr cpu;
    {
        ScopedEnv same_products("TRANSCRIBE_NO_BF16", "1");
        engine_test::LoadPaths per_step(engine_test::per_step_paths());
        cpu = load(f.gguf);
    }
    Result want, got;
    transcribe_whisper_run_ext e = ext_defaults();
    e.temperature_increment = 0.0f;
    const auto p = params(TRANSCRIBE_TIMESTAMPS_AUTO, "en", &e);
    const std::vector<float> pcm = signal(16000 * 3, 250.0f);
    {
        SessionPtr s = session(cpu.get());
        want = run(s.get(), pcm, &p);
    }
    {
        FakeGpu gpu;
        ModelPtr m = load(f.gguf);
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(wh::is_gpu_class(family_model(m.get()).plan.primary_kind));
        SessionPtr s = session(m.get());
        got = run(s.get(), pcm, &p);
        EXPECT_GT(family_session(s.get()).perf.steps, 0);
    }
    ASSERT_EQ(want.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(got, want);
}

}  // namespace
