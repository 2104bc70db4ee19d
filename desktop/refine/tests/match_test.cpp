// The match step: cover, places, the request file and the worker's scores.
#include <gtest/gtest.h>

#include <thread>

#include "refine/match.h"
#include "step_env.h"

namespace {

using namespace refine;
using rtest::levels;

// Checks the match step from its helpers up to whole runs. Spans are merged into a cover, phrases
// and groups get places in the joined recording, the places go to the worker as JSON, and the rows
// it writes are spread back over the phrases. The fixture then runs the step on a four-second
// recording, with FAKE_PARLSIFT choosing how the worker behaves.
SplitSpan sp(const char * id, double a, double b, double m) { return SplitSpan{id, a, b, m}; }

TEST(MatchCover, MergesTouchingSpansOfOneOffset) {
    // Each of the five spans has meeting time minus audio time equal to 10 and begins where
    // another ends, so phrases and both groups fold into one run.
    MatchInput m;
    m.phrases = {sp("a", 0, 1, 10), sp("a", 1, 2, 11)};
    m.groups = {{sp("a", 2, 3, 12), sp("a", 3, 4, 13)}, {sp("a", 4, 5, 14)}};
    auto cover = match_cover(m);
    ASSERT_EQ(cover.size(), 1u);
    EXPECT_EQ(cover[0].audioStart, 0.0);
    EXPECT_EQ(cover[0].audioEnd, 5.0);
    EXPECT_EQ(cover[0].meetingStart, 10.0);
    // Overlapping spans whose offsets differ by 2 ms stay apart (a span
    // joins only the run just before it); other sections get runs of their own.
    m.phrases = {sp("a", 0, 2, 10), sp("b", 0, 1, 0)};
    // In section a the offsets are 10, 10.002 and 10 again. The last span lies inside the second
    // one's audio but is 2 ms off it, so a gives three runs and b the fourth.
    m.groups = {{sp("a", 1, 3, 11.002)}, {sp("a", 2.5, 3, 12.5)}};
    cover = match_cover(m);
    ASSERT_EQ(cover.size(), 4u);
}

TEST(MatchPlaces, NeedAtLeastAThirdOfASecond) {
    // One piece: meeting 10..12 at 0..2 of the joined recording; another
    // at meeting 20..21 at 2.3..3.3.
    const std::vector<JoinedPiece> pieces{{0, 2, 10}, {2.3, 3.3, 20}};
    struct Case {
        SplitSpan span;
        std::optional<std::pair<double, double>> place;
    } cases[] = {
        {sp("a", 0, 0.25, 10.5), std::nullopt},
        {sp("a", 0, 0.5, 10.5), std::make_pair(0.5, 1.0)},
        {sp("a", 0, 1, 11.8), std::nullopt},          // only 0.2 s inside
        {sp("a", 0, 1, 11.6), std::make_pair(1.6, 2.0)},  // reaches past the audio: placed over what exists
        {sp("a", 0, 0.5, 20.12345), std::make_pair(2.423, 2.923)},
        {sp("a", 0, 1, 30), std::nullopt},
    };
    for (const auto & c : cases) {
        // A place is the piece's start plus the distance in meeting time. 20.12345 lies 0.12345 s
        // into the second piece, so 2.3 becomes 2.42345, rounded to 2.423. The cases bracket the
        // shortest length: 0.25 s is refused, 0.4 s is kept.
        const auto p = plan_match(c.span, pieces);
        ASSERT_EQ(p.has_value(), c.place.has_value()) << c.span.meetingStart;
        if (p) {
            // Compared exactly, so the rounding to whole milliseconds is checked too.
            EXPECT_EQ(std::make_pair(p->start, p->end), *c.place) << c.span.meetingStart;
        }
    }
}

TEST(MatchFile, ListsGroupsThenPhrasesWithTheirPlaces) {
    MatchPlan plan;
    // The phrase without a place leaves no gap in the request: the file lists two phrases, not
    // three.
    plan.phrases = {Place{1.235, 2.0}, std::nullopt, Place{0, 0.5}};
    // An empty group keeps its brackets, so the groups after it would not move up in the list.
    plan.groups = {{Place{3, 4}}, {}};
    EXPECT_EQ(match_file(plan),
              R"({"groups":[[{"end":4.0,"start":3.0}],[]],"phrases":[{"end":2.0,"start":1.235},{"end":0.5,"start":0.0}]})");
    EXPECT_FALSE(scores_with_no_phrase(plan.phrases));
    // With no phrase placed, the answer is one empty row per phrase, which stands in for a
    // worker's run.
    EXPECT_EQ(scores_with_no_phrase({std::nullopt, std::nullopt}), std::vector<ScoreRow>(2));
    EXPECT_EQ(match_args("/m", "/t/j.wav", "/t/match.json"),
              (std::vector<std::string>{"--models", "/m", "--audio", "/t/j.wav", "--match", "/t/match.json"}));
}

TEST(MatchOutput, ChecksTheShapeAndSpreadsRowsOverPhrases) {
    MatchPlan plan;
    // Three of the four phrases have a place, so the worker owes three rows. Its second row
    // belongs to the third phrase and its last row to the fourth.
    plan.phrases = {Place{0, 1}, std::nullopt, Place{1, 2}, Place{2, 3}};
    // Blank lines, an unknown key and a bare outer array are accepted. A missing row, a fourth
    // column, a score of 1.2 or a repeated key makes the whole output unusable; 1 and -1 still
    // pass.
    struct Case {
        const char * out;
        const char * log;  // nullptr: read
    } cases[] = {
        {"\n\n{\"scores\":[[0.1,0.2,0.3],[1,-1,0],[0,0,0]],\"model\":\"x\"}\n\n", nullptr},
        {"[[[0.1,0.2,0.3],[1,-1,0],[0,0,0]]]", nullptr},
        {"{\"scores\":[[0.1,0.2,0.3],[1,-1,0]]}", "[refine] parlsift wrote scores of another shape than the request\n"},
        {"{\"scores\":[[0.1,0.2,0.3,0.4],[1,-1,0],[0,0,0]]}", "[refine] parlsift wrote scores of another shape than the request\n"},
        {"{\"scores\":[[0.1,0.2,1.2],[1,-1,0],[0,0,0]]}", "[refine] parlsift wrote scores of another shape than the request\n"},
        {"{\"scores\":[[0.1,\"x\",0.3]]}", "[refine] parlsift wrote no scores: Data at line 1, column 26\n"},
        {"{\"scores\":[],\"scores\":[]}", "[refine] parlsift wrote no scores: Data at line 1, column 25\n"},
        {"", "[refine] parlsift wrote no scores: Eof at line 1, column 0\n"},
    };
    for (const auto & c : cases) {
        ::testing::internal::CaptureStderr();
        // The width of a row comes from the 3 given here, as the plan lists no groups.
        const auto r = parse_match_output(c.out, plan, 3);
        const std::string log = ::testing::internal::GetCapturedStderr();
        if (!c.log) {
            ASSERT_TRUE(r) << c.out;
            ASSERT_EQ(r->size(), 4u);
            EXPECT_EQ((*r)[0], ScoreRow(std::vector<double>{0.1, 0.2, 0.3}));
            EXPECT_FALSE((*r)[1]);
            EXPECT_EQ((*r)[3], ScoreRow(std::vector<double>{0, 0, 0}));
            EXPECT_EQ(log, "");
        } else {
            EXPECT_FALSE(r) << c.out;
            EXPECT_EQ(log, c.log) << c.out;
        }
    }
}

class MatchStep : public ::testing::Test {
protected:
    rtest::StepEnv env;
    RefineStartRequest req = rtest::StepEnv::request({"match"});
    void SetUp() override {
        env.install(kSeparatorId);
        // Voice A (level 2) from 0 to 2 s, voice B (level 5) from 2 to 4 s.
        env.record("a", 1, levels({{2, 2}, {2, 5}}));
        // Tests fill this in; one resets it to see what a request without match input gives.
        req.match = MatchInput{};
    }
    std::string run(std::optional<std::string> * failure = nullptr) {
        const std::string id = env.job(req);
        // Called directly rather than through start_job, so the step has ended when this returns
        // and the status can be read at once.
        auto f = run_match_step(id, env.folders, req, env.cancel);
        // A caller that passes no pointer expects success, and a failure text then fails the test.
        if (failure) {
            *failure = f;
        } else {
            EXPECT_FALSE(f) << *f;
        }
        return id;
    }
};

TEST_F(MatchStep, ScoresEachPlacedPhraseAgainstEveryGroup) {
    // The first phrase lies in voice A and the last in voice B. The middle one is 0.2 s long, too
    // short for a place, so its row stays empty.
    req.match->phrases = {sp("a", 0.5, 1.5, 100.5), sp("a", 0, 0.2, 100), sp("a", 2.5, 3.5, 102.5)};
    // The third group lies past the four seconds of audio. The step still succeeds and the group
    // keeps its column in each row.
    req.match->groups = {{sp("a", 0, 2, 100)}, {sp("a", 2, 4, 102)}, {sp("a", 9, 10, 109)}};
    const std::string id = run();
    const auto s = env.status(id);
    ASSERT_TRUE(s.scores);
    ASSERT_EQ(s.scores->size(), 3u);
    ASSERT_TRUE((*s.scores)[0]);
    EXPECT_FALSE((*s.scores)[1]);
    ASSERT_EQ((*s.scores)[0]->size(), 3u);
    // Only the order of the scores is checked, not their values.
    EXPECT_GT((*s.scores)[0]->at(0), (*s.scores)[0]->at(1));
    EXPECT_GT((*s.scores)[2]->at(1), (*s.scores)[2]->at(0));
    EXPECT_EQ(s.speakers->status, "done");
    EXPECT_EQ(s.speakers->progress, 1.0);
    EXPECT_EQ(s.speakers->pluginId, "diarizer.community-1");
    EXPECT_TRUE(s.turns.empty());
    const auto runs = env.runs();
    ASSERT_EQ(runs.size(), 1u);
    // The recorded arguments leave out the program's name, so index 4 is the third option's name.
    EXPECT_EQ(runs[0][4], "--match");
}

TEST_F(MatchStep, WithoutAnyPlacedPhraseNoWorkerRuns) {
    // One phrase is too short and the other lies past the end of the audio.
    req.match->phrases = {sp("a", 0, 0.25, 100), sp("a", 9, 10, 109)};
    req.match->groups = {{sp("a", 0, 2, 100)}, {sp("a", 2, 4, 102)}};
    const auto s = env.status(run());
    EXPECT_EQ(s.scores, std::vector<ScoreRow>(2));
    EXPECT_EQ(s.speakers->status, "done");
    EXPECT_TRUE(env.runs().empty());
}

TEST_F(MatchStep, FailuresGiveTheirTexts) {
    req.match->phrases = {sp("a", 0, 1, 100)};
    struct Case {
        const char * name;
        // The first two groups must each have a place, or the step fails before any score is
        // stored.
        std::vector<std::vector<SplitSpan>> groups;
        const char * mode;
        std::string text;
    } cases[] = {
        {"first group without a place", {{sp("a", 9, 10, 109)}, {sp("a", 2, 4, 102)}}, "ok", "The recording of this section is missing."},
        {"second group without a place", {{sp("a", 0, 2, 100)}, {sp("a", 1, 1.2, 101)}}, "ok", "The recording of this section is missing."},
        {"missing recording", {{sp("a", 0, 2, 100)}, {sp("zz", 2, 4, 102)}}, "ok", "The recording of this section is missing."},
        {"worker fails", {{sp("a", 0, 2, 100)}, {sp("a", 2, 4, 102)}}, "fail", "The speaker separation did not finish. Try again."},
        {"worker writes garbage", {{sp("a", 0, 2, 100)}, {sp("a", 2, 4, 102)}}, "garbage", "The speaker separation did not finish. Try again."},
    };
    for (const auto & c : cases) {
        ::setenv("FAKE_PARLSIFT", c.mode, 1);
        req.match->groups = c.groups;
        std::optional<std::string> failure;
        ::testing::internal::CaptureStderr();
        const std::string id = run(&failure);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(failure, c.text) << c.name;
        EXPECT_FALSE(env.status(id).scores) << c.name;
    }
    req.match.reset();
    std::optional<std::string> failure;
    run(&failure);
    EXPECT_EQ(failure, "The Ossler could not start this task. Try again.");
    // The request still has no match input, yet the text is now about the system, so the machine
    // is checked first.
    refine::testing::set_machine(refine::testing::Machine{14, 16});
    run(&failure);
    EXPECT_EQ(failure, "Speaker separation needs macOS 15 or later.");
}

TEST_F(MatchStep, AWorkerPastTheTimeLimitIsKilled) {
    ::setenv("FAKE_PARLSIFT", "sleep", 1);
    refine::testing::set_match_limit(std::chrono::milliseconds(400));
    req.match->phrases = {sp("a", 0, 1, 100)};
    req.match->groups = {{sp("a", 0, 2, 100)}, {sp("a", 2, 4, 102)}};
    std::optional<std::string> failure;
    const auto started = MonoClock::now();
    ::testing::internal::CaptureStderr();
    run(&failure);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Put back before the checks, so that later tests run under the usual limit.
    refine::testing::set_match_limit(std::nullopt);
    EXPECT_EQ(failure, "The speaker separation did not finish. Try again.");
    // Far above the 400 ms limit, so that a slow machine still passes.
    EXPECT_LT(MonoClock::now() - started, std::chrono::seconds(10));
    EXPECT_NE(log.find("was ended at its time limit"), std::string::npos) << log;
}

}  // namespace
