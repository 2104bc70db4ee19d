// The speakers step (plain and split forms) and its pieces.
#include <gtest/gtest.h>

#include <thread>

#include "plugins/locks.h"
#include "refine/helper.h"
#include "refine/speakers.h"
#include "step_env.h"

namespace {

using namespace refine;
using rtest::levels;
namespace fs = std::filesystem;

// Needs at least n arguments: with fewer, the start iterator would lie past the end, which is
// undefined. The tests pass 4 to skip "--models", its folder, "--audio" and its path, which come
// first.
std::vector<std::string> tail_from(const std::vector<std::string> & args, std::size_t n) {
    return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(n), args.end());
}

// The batch size changes between 16 and 17 of ram: 16 still gives 8, 17 gives 32. The flags keep
// one order, batch size, speaker limit, threshold, and the comparison is of whole lists, so a flag
// in another place fails too.
TEST(SeparatorArgs, FollowTheMachineTheLimitAndTheThreshold) {
    struct Case {
        uint64_t ram;
        // An empty limit leaves "--max-speakers" out, and so does a limit of 1, as the row with 8
        // and 1u shows; 3 and 5 are passed on.
        std::optional<uint32_t> limit;
        // Written with three decimals when set, so 0.45 becomes "0.450"; when empty the flag is
        // left out.
        std::optional<double> threshold;
        std::vector<std::string> tail;
    } cases[] = {
        {16, std::nullopt, std::nullopt, {"--batch-size", "8"}},
        {17, std::nullopt, std::nullopt, {"--batch-size", "32"}},
        {8, 1u, std::nullopt, {"--batch-size", "8"}},
        {64, 5u, std::nullopt, {"--batch-size", "32", "--max-speakers", "5"}},
        {16, std::nullopt, 0.45, {"--batch-size", "8", "--threshold", "0.450"}},
        {16, 3u, 0.5, {"--batch-size", "8", "--max-speakers", "3", "--threshold", "0.500"}},
    };
    for (const auto & c : cases) {
        const auto args = separator_args("/p/d", "/t/joined.wav", c.ram, c.limit, c.threshold);
        EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
                  (std::vector<std::string>{"--models", "/p/d", "--audio", "/t/joined.wav"}));
        EXPECT_EQ(tail_from(args, 4), c.tail);
    }
}

TEST(DiarizeOutput, ReadsTurnsOrNamesTheFault) {
    struct Case {
        const char * out;
        std::size_t turns;  // or the fault's start
        // Null marks output that must parse. Otherwise it is the beginning of the expected text,
        // so a bare "Data" leaves the position open.
        const char * fault;
    } cases[] = {
        {"\n {\"turns\":[{\"start\":0,\"end\":1.5,\"voice\":2,\"x\":1}],\"voices\":1,\"extra\":true}\n", 1, nullptr},
        {"[[{\"start\":0,\"end\":1,\"voice\":1}],1]", 1, nullptr},
        {"{\"turns\":[],\"voices\":0}", 0, nullptr},
        {"", 0, "Eof at line 1, column 0"},
        {"{\"turns\":[],\"voices\":0}\n{\"turns\":[]}", 0, "Syntax at line 2, column 1"},
        {"{\"turns\":[", 0, "Eof at line 1, column 10"},
        {"{\"turns\":[]}", 0, "Data at line 1, column 12"},
        {"{\"turns\":[],\"voices\":-1}", 0, "Data"},
        {"{\"turns\":[{\"start\":0,\"end\":1,\"voice\":1.5}],\"voices\":1}", 0, "Data"},
        {"{\"turns\":[],\"voices\":1,\"voices\":2}", 0, "Data"},
    };
    for (const auto & c : cases) {
        const auto r = parse_diarize_output(c.out);
        if (!c.fault) {
            ASSERT_TRUE(std::holds_alternative<std::vector<WorkerTurn>>(r)) << c.out;
            EXPECT_EQ(std::get<std::vector<WorkerTurn>>(r).size(), c.turns);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.out;
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            EXPECT_EQ(std::get<std::string>(r).rfind(c.fault, 0), 0u) << std::get<std::string>(r);
        }
    }
}

// Plain rows from sections of the given lengths (seconds of one channel) and ranges.
std::vector<Row> rows_of(const std::vector<std::pair<double, std::vector<TimeRange>>> & sections, const std::string & channel = "mono") {
    // Each ReadSection points to its input, so the inputs are static to outlive the call. The next
    // call clears them, and pointers from an earlier call are then stale.
    static std::vector<RefineSectionInput> inputs;
    inputs.clear();
    std::vector<ReadSection> read;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        RefineSectionInput in;
        in.sectionId = "s";
        // One character is added, so the ids are digits only for the first ten sections.
        in.sectionId.push_back(static_cast<char>('0' + i));
        in.ranges = sections[i].second;
        inputs.push_back(std::move(in));
    }
    // A second loop, because the pointers may be taken only once inputs has stopped growing: a
    // push_back that reallocates would leave the earlier ones dangling.
    for (std::size_t i = 0; i < sections.size(); ++i)
        read.push_back(ReadSection{&inputs[i], DecodedPcm{levels({{sections[i].first, 1}}), 1}});
    RefineStartRequest req = rtest::StepEnv::request({"diarize"}, channel);
    return plain_rows(read, req);
}

// Two time scales meet here: a piece's start and end count seconds in the joined audio, while
// line_start is its place in the meeting. Each block builds rows from sections and checks how the
// one maps to the other.
TEST(PlainRows, LayTheSectionsOnTheMeetingsTimeLine) {
    {
        // Two sections without ranges, 60 s and 30 s.
        const auto rows = rows_of({{60, {}}, {30, {}}});
        ASSERT_EQ(rows.size(), 1u);
        ASSERT_EQ(rows[0].joined.pieces.size(), 2u);
        EXPECT_EQ(rows[0].joined.pieces[1].line_start, 60.0);
        // The turn crosses the border between the pieces at 60 s. They touch on the meeting's line
        // as well, so the two parts come back as one turn.
        const auto turns = map_turns({{59.9, 60.4, 1}}, rows[0].joined.pieces, "mono", 0);
        ASSERT_EQ(turns.size(), 1u);
        EXPECT_EQ(turns[0].start, 59.9);
        EXPECT_EQ(turns[0].end, 60.4);
    }
    {
        // Ranges [10, 20] and [30, 35] over 15 s of audio.
        const auto rows = rows_of({{15, {{10, 20}, {30, 35}}}});
        // The first piece holds joined seconds 0 to 10 and the second 10 to 15. The part from 9.9
        // to 10 lands at 10 + 9.9 = 19.9, and the rest starts at 30. The meeting has a hole
        // between 20 and 30, so the turn stays in two parts.
        const auto turns = map_turns({{9.9, 10.5, 1}}, rows[0].joined.pieces, "mono", 0);
        ASSERT_EQ(turns.size(), 2u);
        EXPECT_EQ(std::make_pair(turns[0].start, turns[0].end), std::make_pair(19.9, 20.0));
        EXPECT_EQ(std::make_pair(turns[1].start, turns[1].end), std::make_pair(30.0, 30.5));
    }
    {
        // 16 s of audio: the last range takes what is left.
        const auto rows = rows_of({{16, {{10, 20}, {30, 35}}}});
        const auto & p = rows[0].joined.pieces;
        ASSERT_EQ(p.size(), 2u);
        // The first range takes its full 10 s. The second is 5 s long by its numbers but gets the
        // remaining 6 s, so no audio is lost.
        EXPECT_EQ(p[0].end - p[0].start, 10.0);
        EXPECT_EQ(p[0].line_start, 10.0);
        EXPECT_EQ(p[1].end - p[1].start, 6.0);
        EXPECT_EQ(p[1].line_start, 30.0);
    }
    {
        // A section without ranges follows the latest time the earlier ones reached.
        const auto rows = rows_of({{5, {{100, 105}}}, {2, {}}});
        EXPECT_EQ(rows[0].joined.pieces[1].line_start, 105.0);
    }
    {
        // A huge range does not run past the audio.
        const auto rows = rows_of({{2, {{0, 1e300}, {5, 6}}}});
        // The first range uses up all 2 s of audio, which is 2 * 16000 = 32000 samples. Nothing is
        // left for the range from 5 to 6, and it gives no piece.
        ASSERT_EQ(rows[0].joined.pieces.size(), 1u);
        EXPECT_EQ(rows[0].joined.samples.size(), 32000u);
    }
}

// The piece covers joined seconds 0 to 1. A turn from 0.96 overlaps it by 0.04 s and is dropped,
// one from 0.94 overlaps by 0.06 s and is kept, so the limit lies between the two. What counts is
// the overlap, not the turn's own length: the turn from -1.0 to 0.04 goes as well.
TEST(MapTurns, DropsShortOverlapsAndLabelsWithTheOffset) {
    const std::vector<JoinedPiece> pieces{{0.0, 1.0, 100.0}};
    struct Case {
        WorkerTurn turn;
        std::size_t count;
    } cases[] = {{{0.96, 2.0, 1}, 0}, {{0.94, 2.0, 1}, 1}, {{-1.0, 0.04, 1}, 0}, {{0.2, 0.2, 1}, 0}};
    for (const auto & c : cases) EXPECT_EQ(map_turns({c.turn}, pieces, "mic", 0).size(), c.count) << c.turn.start;
    // The offset is added to the worker's voice, 3 + 2 = 5, and the start is rounded to
    // milliseconds: 100 + 0.12345 becomes 100.123.
    const auto t = map_turns({{0.12345, 0.5, 2}}, pieces, "sys", 3);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].voice, "m:v5");
    EXPECT_EQ(t[0].channel, "sys");
    EXPECT_EQ(t[0].start, 100.123);
}

// The gap is counted in samples here. The empty piece vanishes without leaving a gap, and the two
// pieces at 1.0 keep their given order. In the result the pieces fill samples 0 to 1, 3 to 4 and 6
// to 8, which gives the starts and ends checked below.
TEST(JoinPieces, OrdersByLineStartAndPutsTheGapBetween) {
    const auto j = join_pieces({{{1, 1}, 5.0}, {{}, 0.0}, {{2}, 1.0}, {{3}, 1.0}}, 2);
    EXPECT_EQ(j.samples, (std::vector<int16_t>{2, 0, 0, 3, 0, 0, 1, 1}));
    ASSERT_EQ(j.pieces.size(), 3u);
    EXPECT_EQ(j.pieces[1].start, 3 / 16000.0);
    EXPECT_EQ(j.pieces[2].line_start, 5.0);
    EXPECT_EQ(j.pieces[2].end, 8 / 16000.0);
}

// A voice needs a fifth of the joined speech, but no more than 20 s, and at least two voices must
// pass or the split is refused. For 150 s the fifth would be 30 s, so the cap of 20 s applies.
TEST(SplitAccepted, KeepsVoicesThatSpeakEnough) {
    // 200 s of joined speech: needed min(40, 20) = 20 s.
    const std::vector<JoinedPiece> long_pieces{{0, 200, 0}};
    // Voice 9 speaks 5 s and is removed with its turn. Voice 4 reaches 20 + 15 = 35 s over two
    // turns and stays. The turns come unsorted on purpose: voices are renumbered by who speaks
    // first in time, not by their place in the list.
    const auto a = split_accepted({{100, 160, 7}, {0, 100, 7}, {160, 165, 9}, {165, 185, 4}, {185, 200, 4}}, long_pieces);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->size(), 4u);
    EXPECT_EQ((*a)[0].voice, 1u);  // voice 7 speaks first
    EXPECT_EQ((*a)[0].start, 0.0);
    EXPECT_EQ((*a)[2].voice, 2u);
    // One voice only, or a second voice under 20 s of 150 s: refused.
    EXPECT_FALSE(split_accepted({{0, 100, 1}}, {{0, 150, 0}}));
    EXPECT_FALSE(split_accepted({{0, 140, 1}, {140, 150, 2}}, {{0, 150, 0}}));
    // 60 s of speech: needed 12 s; exactly 12 s counts.
    EXPECT_TRUE(split_accepted({{0, 48, 1}, {48, 60, 2}}, {{0, 60, 0}}));
    // Overlapping turns of one voice count once; a turn in the gap counts nothing.
    EXPECT_FALSE(split_accepted({{0, 48, 1}, {48, 55, 2}, {50, 58, 2}, {60.1, 60.2, 2}}, {{0, 60, 0}, {60.3, 61, 0}}));
    // The ranges from 48 to 55 and 50 to 58 merge to 10 s, and the third lies in the gap between
    // the pieces. That is why the split above is refused: adding up voice 2's turns would give
    // 15.1 s, over the 12.14 s needed for 60.7 s of speech, but only 10 s count.
    EXPECT_NEAR(spoken_in({{0, 60, 0}, {60.3, 61, 0}}, {{48, 55}, {50, 58}, {60.0, 60.3}}), 10.0, 1e-9);
    EXPECT_EQ(spoken_in({{0, 1, 0}}, {}), 0.0);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own environment and
// an installed separator. Without the install the step would end with "The speaker separator is
// not installed."
class SpeakersStep : public ::testing::Test {
protected:
    rtest::StepEnv env;
    void SetUp() override { env.install(kSeparatorId, "community-1"); }
};

TEST_F(SpeakersStep, StereoGivesRowsSysMicMonoWithOffsetVoices) {
    // Two two-channel sections (system voices at levels 3 and 4 while the
    // microphone is quiet, then microphone level 2) and one mono section.
    const auto mic = levels({{1, 0}, {1, 2}});
    // Levels come as pairs of seconds and level, and 0 is silence. Both channels last 2 s, so they
    // can be interleaved sample by sample.
    const auto sys = levels({{0.5, 3}, {0.5, 4}, {1, 0}});
    env.record("a", 2, rtest::interleave(mic, sys));
    env.record("b", 2, rtest::interleave(mic, sys));
    env.record("c", 1, levels({{1, 5}}));
    auto req = rtest::StepEnv::request({"diarize"}, "stereo");
    // The limit is set to show that it does not reach the workers of a stereo request: no run
    // below carries "--max-speakers".
    req.maxVoices = 2;
    req.sections = {{"a", {}}, {"b", {}}, {"c", {}}};
    const std::string id = env.job(req);
    // An empty result means that the step ended without a failure. The last argument chooses the
    // form: false is the plain one, true the split one.
    ASSERT_FALSE(run_speakers_step(id, env.folders, req, env.cancel, false));
    const auto runs = env.runs();
    // There is one run per row, not per section: the sections "a" and "b" share the sys and mic
    // rows, and "c" gives the mono row.
    ASSERT_EQ(runs.size(), 3u);
    for (const auto & r : runs) EXPECT_EQ(std::find(r.begin(), r.end(), "--max-speakers"), r.end());
    const auto s = env.status(id);
    EXPECT_EQ(s.sectionLayout, (std::map<std::string, std::string>{{"a", "stereo"}, {"b", "stereo"}, {"c", "mono"}}));
    EXPECT_EQ(s.speakers->status, "done");
    EXPECT_EQ(s.speakers->progress, 1.0);
    EXPECT_EQ(s.speakers->pluginId, "diarizer.community-1");
    EXPECT_EQ(s.speakers->pluginVersion, "community-1");
    // sys: voices 1 and 2 (levels 3, 4); mic: voice 1 → 3; mono: voice 1 → 4.
    std::map<std::string, std::string> channel_of;
    for (const auto & t : s.turns) channel_of[t.voice] = t.channel;
    EXPECT_EQ(channel_of, (std::map<std::string, std::string>{{"m:v1", "sys"}, {"m:v2", "sys"}, {"m:v3", "mic"}, {"m:v4", "mono"}}));
    EXPECT_EQ(s.voices, 4u);
    // The rows are separated one after the other, so their turns must be merged by start time. The
    // last one is the microphone in section "b", which begins at 2 s and has speech from its first
    // second on: 2 + 1 = 3.0.
    for (std::size_t i = 1; i < s.turns.size(); ++i) EXPECT_LE(s.turns[i - 1].start, s.turns[i].start);
    // The second section lies after the first on each row's line.
    EXPECT_EQ(s.turns.back().start, 3.0);
}

TEST_F(SpeakersStep, MicOfMonoSectionsRunsNothingAndClearsEarlierTurns) {
    env.record("a", 1, levels({{1, 2}}));
    auto req = rtest::StepEnv::request({"diarize"}, "mic");
    req.sections = {{"a", {}}};
    const std::string id = env.job(req);
    // Earlier turns are planted so that the test can tell clearing from leaving the status alone.
    // A mono section has no microphone channel, so there is no row and no worker, yet the step
    // still has to replace the old result.
    update_job(id, [](RefineJobStatus & s) {
        s.turns = {SpeakerTurn{0, 1, "m:v1", "mic"}};
        s.voices = 1;
    });
    ASSERT_FALSE(run_speakers_step(id, env.folders, req, env.cancel, false));
    EXPECT_TRUE(env.runs().empty());
    const auto s = env.status(id);
    EXPECT_TRUE(s.turns.empty());
    EXPECT_EQ(s.voices, 0u);
    EXPECT_EQ(s.speakers->status, "done");
}

// The sys row uses voices up to 2, so the mic row is shifted by 2: its voices 1 and 3 become 3 and
// 5. Label 4 stays unused, and the voice count is the 4 distinct labels, not the highest number.
TEST_F(SpeakersStep, VoiceOffsetsFollowTheLargestVoiceOfEachRow) {
    rtest::TempDir bin;
    // Answers in turn: voices 1 and 2, then voices 1 and 3.
    rtest::write_file(bin / "answers", "{\"turns\":[{\"start\":0,\"end\":0.5,\"voice\":1},{\"start\":0.5,\"end\":1,\"voice\":2}],\"voices\":2}\n"
                                       "{\"turns\":[{\"start\":0,\"end\":0.5,\"voice\":1},{\"start\":0.5,\"end\":1,\"voice\":3}],\"voices\":2}\n");
    // The script keeps its run count in the file n and prints the line of that number from
    // answers, so the first run answers for sys and the second for mic.
    rtest::script(bin / "parlsift", "n=$(cat " + (bin / "n").string() + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " +
                                        (bin / "n").string() + "; sed -n \"${n}p\" " + (bin / "answers").string());
    env.workers_in(bin.path());
    env.record("a", 2, rtest::interleave(levels({{1, 2}}), levels({{1, 2}})));
    auto req = rtest::StepEnv::request({"diarize"}, "stereo");
    req.sections = {{"a", {}}};
    const std::string id = env.job(req);
    ASSERT_FALSE(run_speakers_step(id, env.folders, req, env.cancel, false));
    const auto s = env.status(id);
    std::set<std::string> labels;
    for (const auto & t : s.turns) labels.insert(t.voice);
    EXPECT_EQ(labels, (std::set<std::string>{"m:v1", "m:v2", "m:v3", "m:v5"}));
    EXPECT_EQ(s.voices, 4u);
}

// The four faults give the user one and the same text; only the log tells them apart. The step
// returns that text but does not write the failure into the job, whose speakers status is still
// "running" afterwards.
TEST_F(SpeakersStep, FailuresEndTheStepWithTheirTexts) {
    env.record("a", 1, levels({{1, 2}}));
    struct Case {
        const char * name;
        const char * mode;
        std::string text;
        std::string log;
    } cases[] = {
        {"exit 1", "fail", "The speaker separation did not finish. Try again.", "ended with exit code 1: diarize; 1 other lines"},
        {"killed", "crash", "The speaker separation did not finish. Try again.", "ended with signal 9"},
        {"no result", "nothing", "The speaker separation did not finish. Try again.", "[refine] parlsift wrote no result: Eof at line 1, column 0"},
        {"garbage", "garbage", "The speaker separation did not finish. Try again.", "[refine] parlsift wrote no result: Syntax at line 1, column 13"},
    };
    for (const auto & c : cases) {
        ::setenv("FAKE_PARLSIFT", c.mode, 1);
        auto req = rtest::StepEnv::request({"diarize"});
        req.sections = {{"a", {}}};
        const std::string id = env.job(req);
        update_job(id, [](RefineJobStatus & s) { s.turns = {SpeakerTurn{0, 1, "m:v9", "mono"}}; });
        ::testing::internal::CaptureStderr();
        const auto failure = run_speakers_step(id, env.folders, req, env.cancel, false);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(failure) << c.name;
        EXPECT_EQ(*failure, c.text) << c.name;
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << ": " << log;
        const auto s = env.status(id);
        EXPECT_EQ(s.turns.size(), 1u) << c.name;  // the turns stay as they were
        EXPECT_EQ(s.speakers->status, "running") << c.name;
        // The layout is stored before the worker's result is known, so it is there even after a
        // failure.
        EXPECT_EQ(s.sectionLayout.at("a"), "mono") << c.name;
    }
}

// The section has no recording, so the missing recording would be reported if it were checked
// first. Each block breaks one earlier condition and expects that one's answer instead.
TEST_F(SpeakersStep, PreconditionsComeBeforeAnyWork) {
    auto req = rtest::StepEnv::request({"diarize"});
    req.sections = {{"missing", {}}};
    {
        // An unsuitable machine is no failure: the step returns empty, and the status says
        // "skipped" with a detail but no error.
        refine::testing::set_machine(refine::testing::Machine{14, 16});
        const std::string id = env.job(req);
        EXPECT_FALSE(run_speakers_step(id, env.folders, req, env.cancel, false));
        const auto s = env.status(id);
        EXPECT_EQ(s.speakers->status, "skipped");
        EXPECT_EQ(s.speakers->detail, "Speaker separation needs macOS 15 or later.");
        EXPECT_FALSE(s.speakers->error);
        // Must be set back, or the calls below would be skipped as well and not reach their own
        // checks.
        refine::testing::set_machine(refine::testing::Machine{15, 16});
    }
    {
        rtest::TempDir empty;
        env.workers_in(empty.path());
        ::testing::internal::CaptureStderr();
        const auto failure = run_speakers_step(env.job(req), env.folders, req, env.cancel, false);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[refine] helper parlsift is not beside the app\n");
        EXPECT_EQ(failure, "A part of the Ossler is missing. Install the Ossler again.");
        env.workers_in(fs::path(OSSLER_SOURCE_DIR) / "tests" / "fakes");
    }
    EXPECT_EQ(run_speakers_step(env.job(req), env.folders, req, env.cancel, false), "The recording of this section is missing.");
    // One file gone from the plugin's folder is enough to make it count as not installed, and this
    // is reported ahead of the missing recording.
    fs::remove(env.root / "data" / "com.tavelle.ossler" / "plugins" / kSeparatorId / "extra" / "more.bin");
    EXPECT_EQ(run_speakers_step(env.job(req), env.folders, req, env.cancel, false), "The speaker separator is not installed.");
}

TEST_F(SpeakersStep, ACancelWhileTheWorkerRunsEndsTheStep) {
    ::setenv("FAKE_PARLSIFT", "sleep", 1);
    env.record("a", 1, levels({{1, 2}}));
    auto req = rtest::StepEnv::request({"diarize"});
    req.sections = {{"a", {}}};
    const std::string id = env.job(req);
    // Written by the canceller and read here without a lock, which is sound only because the read
    // comes after join.
    uint64_t users_while_running = 0;
    std::thread canceller([&] {
        while (!refine::testing::group_of(id)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Has to be read before the cancel, since the step gives up its hold on the separator when
        // it ends.
        users_while_running = plugins::locks_of(kSeparatorId).users.load();
        cancel_job(id);
    });
    const auto started = MonoClock::now();
    EXPECT_EQ(run_speakers_step(id, env.folders, req, env.cancel, false), "Cancelled.");
    canceller.join();
    // The step held the separator while its worker ran, and let it go.
    EXPECT_EQ(users_while_running, 1u);
    EXPECT_EQ(plugins::locks_of(kSeparatorId).users.load(), 0u);
    EXPECT_LT(MonoClock::now() - started, std::chrono::seconds(10));
    EXPECT_FALSE(refine::testing::group_of(id));
}

// The split form.

TEST_F(SpeakersStep, SplitSweepsThresholdsUntilTwoVoicesAreFound) {
    ::setenv("FAKE_PARLSIFT_MERGE_FROM", "0.45", 1);  // 0.5 finds one voice only
    env.record("a", 1, levels({{2, 2}, {2, 3}}));
    auto req = rtest::StepEnv::request({"split"});
    // The spans are given against meeting order: the one placed at 20 s comes first, although the
    // one at 10 s must be joined ahead of it.
    req.spans = std::vector<SplitSpan>{{"a", 2, 4, 20}, {"a", 0, 2, 10}};
    const std::string id = env.job(req);
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(run_speakers_step(id, env.folders, req, env.cancel, true));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[refine] split accepted at threshold 0.4\n"), std::string::npos) << log;
    const auto runs = env.runs();
    // The sweep starts at 0.5 and stops at the first threshold that is accepted, here 0.4. The
    // joined speech is 4 s, so a voice needs 0.8 s, and each of the two has 2 s.
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(tail_from(runs[0], 4), (std::vector<std::string>{"--batch-size", "8", "--max-speakers", "3", "--threshold", "0.500"}));
    EXPECT_EQ(runs[1].back(), "0.400");
    const auto s = env.status(id);
    ASSERT_EQ(s.turns.size(), 2u);
    // Joined in meeting order: level 2 (meeting 10 s) speaks first.
    EXPECT_EQ(s.turns[0].voice, "m:v1");
    EXPECT_EQ(s.turns[0].start, 10.0);
    EXPECT_EQ(s.turns[0].end, 12.0);
    EXPECT_EQ(s.turns[1].voice, "m:v2");
    EXPECT_EQ(s.turns[1].start, 20.0);
    EXPECT_EQ(s.voices, 2u);
    // The split form reads spans, not whole sections, and records no layout.
    EXPECT_TRUE(s.sectionLayout.empty());
}

// A threshold in the request replaces the sweep. The result is taken without the test for two
// voices, so a single voice is kept here where a sweep would refuse it.
TEST_F(SpeakersStep, SplitWithAThresholdRunsOnceAndKeepsWhatItGets) {
    env.record("a", 1, levels({{2, 2}}));
    auto req = rtest::StepEnv::request({"split"});
    req.spans = std::vector<SplitSpan>{{"a", 0, 2, 0}};
    req.threshold = 0.35;
    const std::string id = env.job(req);
    ASSERT_FALSE(run_speakers_step(id, env.folders, req, env.cancel, true));
    ASSERT_EQ(env.runs().size(), 1u);
    EXPECT_EQ(env.runs()[0].back(), "0.350");
    EXPECT_EQ(env.status(id).voices, 1u);
}

// With merging from 0.1 on, each threshold of the sweep finds one voice. All four are tried, and
// the step still ends without a failure, only with no turns.
TEST_F(SpeakersStep, ASplitThatFindsNothingEndsDoneWithoutTurns) {
    env.record("a", 1, levels({{2, 2}}));
    ::setenv("FAKE_PARLSIFT_MERGE_FROM", "0.1", 1);
    auto req = rtest::StepEnv::request({"split"});
    req.spans = std::vector<SplitSpan>{{"a", 0, 2, 0}};
    std::string id = env.job(req);
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(run_speakers_step(id, env.folders, req, env.cancel, true));
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("accepted"), std::string::npos);
    EXPECT_EQ(env.runs().size(), 4u);
    EXPECT_TRUE(env.status(id).turns.empty());
    // Channel "mic" of a mono recording gives no audio: no worker at all.
    req.channel = "mic";
    id = env.job(req);
    ASSERT_FALSE(run_speakers_step(id, env.folders, req, env.cancel, true));
    // The count is still that of the first job, which proves that the second started no worker.
    EXPECT_EQ(env.runs().size(), 4u);
    EXPECT_EQ(env.status(id).speakers->status, "done");
}

TEST(JoinSplitSpans, ReadsEachSectionOnceAndCutsAtTheEnd) {
    rtest::StepEnv env;
    rtest::TempDir bin;
    // The recording is an m4a, so every read goes through the converter,
    // which logs its calls.
    rtest::put_recording(env.vault, "s1", "a", "m4a", "x");
    rtest::write_file(bin / "out.wav", rtest::wav_bytes(16000, 1, levels({{1, 1}, {1, 2}})));
    // Stands in for the converter: it adds a line to calls on each run, and the empty loop leaves
    // the last argument, the output path, in the variable it copies to.
    rtest::script(bin / "ffmpeg", "echo x >> " + (bin / "calls").string() + "\nfor last; do :; done\ncp " + (bin / "out.wav").string() + " \"$last\"");
    rtest::PathFront front(bin.path());
    // The recording is 2 s long. The first span is cut from 9.0 to 2.0, and the last begins right
    // at the end, so it has no audio and gives no piece.
    const std::vector<SplitSpan> spans{{"a", 1.5, 9.0, 30}, {"a", 0, 1, 30}, {"a", 0.5, 0.75, 5}, {"a", 2.0, 3.0, 0}};
    const auto joined = join_split_spans(env.folders, "s1", spans, "mono", {});
    ASSERT_TRUE(joined.ok()) << joined.error();
    // One line for four spans: the section was converted once and its audio reused.
    EXPECT_EQ(rtest::read_file(bin / "calls"), "x\n");
    ASSERT_EQ(joined->pieces.size(), 3u);
    // Meeting order 5, 30, 30 (equal starts keep the request's order), 0.3 s apart.
    EXPECT_EQ(joined->pieces[0].line_start, 5.0);
    EXPECT_EQ(joined->pieces[0].end, 0.25);
    EXPECT_EQ(joined->pieces[1].start, 0.55);
    EXPECT_EQ(joined->pieces[1].end - joined->pieces[1].start, 0.5);  // cut at the recording's end
    EXPECT_EQ(joined->pieces[2].start, 0.55 + 0.5 + 0.3);
    // The sum is 2.35 s or 37600 samples. Adding 0.5 before the cast rounds to the nearest sample,
    // where a plain cast could lose one to floating point.
    EXPECT_EQ(joined->samples.size(), static_cast<std::size_t>((0.25 + 0.3 + 0.5 + 0.3 + 1.0) * 16000 + 0.5));
    EXPECT_EQ(join_split_spans(env.folders, "s1", {{"b", 0, 1, 0}}, "mono", {}).error(),
              "The recording of this section is missing.");
}

}  // namespace
