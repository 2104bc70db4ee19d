// Refine requests, the job registry and the status records.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "commands/call.h"
#include "i18n/i18n.h"
#include "refine/jobs.h"
#include "support.h"

namespace {

using namespace refine;
using commands::Json;

// The smallest request that is accepted: a valid session id and one step. Tests change one thing
// in it, so a fault found afterwards comes from that change.
RefineStartRequest base_request() {
    RefineStartRequest r;
    r.sessionId = "s1";
    r.steps = {"diarize"};
    return r;
}

// The defaults give a span of section "a" that starts at meeting time 0; a and b are the start and
// end within the audio.
SplitSpan span(double a, double b, double m = 0.0, std::string id = "a") { return SplitSpan{std::move(id), a, b, m}; }

// Builds a match with the given number of phrases and one group for each entry of groups, of that
// many spans. match_of(1, {1, 0}) has one phrase, a group with one span and an empty group.
MatchInput match_of(std::size_t phrases, std::vector<std::size_t> groups) {
    MatchInput m;
    m.phrases.assign(phrases, span(0, 1));
    for (auto n : groups) m.groups.push_back(std::vector<SplitSpan>(n, span(0, 1)));
    return m;
}

// The bounds are tested on both sides. Phrases and group spans count together towards the limit of
// a match: 5000 + 10000 + 5000 = 20000 passes and one more is refused. The voice limit includes 1
// and 64, while the threshold excludes 0 and 1. Spans and groups are checked even when no step of
// the request uses them, and an unknown step is quoted with its quotation marks and line feed
// escaped.
TEST(RequestFault, NamesTheFirstFaultOfTheRequest) {
    using Edit = std::function<void(RefineStartRequest &)>;
    struct Case {
        const char * name;
        Edit edit;
        const char * fault;  // nullptr: accepted
    } cases[] = {
        {"plain diarize", [](auto &) {}, nullptr},
        {"session id", [](auto & r) { r.sessionId = "../x"; }, "the session id is not a vault id"},
        {"no steps", [](auto & r) { r.steps.clear(); }, "no step is named"},
        {"unknown step", [](auto & r) { r.steps = {"words", "sing \"it\"\n"}; }, "unknown step \"sing \\\"it\\\"\\n\""},
        {"unknown channel", [](auto & r) { r.channel = "left"; }, "unknown channel \"left\""},
        {"section id", [](auto & r) { r.sections = {{"a/b", {}}}; }, "a section id is not a vault id"},
        {"range backwards", [](auto & r) { r.sections = {{"a", {{5, 4}}}}; }, "section a has a range that is not a time span"},
        {"range negative", [](auto & r) { r.sections = {{"a", {{-1, 4}}}}; }, "section a has a range that is not a time span"},
        {"range infinite", [](auto & r) { r.sections = {{"a", {{0, INFINITY}}}}; }, "section a has a range that is not a time span"},
        {"empty range and negative zero pass", [](auto & r) { r.sections = {{"a", {{-0.0, 0.0}, {3, 3}}}}; }, nullptr},
        {"generation key", [](auto & r) { r.audioGenerations = {{"..", 1}}; }, "a recording's section id is not a vault id"},
        {"span checked without a split", [](auto & r) { r.spans = std::vector<SplitSpan>{span(2, 2)}; }, "a span is not a time span"},
        {"span section", [](auto & r) { r.spans = std::vector<SplitSpan>{span(0, 1, 0, "")}; }, "a span's section id is not a vault id"},
        {"group span checked", [](auto & r) { r.match = match_of(1, {1, 1}); r.match->groups[1][0].meetingStart = -1; },
         "a span is not a time span"},
        {"words and match", [](auto & r) { r.steps = {"words", "match"}; r.match = match_of(1, {1, 1}); },
         "a match is the only step of its job"},
        {"stereo match", [](auto & r) { r.steps = {"match"}; r.channel = "stereo"; r.match = match_of(1, {1, 1}); },
         "a match is of one channel"},
        {"match without match", [](auto & r) { r.steps = {"match"}; }, "a match names no phrase and no group"},
        {"match without phrase", [](auto & r) { r.steps = {"match"}; r.match = match_of(0, {1, 1}); }, "a match names no phrase"},
        {"match of one group", [](auto & r) { r.steps = {"match"}; r.match = match_of(1, {1}); },
         "a match needs two groups or more, each with a span"},
        {"match with an empty group", [](auto & r) { r.steps = {"match"}; r.match = match_of(1, {1, 0}); },
         "a match needs two groups or more, each with a span"},
        {"match of 20000 spans", [](auto & r) { r.steps = {"match"}; r.match = match_of(5000, {10000, 5000}); }, nullptr},
        {"match of 20001 spans", [](auto & r) { r.steps = {"match"}; r.match = match_of(5000, {10000, 5001}); },
         "a match names too many spans"},
        {"split without spans", [](auto & r) { r.steps = {"split"}; r.spans = std::vector<SplitSpan>{}; }, "a split names no span"},
        {"stereo split", [](auto & r) { r.steps = {"split"}; r.channel = "stereo"; r.spans = std::vector<SplitSpan>{span(0, 1)}; },
         "a split is of one channel"},
        {"threshold 0", [](auto & r) { r.threshold = 0.0; }, "the threshold is not between 0 and 1"},
        {"threshold 1", [](auto & r) { r.threshold = 1.0; }, "the threshold is not between 0 and 1"},
        {"threshold 0.5", [](auto & r) { r.threshold = 0.5; }, nullptr},
        {"voices 0", [](auto & r) { r.maxVoices = 0; }, "the voice limit is not between 1 and 64"},
        {"voices 65", [](auto & r) { r.maxVoices = 65; }, "the voice limit is not between 1 and 64"},
        {"voices 1 and duplicate steps", [](auto & r) { r.maxVoices = 1; r.steps = {"diarize", "diarize"}; }, nullptr},
        {"voices 64", [](auto & r) { r.maxVoices = 64; }, nullptr},
        {"words plugin", [](auto & r) { r.wordsPluginId = "words.transcribe-2-nano"; }, nullptr},
        {"separator as words plugin", [](auto & r) { r.wordsPluginId = "diarizer.community-1"; }, "the words plugin is not known"},
        {"words plugin in capitals", [](auto & r) { r.wordsPluginId = "Words.transcribe-2"; }, "the words plugin is not known"},
    };
    for (const auto & c : cases) {
        // A fresh request for each case, so no edit carries over into the next.
        RefineStartRequest r = base_request();
        c.edit(r);
        const auto fault = request_fault(r);
        if (c.fault) {
            ASSERT_TRUE(fault) << c.name;
            EXPECT_EQ(*fault, c.fault) << c.name;
        } else {
            // The streamed operands are evaluated only when the expectation fails, so an empty
            // fault is not dereferenced here.
            EXPECT_FALSE(fault) << c.name << ": " << *fault;
        }
    }
}

// Reading covers the shape alone, while the meaning is left to request_fault: an empty list of
// steps is read without complaint here although it would be refused there.
TEST(RequestJson, ReadsTheInterfacesRequestAndRefusesWrongShapes) {
    // Holds a null for two optional fields and a key the request does not have. The nulls read as
    // unset and the extra key is ignored.
    const Json full = Json::parse(R"({"sessionId":"s1","steps":["words","diarize"],
        "sections":[{"sectionId":"a","ranges":[{"from":0,"to":1.5}]}],"channel":"stereo","maxVoices":4,"lang":"de",
        "wordsPluginId":null,"spans":[{"sectionId":"a","audioStart":0,"audioEnd":1,"meetingStart":2.5}],"threshold":0.4,
        "match":null,"live":true,"audioGenerations":{"a":7},"extra":{"ignored":1}})");
    const RefineStartRequest r = request_from_json(full);
    EXPECT_EQ(r.steps, (std::vector<std::string>{"words", "diarize"}));
    ASSERT_EQ(r.sections.size(), 1u);
    // The JSON key is "to", and the value keeps its fraction; times are not rounded to whole
    // seconds.
    EXPECT_EQ(r.sections[0].ranges[0].to, 1.5);
    EXPECT_EQ(r.channel, "stereo");
    EXPECT_EQ(r.maxVoices, 4u);
    EXPECT_FALSE(r.wordsPluginId);
    EXPECT_EQ(r.spans->at(0).meetingStart, 2.5);
    EXPECT_TRUE(r.live);
    EXPECT_EQ(r.audioGenerations.at("a"), 7u);

    // The session id and the steps are the two keys that must be present at the top level. The
    // other fields checked here fall back to mono, not live and no sections.
    const RefineStartRequest least = request_from_json(Json::parse(R"({"sessionId":"s","steps":[]})"));
    EXPECT_EQ(least.channel, "mono");
    EXPECT_FALSE(least.live);
    EXPECT_TRUE(least.sections.empty());

    // A field with a default may be missing but not null: "channel":null is refused, unlike the
    // null wordsPluginId above. 4294967296 is 2^32, one past the largest u32, and is refused both
    // as an integer and in fraction form. Numbers are repeated in the message as they were read,
    // with -1 as an integer and 2.5 as a floating point.
    struct Case {
        const char * json;
        const char * message;
    } cases[] = {
        {R"({"steps":["words"]})", "missing field `sessionId`"},
        {R"({"sessionId":"s"})", "missing field `steps`"},
        {R"({"sessionId":"s","steps":"words"})", "invalid type: string \"words\", expected a sequence"},
        {R"({"sessionId":"s","steps":[],"channel":null})", "invalid type: null, expected a string"},
        {R"({"sessionId":"s","steps":[],"live":null})", "invalid type: null, expected a boolean"},
        {R"({"sessionId":"s","steps":[],"sections":null})", "invalid type: null, expected a sequence"},
        {R"({"sessionId":"s","steps":[],"maxVoices":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"sessionId":"s","steps":[],"maxVoices":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"sessionId":"s","steps":[],"maxVoices":2.5})", "invalid value: floating point `2.5`, expected u32"},
        {R"({"sessionId":"s","steps":[],"maxVoices":4294967296.0})", "invalid value: floating point `4294967296.0`, expected u32"},
        {R"({"sessionId":"s","steps":[],"sections":[{"sectionId":"a"}]})", "missing field `ranges`"},
        {R"({"sessionId":"s","steps":[],"match":{"phrases":[]}})", "missing field `groups`"},
        {R"({"sessionId":"s","steps":[],"audioGenerations":{"a":-2}})", "invalid value: integer `-2`, expected u64"},
        // 2^64 as a JavaScript number writes it: one past the largest u64.
        {R"({"sessionId":"s","steps":[],"audioGenerations":{"a":18446744073709552000}})",
         "invalid value: floating point `1.8446744073709552e+19`, expected u64"},
        {R"(["s",[]])", "invalid type: sequence, expected struct RefineStartRequest"},
    };
    for (const auto & c : cases) {
        try {
            request_from_json(Json::parse(c.json));
            // Reached only when nothing was thrown. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << c.json;
        } catch (const commands::TypeMismatch & e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.json;
        }
    }
    // Whole numbers in fraction form and negative zero count as integers.
    EXPECT_EQ(request_from_json(Json::parse(R"({"sessionId":"s","steps":[],"maxVoices":3.0})")).maxVoices, 3u);
    // Zero is a readable number even though request_fault refuses it as a voice limit.
    EXPECT_EQ(request_from_json(Json::parse(R"({"sessionId":"s","steps":[],"maxVoices":-0.0})")).maxVoices, 0u);
    // The largest u32 written as a fraction passes; one more is refused in the table above.
    EXPECT_EQ(request_from_json(Json::parse(R"({"sessionId":"s","steps":[],"maxVoices":4294967295.0})")).maxVoices, 4294967295u);
}

// The exact text is compared, so the order of the keys is part of the contract. Unset words,
// error, detail and plugin fields are written as null, whereas scores and the two section counts
// are left out entirely while unset.
TEST(StatusJson, WritesEveryKeyInOrderAndLeavesOutOnlyTheUnsetCounts) {
    RefineJobStatus s;
    s.jobId = "refine-1";
    s.sessionId = "s1";
    // Sets one step and leaves the other, so the text below shows both a step at its defaults and
    // a null one.
    s.speakers = StepState{};
    EXPECT_EQ(to_json(s).dump(),
              R"({"jobId":"refine-1","sessionId":"s1","state":"running","cancelRequested":false,"words":null,)"
              R"("speakers":{"status":"pending","progress":0.0,"error":null,"detail":null,"pluginId":null,"pluginVersion":null},)"
              R"("sectionWords":{},"sectionErrors":{},"sectionLayout":{},"turns":[],"voices":0,"error":null})");
    s.words = StepState{"done", 1.0, std::nullopt, std::nullopt, "words.transcribe-2", "2.0-q8_0", 2u, 3u};
    // JSON has no NaN, so an unknown end time has to come out as null instead of a number.
    s.sectionWords["a"] = {TimedWord{"hi", 0.1, NAN, "a", "mic"}};
    // A third has no exact double; the expected 0.3333333333333333 shows that the time is written
    // with full precision and not rounded.
    s.turns = {SpeakerTurn{1.0 / 3, 2.0, "m:v1", "mono"}};
    // The second row has no scores. It is written as null and keeps its place, so the rows after
    // such a gap would not move up.
    s.scores = std::vector<ScoreRow>{std::vector<double>{0.5, -1.0}, std::nullopt};
    s.error = "x";
    const Json j = to_json(s);
    EXPECT_EQ(j["words"].dump(),
              R"({"status":"done","progress":1.0,"error":null,"detail":null,"pluginId":"words.transcribe-2",)"
              R"("pluginVersion":"2.0-q8_0","sectionsDone":2,"sectionsTotal":3})");
    EXPECT_EQ(j["sectionWords"].dump(), R"({"a":[{"word":"hi","start":0.1,"end":null,"sectionId":"a","channel":"mic"}]})");
    EXPECT_EQ(j["turns"].dump(), R"([{"start":0.3333333333333333,"end":2.0,"voice":"m:v1","channel":"mono"}])");
    EXPECT_EQ(j["scores"].dump(), R"([[0.5,-1.0],null])");
    EXPECT_EQ(j["error"], "x");
}

// Jobs whose driver the test controls.
class Registry : public ::testing::Test {
protected:
    // The test driver ignores the folders it is given, so the path does not need to exist.
    std::vector<std::filesystem::path> folders{"/nonexistent-vault"};
    // What a "wait" job waits on. Job threads are detached and may still be
    // waking up after the test has ended, so they share it rather than
    // reaching into the fixture.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        // Guarded by lock. TearDown sets it so that jobs still waiting can end.
        bool release = false;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();

    // The active language is fixed because the tests compare English texts. The driver picks its
    // behaviour from req.lang: "panic" throws, "fail" ends with a message, "wait" blocks until it
    // is released or cancelled, and any other value succeeds at once. It never touches the job's
    // steps, so changes to them come from the registry.
    void SetUp() override {
        i18n::set_active("en");
        // The capture copies the shared pointer, so the gate outlives the fixture for as long as a
        // driver still holds it.
        refine::testing::set_driver([gate = gate](const std::string &, const auto &, const RefineStartRequest & req,
                                                  const CancelFlag & cancel) -> JobOutcome {
            if (req.lang == std::string("panic")) throw std::runtime_error("boom");
            if (req.lang == std::string("fail")) return JobOutcome{"It failed.", false};
            if (req.lang == std::string("wait")) {
                // A cancel only sets the atomic flag and notifies nobody, so the wait below wakes
                // every 5 ms to look at it. The lock is given up during each wait, which lets
                // TearDown set release.
                std::unique_lock<std::mutex> hold(gate->lock);
                while (!gate->release && !cancel->load()) gate->changed.wait_for(hold, std::chrono::milliseconds(5));
                // The second member says whether the job was cancelled. A job freed by the gate
                // reports false and ends as an ordinary success.
                return JobOutcome{std::nullopt, cancel->load()};
            }
            return JobOutcome{};
        });
    }
    void TearDown() override {
        {
            // The inner block ends the lock before the notification, so a woken thread can take it
            // straight away.
            std::lock_guard<std::mutex> hold(gate->lock);
            gate->release = true;
        }
        gate->changed.notify_all();
        refine::testing::set_driver(std::nullopt);
        // Lifts the closed state that shutdown leaves behind; otherwise the starts of later tests
        // would be refused.
        refine::testing::reopen();
    }

    // Starts a job whose lang selects the driver's behaviour. The check is an EXPECT because a
    // fatal assertion cannot be used in a function that returns a value.
    std::string start(const std::string & lang, const std::string & session = "s1") {
        RefineStartRequest r = base_request();
        r.sessionId = session;
        r.lang = lang;
        auto id = start_job(folders, r);
        EXPECT_TRUE(id.ok()) << id.error();
        return *id;
    }

    // Waits for the job to leave "running", for at most about 500 × 5 ms = 2.5 seconds. Any other
    // state counts as settled, so callers still have to compare the state they expect. After a
    // timeout the test is marked as failed and an empty status comes back.
    RefineJobStatus settled(const std::string & id) {
        for (int i = 0; i < 500; ++i) {
            auto s = get_status(id);
            if (s.ok() && s->state != "running") return *s;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << id << " did not end";
        return {};
    }

    // The prefix "refine-" has 7 characters, so "refine-12" gives 12.
    uint64_t number(const std::string & id) { return std::stoull(id.substr(7)); }
};

TEST_F(Registry, ARefusedRequestUsesNoNumberAndRegistersNothing) {
    const std::string first = start("ok");
    RefineStartRequest bad = base_request();
    bad.steps.clear();
    ::testing::internal::CaptureStderr();
    const auto refused = start_job(folders, bad);
    // The log names the exact fault, while the caller gets just a general text to show to the
    // user.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[refine] request refused: no step is named\n");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The Ossler could not start this task. Try again.");
    const std::string second = start("ok");
    EXPECT_EQ(first.rfind("refine-", 0), 0u);
    // Compared with the first job's number and not with a fixed one, so it holds wherever the
    // counter stands. A refused request that used a number would make the difference 2.
    EXPECT_EQ(number(second), number(first) + 1);
}

TEST_F(Registry, TheDriversOutcomeSettlesTheEndState) {
    struct Case {
        const char * lang;
        const char * state;
        std::optional<std::string> error;
        // The expected status of the speakers step, the one step that base_request asks for.
        const char * step;
    } cases[] = {
        {"ok", "done", std::nullopt, "pending"},
        {"fail", "failed", "It failed.", "pending"},
        {"panic", "failed", "The Ossler stopped while it improved the transcript. Try again.", "failed"},
    };
    for (const auto & c : cases) {
        ::testing::internal::CaptureStderr();
        const std::string id = start(c.lang);
        const RefineJobStatus s = settled(id);
        // The job logs from its own thread. Capturing until the job has settled relies on the line
        // being written before the state changes.
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.state, c.state) << c.lang;
        EXPECT_EQ(s.error, c.error) << c.lang;
        ASSERT_TRUE(s.speakers);
        // The driver leaves the steps alone, so they stay "pending" even after "fail". Only the
        // exception makes the registry mark the step, and it then carries the same text as the
        // job.
        EXPECT_EQ(s.speakers->status, c.step) << c.lang;
        EXPECT_FALSE(s.words) << c.lang;
        if (std::string(c.lang) == "panic") {
            EXPECT_EQ(s.speakers->error, c.error);
            EXPECT_EQ(log, "[refine] job " + id + " panicked\n");
        }
    }
}

TEST_F(Registry, CancelMarksARunningJobAndLeavesAFinishedOneAlone) {
    const std::string id = start("wait", "s-cancel");
    EXPECT_TRUE(running_for("s-cancel"));
    const auto during = cancel_job(id);
    ASSERT_TRUE(during.ok());
    // The request shows in the status while the job is still running.
    EXPECT_TRUE(during->cancelRequested);
    const RefineJobStatus after = settled(id);
    EXPECT_EQ(after.state, "cancelled");
    // Once the job has ended, the state alone tells of the cancel and the request mark is false
    // again.
    EXPECT_FALSE(after.cancelRequested);
    EXPECT_FALSE(after.error);
    EXPECT_FALSE(running_for("s-cancel"));
    // Cancelling a finished job is no error. The comparison as JSON covers the whole status, so no
    // field may have changed.
    const auto again = cancel_job(id);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(to_json(*again), to_json(after));
}

TEST_F(Registry, UnknownIdsAnswerTheUnknownTaskText) {
    // An empty id and one without a number get the same answer as a well-formed id that is not
    // registered.
    for (const std::string id : {"refine-999999", "", "refine-x"}) {
        EXPECT_EQ(get_status(id).error(), "The Ossler does not know this task. Try again.");
        EXPECT_EQ(cancel_job(id).error(), "The Ossler does not know this task. Try again.");
    }
    i18n::set_active("de");
    // Checks only that the text differs from the English one, so the German wording can change
    // without breaking this test.
    EXPECT_NE(get_status("nope").error(), "The Ossler does not know this task. Try again.");
    i18n::set_active("en");
}

// A different case or a trailing space makes another session; the ids are neither folded nor
// trimmed.
TEST_F(Registry, RunningForComparesTheSessionByteForByte) {
    const std::string id = start("wait", "Meeting-1");
    EXPECT_TRUE(running_for("Meeting-1"));
    EXPECT_FALSE(running_for("meeting-1"));
    EXPECT_FALSE(running_for("Meeting-1 "));
    cancel_job(id);
    // The cancel returns before the job has ended, so the test waits here; until then the session
    // would still count as busy.
    settled(id);
    EXPECT_FALSE(running_for("Meeting-1"));
}

TEST_F(Registry, AStartKeepsThe32NewestFinishedJobsAndEveryRunningOne) {
    // This job is older than the forty below and must outlast them, because age matters only among
    // finished jobs.
    const std::string running = start("wait", "s-run");
    std::vector<std::string> finished;
    const auto t0 = MonoClock::now();
    for (int i = 0; i < 40; ++i) {
        const auto cancel = std::make_shared<std::atomic<bool>>(false);
        // Registered directly, without a driver, so the test alone decides when the job finishes.
        finished.push_back(register_job(base_request(), cancel));
        // The end times lie one second apart, which fixes the order of age without any waiting.
        // Jobs that ended before t0 are older than all of these and go first.
        refine::testing::finish_at(finished.back(), t0 + std::chrono::seconds(i));
    }
    // Finishing jobs does not have to trim the list; a start does, so one more is needed before
    // looking.
    start("wait", "s-run2");
    const auto ids = refine::testing::ids();
    const auto has = [&](const std::string & id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    // Of 40 finished jobs 32 stay, so the 8 oldest, 0 to 7, are gone and 8 to 39 are left.
    for (int i = 0; i < 40; ++i) EXPECT_EQ(has(finished[i]), i >= 8) << i;
    EXPECT_TRUE(has(running));
    // Ends the two waiting jobs before the fixture is taken down.
    shutdown();
}

TEST_F(Registry, ShutdownCancelsEveryJobAndReturnsOnceTheyEnded) {
    // Both jobs wait on the gate, which stays shut here, so they can end only through the cancel
    // that shutdown sends.
    const std::string a = start("wait", "s-a"), b = start("wait", "s-b");
    shutdown();
    EXPECT_FALSE(get_status(a)->cancelRequested);
    // Read without polling: the jobs must already have ended when shutdown returns.
    EXPECT_EQ(get_status(a)->state, "cancelled");
    EXPECT_EQ(get_status(b)->state, "cancelled");
    EXPECT_EQ(settled(a).state, "cancelled");
    EXPECT_EQ(settled(b).state, "cancelled");
}

TEST_F(Registry, NoJobStartsOnceShutdownBegan) {
    shutdown();
    // A snapshot of the ids, compared again after the refused start to show that nothing was
    // registered.
    const auto before = refine::testing::ids();
    RefineStartRequest r = base_request();
    r.lang = std::string("wait");
    ::testing::internal::CaptureStderr();
    const auto refused = start_job(folders, r);
    // This refusal has its own reason in the log, but the user's text is the same as for a faulty
    // request.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[refine] request refused: the program is closing\n");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The Ossler could not start this task. Try again.");
    EXPECT_EQ(refine::testing::ids(), before);
    // A start that passed that check just before shutdown registers its job
    // already cancelled, so its driver stops before any worker begins.
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    const std::string late = register_job(base_request(), cancel);
    // Registering sets the caller's own flag, so whoever holds it sees the cancel at once.
    EXPECT_TRUE(cancel->load());
    // The flag is set, yet the status does not claim that a cancel was requested.
    EXPECT_FALSE(get_status(late)->cancelRequested);
}

// A late update may arrive for a job that has been dropped. None of the three calls may fail or
// create an entry, which the last line confirms.
TEST_F(Registry, UpdatesOfAGoneJobDoNothing) {
    update_job("refine-424242", [](RefineJobStatus & s) { s.voices = 9; });
    mark_step("refine-424242", true, false, "x");
    set_group("refine-424242", 5);
    EXPECT_FALSE(get_status("refine-424242").ok());
}

TEST_F(Registry, TheFailureMarkLeavesAnAbsentStepAbsent) {
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    const std::string id = register_job(base_request(), cancel);
    // base_request asks for diarize alone, so the job has no words step. This mark must not create
    // one.
    mark_step(id, false, false, "w");
    mark_step(id, true, true, "Cancelled.");
    const RefineJobStatus s = *get_status(id);
    EXPECT_FALSE(s.words);
    // The second mark reaches the existing step, which ends as "skipped" instead of "failed" and
    // keeps the text it was given.
    EXPECT_EQ(s.speakers->status, "skipped");
    EXPECT_EQ(s.speakers->error, "Cancelled.");
}

}  // namespace
