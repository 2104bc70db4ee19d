// The words step against the fake word-timing worker.
#include <gtest/gtest.h>

#include <thread>

#include "engine/decode.h"
#include "refine/words.h"
#include "refine/worker_json.h"
#include "step_env.h"

namespace {

using namespace refine;
using rtest::levels;
namespace fs = std::filesystem;

// Only the part before the first "-" or "_" counts, and it must be a listed code of two letters.
// "fil" and "english" fail on length, "xx" is not in the list, and "-de" leaves an empty code.
TEST(WordsLanguage, TakesTheSupportedCodeOrAuto) {
    struct Case {
        std::optional<std::string> lang;
        std::optional<std::string> want;
    } cases[] = {
        {std::nullopt, "auto"}, {" Auto ", "auto"}, {"", "auto"},  {"pt-BR", "pt"}, {"EN_us", "en"},
        {"zh", "zh"},           {"fil", std::nullopt}, {"english", std::nullopt}, {"e", std::nullopt}, {"xx", std::nullopt},
        {"-de", std::nullopt},
    };
    for (const auto & c : cases) EXPECT_EQ(words_language(c.lang), c.want) << c.lang.value_or("<none>");
}

TEST(WordsPlacement, MapsRecordingTimesThroughTheRanges) {
    // The recording holds the two ranges back to back: its seconds 0 to 10 are 10 to 20 of the
    // meeting, and 10 to 20 are 50 to 60. So 12.3456 lies 2.3456 into the second range. 25 is past
    // the end and NAN compares false with everything, so both land on the last end, 60.
    const std::vector<TimeRange> ranges{{10, 20}, {50, 60}};
    struct Case {
        double t, want;
    } cases[] = {{12.3456, 52.3456}, {5, 15}, {15, 55}, {25, 60}, {0, 10}, {NAN, 60}};
    for (const auto & c : cases) EXPECT_DOUBLE_EQ(place_time(c.t, ranges), c.want) << c.t;
    EXPECT_EQ(place_time(7.5, {}), 7.5);
    EXPECT_EQ(round_ms(place_time(12.3456, ranges)), 52.346);
}

TEST(WordsProgress, SharesFollowTheSectionsLengths) {
    // Lengths of 30 and 10 seconds give shares of 0.75 and 0.25.
    const auto by_length = section_shares({{"a", {{0, 30}}}, {"b", {{40, 50}}}});
    EXPECT_DOUBLE_EQ(by_length[0].share, 0.75);
    EXPECT_DOUBLE_EQ(by_length[1].start, 0.75);
    // Section b has no ranges and so no known length; all sections then weigh the same.
    const auto equal = section_shares({{"a", {{0, 30}}}, {"b", {}}});
    EXPECT_DOUBLE_EQ(equal[0].share, 0.5);
    EXPECT_DOUBLE_EQ(equal[1].start, 0.5);
    // 0.25 + 0.5 × (0.5 + 1) / 2 is 0.625. In the next line a worker progress of 2.0 is cut to 1,
    // and in the last one zero channels count as one and the result 1.0 is capped.
    EXPECT_DOUBLE_EQ(words_progress(0.25, 0.5, 0.5, 1, 2), 0.625);
    EXPECT_DOUBLE_EQ(words_progress(0.25, 0.5, 2.0, 1, 2), 0.75);
    EXPECT_DOUBLE_EQ(words_progress(0.5, 0.5, 1.0, 0, 0), 0.99);
}

class WordsStep : public ::testing::Test {
protected:
    rtest::StepEnv env;
    RefineStartRequest req = rtest::StepEnv::request({"words"});
    // Only the small model is installed by default, so a test that wants the full one has to add
    // it.
    void SetUp() override { env.install("words.transcribe-2-nano", "2.0-nano-q8_0"); }
    // Each call registers a new job, so no status carries over from an earlier run in the same
    // test. An empty result means done or skipped; a text is the failure.
    std::optional<std::string> run(std::string & id) {
        id = env.job(req);
        return run_words_step(id, env.folders, req, env.cancel);
    }
};

TEST_F(WordsStep, StereoRunsSystemSoundFirstAndSortsTheWords) {
    // The microphone speaks from 0.5 s, louder than the system sound, which
    // speaks from 0 s and again from 0.5 s (a word at the same start on
    // both channels).
    const auto mic = levels({{0.5, 0}, {0.5, 4}});
    const auto sys = levels({{0.5, 1}, {0.5, 3}});
    env.record("a", 2, rtest::interleave(mic, sys));
    req.channel = "stereo";
    req.lang = "de";
    // The one second of audio stands for 100 to 101 of the meeting, so every expected time below
    // is shifted by 100.
    req.sections = {{"a", {{100, 101}}}};
    std::string id;
    ASSERT_FALSE(run(id));
    const auto runs = env.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0][0], "--model");
    EXPECT_EQ(fs::path(runs[0][1]).parent_path().filename(), "words.transcribe-2-nano");
    // The first four arguments are the model and audio flags with their paths; the fixed ones
    // begin at index 4.
    EXPECT_EQ(std::vector<std::string>(runs[0].begin() + 4, runs[0].end()),
              (std::vector<std::string>{"--lang", "de", "--mode", "clean"}));
    const auto s = env.status(id);
    const auto & w = s.sectionWords.at("a");
    // Two words come from the system sound and one from the microphone, whose silent first half
    // adds none.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].word, "w1");
    EXPECT_EQ(w[0].channel, "sys");
    EXPECT_EQ(w[0].start, 100.0);
    EXPECT_EQ(w[1].channel, "sys");  // equal starts: the system sound first
    EXPECT_EQ(w[1].start, 100.5);
    EXPECT_EQ(w[2].channel, "mic");
    EXPECT_EQ(w[2].start, 100.5);
    // The word ends at 1.0, the very end of the range, where placing falls through to the range's
    // end, 101.
    EXPECT_EQ(w[2].end, 101.0);
    EXPECT_EQ(s.words->status, "done");
    EXPECT_EQ(s.words->progress, 1.0);
    EXPECT_EQ(s.words->pluginId, "words.transcribe-2-nano");
    EXPECT_EQ(s.words->pluginVersion, "2.0-nano-q8_0");
    EXPECT_EQ(s.words->sectionsDone, 1u);
    EXPECT_EQ(s.words->sectionsTotal, 1u);
    EXPECT_EQ(s.sectionLayout.at("a"), "stereo");
}

// 8 and 32 lie on either side of the memory limit. Memory decides only the order of preference, so
// a large machine still falls back to the small model. A plugin named in the request gets no such
// fallback: it is used even with little memory, and refused if absent.
TEST_F(WordsStep, TheMachineAndTheRequestChooseThePlugin) {
    env.record("a", 1, levels({{0.5, 1}}));
    req.sections = {{"a", {}}};
    struct Case {
        bool full_installed;
        uint64_t ram;
        std::optional<std::string> named;
        std::optional<std::string> want;  // none: refused
    } cases[] = {
        {true, 8, std::nullopt, "words.transcribe-2-nano"},
        {true, 32, std::nullopt, "words.transcribe-2"},
        {false, 32, std::nullopt, "words.transcribe-2-nano"},
        {false, 32, "words.transcribe-2", std::nullopt},
        {true, 8, "words.transcribe-2", "words.transcribe-2"},
    };
    for (const auto & c : cases) {
        // Removes what an earlier case installed, so that each case decides for itself whether the
        // full model is there.
        fs::remove_all(env.root / "data" / "com.tavelle.ossler" / "plugins" / "words.transcribe-2");
        if (c.full_installed) env.install("words.transcribe-2");
        refine::testing::set_machine(refine::testing::Machine{15, c.ram});
        req.wordsPluginId = c.named;
        std::string id;
        const auto failure = run(id);
        if (c.want) {
            EXPECT_FALSE(failure) << *failure;
            EXPECT_EQ(env.status(id).words->pluginId, c.want);
        } else {
            EXPECT_EQ(failure, "The words model is not installed.");
        }
    }
}

TEST_F(WordsStep, SectionFailuresAreKeptPerSection) {
    env.record("b", 1, levels({{0.5, 1}}));
    req.sections = {{"missing", {}}, {"b", {}}};
    std::string id;
    // One stored section is enough for the step to succeed; the failed one shows up only in its
    // own error.
    ASSERT_FALSE(run(id));
    auto s = env.status(id);
    EXPECT_EQ(s.sectionErrors.at("missing"), "The recording of this section is missing.");
    EXPECT_EQ(s.sectionWords.count("missing"), 0u);
    EXPECT_EQ(s.sectionWords.at("b").size(), 1u);
    EXPECT_EQ(s.words->status, "done");
    // A failed section counts as done too, otherwise the count would never reach the total.
    EXPECT_EQ(s.words->sectionsDone, 2u);

    req.sections = {{"missing", {}}};
    // With no section stored, the first section error becomes the result of the whole step.
    EXPECT_EQ(run(id), "The recording of this section is missing.");

    ::setenv("FAKE_LEXSTAMP", "fail", 1);
    req.sections = {{"b", {}}};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(id), "The words model did not finish this section. Try again.");
    // The exit code goes to stderr alone; the user gets the general text.
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("ended with exit code 1: transcribe;"), std::string::npos);
    EXPECT_EQ(env.status(id).sectionErrors.at("b"), "The words model did not finish this section. Try again.");

    ::setenv("FAKE_LEXSTAMP", "garbage", 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(id), "The words model did not finish this section. Try again.");
    // Here the worker's run itself succeeds and reading its output fails. The comparison is exact,
    // so any further line on stderr breaks the test.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[refine] lexstamp wrote no result: Data at line 1, column 25\n");
}

TEST_F(WordsStep, EmptyPlansAndEmptyRequestsEndDone) {
    env.record("a", 1, levels({{0.5, 1}}));
    // Asking this one-channel recording for "mic" starts no worker, yet the section is stored with
    // an empty word list and counted.
    req.channel = "mic";
    req.sections = {{"a", {}}};
    std::string id;
    ASSERT_FALSE(run(id));
    auto s = env.status(id);
    EXPECT_TRUE(s.sectionWords.at("a").empty());
    EXPECT_EQ(s.words->sectionsDone, 1u);
    EXPECT_TRUE(env.runs().empty());
    // Without sections the loop never runs, no error exists, and the step goes straight to done.
    req.sections.clear();
    ASSERT_FALSE(run(id));
    s = env.status(id);
    EXPECT_EQ(s.words->status, "done");
    EXPECT_EQ(s.words->progress, 1.0);
    EXPECT_TRUE(s.sectionWords.empty());
}

TEST_F(WordsStep, AnUnsupportedLanguageSkipsTheStep) {
    req.lang = "english";
    std::string id;
    ASSERT_FALSE(run(id));
    const auto s = env.status(id);
    EXPECT_EQ(s.words->status, "skipped");
    EXPECT_EQ(s.words->detail, "Better words are not available for this language.");
    // The language is checked before a plugin is chosen, so none is entered in the status.
    EXPECT_FALSE(s.words->pluginId);
}

TEST_F(WordsStep, BlankWordsAreDroppedAndEndsNeverPrecedeStarts) {
    rtest::TempDir bin;
    // The fake answers with a blank word, a word "b" whose end lies before its start, and then an
    // earlier word "a". The step must drop the first, raise the end of "b" to its start (12.0) and
    // put "a" in front.
    rtest::script(bin / "lexstamp", R"(echo '{"text":"x","words":[{"word":" ","start":0,"end":1},{"word":"b","start":2,"end":1},{"word":"a","start":0.1234,"end":0.5}]}')");
    env.workers_in(bin.path());
    env.record("a", 1, levels({{3, 1}}));
    req.sections = {{"a", {{10, 13}}}};
    std::string id;
    ASSERT_FALSE(run(id));
    const auto w = env.status(id).sectionWords.at("a");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].word, "a");
    // 10 + 0.1234 rounded to milliseconds.
    EXPECT_EQ(w[0].start, 10.123);
    EXPECT_EQ(w[1].word, "b");
    EXPECT_EQ(w[1].start, 12.0);
    EXPECT_EQ(w[1].end, 12.0);
}

TEST_F(WordsStep, ALiveRequestHoldsTheDecodeTurnWhileTheWorkerRuns) {
    rtest::TempDir bin;
    rtest::script(bin / "lexstamp", "sleep 0.4\necho '{\"words\":[]}'");
    env.workers_in(bin.path());
    env.record("a", 1, levels({{0.5, 1}}));
    req.sections = {{"a", {}}};
    req.live = true;
    const std::string id = env.job(req);
    MonoClock::time_point worker_seen{}, turn_taken{};
    // Waits until the worker has its process group and only then asks for the decode turn, which
    // it should get only once the step lets go of it.
    std::thread live([&] {
        while (!refine::testing::group_of(id)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        worker_seen = MonoClock::now();
        auto turn = engine::decode_turn();
        turn_taken = MonoClock::now();
    });
    ASSERT_FALSE(run_words_step(id, env.folders, req, env.cancel));
    live.join();
    // The worker sleeps 400 ms; the 100 ms of slack cover the delay until the thread notices it.
    EXPECT_GE(turn_taken - worker_seen, std::chrono::milliseconds(300));
}

TEST_F(WordsStep, ACancelWhileTheWorkerRunsEndsTheStep) {
    ::setenv("FAKE_LEXSTAMP", "sleep", 1);
    env.record("a", 1, levels({{0.5, 1}}));
    env.record("b", 1, levels({{0.5, 1}}));
    req.sections = {{"a", {}}, {"b", {}}};
    const std::string id = env.job(req);
    // Waits for the log line as well as the process group, so that the fake has recorded its run
    // before the cancel and the count below is exact.
    std::thread canceller([&] {
        while (!refine::testing::group_of(id) || env.runs().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel_job(id);
    });
    EXPECT_EQ(run_words_step(id, env.folders, req, env.cancel), "Cancelled.");
    canceller.join();
    const auto s = env.status(id);
    // A cancel is not stored as a section's error, and section b is never started.
    EXPECT_TRUE(s.sectionErrors.empty());
    EXPECT_EQ(env.runs().size(), 1u);
}

}  // namespace
