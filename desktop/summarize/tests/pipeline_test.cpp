// One summary from request to answer: consent, engine order, fallback,
// the deadline and cancellation, and the registry of running summaries.
#include <gtest/gtest.h>

#include <filesystem>

#include "../../platform/tests/temp_dir.h"
#include "fake_openai.h"
#include "fake_sagebox.h"
#include "fresh_call.h"
#include "i18n/i18n.h"
#include "summarize/pipeline.h"

using namespace std::chrono_literals;
using summarize::Call;
using summarize::LlmConfig;
using summarize::Request;
using summarize::Summaries;

namespace {

Call call(std::chrono::milliseconds left = 60s) { return ossler_test::fresh_call(left); }

// One spoken line is enough for the extract to give both a summary and an action, and the tests
// below compare those texts word for word. Without a plan argument the request carries no consent.
Request request(std::optional<std::string> plan = std::nullopt) {
    return Request{"Plan", std::nullopt, {{"Ana", "We will ship Friday.", std::string("0:01")}}, std::move(plan), std::nullopt};
}

// Leaving out `cli` means that no command is configured, which is a case of its own below.
LlmConfig mode(std::string m, std::optional<std::string> cli = std::nullopt) {
    LlmConfig c;
    c.mode = std::move(m);
    c.cli = std::move(cli);
    return c;
}

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests compare whole English messages, so the language must be fixed first. The data
        // folder then moves under the temporary one, so the files a command leaves behind belong
        // to this test.
        i18n::set_active("en");
        ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    }
    // CLI commands run with this as their current folder: a relative `touch ran` shows up here.
    std::filesystem::path workspace() const { return tmp_.path() / "com.tavelle.ossler" / "cli-workspace"; }
    ossler_test::TempDir tmp_;
};

}  // namespace

TEST_F(Pipeline, NoLinesAnswersAtOnce) {
    Call c = call();
    // The control is closed and no plan is given, yet the answer is a success: a request without
    // lines is settled before cancellation and consent are looked at.
    c.control->close(false);
    Request rq = request();
    rq.lines.clear();
    const auto out = summarize::summarize_with(mode("cli", "touch ran"), rq, c);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.out->summary, "");
    EXPECT_TRUE(out.out->actions.empty());
    EXPECT_EQ(out.out->engine, "none");
}

TEST_F(Pipeline, TextLeavesOnlyUnderTheShownPlan) {
    // The file `ran` is the evidence that the command was started; `cat` takes in the request so
    // that the text has a reader.
    const LlmConfig cfg = mode("cli", "cat >/dev/null; touch ran; echo '{\"summary\": \"S\"}'");
    const std::string revision = summarize::plan_revision(cfg);
    // No plan, a wrong one, and the right one with a trailing space: the comparison is exact,
    // without trimming.
    for (const auto & plan : {std::optional<std::string>(), std::optional<std::string>("0000000000000000"),
                              std::optional<std::string>(revision + " ")}) {
        const auto out = summarize::summarize_with(cfg, request(plan), call());
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.fault->code, "planChanged");
        EXPECT_EQ(out.fault->error, "The summarizer in Settings changed. The Ossler did not send the text.");
    }
    // This check has to come before the run with the matching plan, because that run creates the
    // file.
    EXPECT_FALSE(std::filesystem::exists(workspace() / "ran"));
    const auto out = summarize::summarize_with(cfg, request(revision), call());
    ASSERT_TRUE(out.ok()) << out.fault->error;
    EXPECT_TRUE(std::filesystem::exists(workspace() / "ran"));

    // Nothing leaves the machine: the plan argument is not looked at.
    const auto local = summarize::summarize_with(mode("extract"), request("anything"), call());
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(local.out->engine, "plain extract");
}

TEST_F(Pipeline, NamedModesNeverFallBack) {
    // The plan matches the configuration, so the consent check passes and the failure comes from
    // the engine itself.
    auto out = summarize::summarize_with(mode("cli"), request(summarize::plan_revision(mode("cli"))), call());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->code, "failed");
    EXPECT_EQ(out.fault->error, "No CLI command is configured. Set one under Settings > Summaries.");

    // The message is built from the exit status and from what the command wrote to standard error.
    const LlmConfig failing = mode("cli", "cat >/dev/null; echo broke >&2; exit 3");
    out = summarize::summarize_with(failing, request(summarize::plan_revision(failing)), call());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->code, "failed");
    EXPECT_EQ(out.fault->error, "The CLI exited with status 3: broke");
}

// A command that writes a summary of `summary` bytes and one action of
// `action` bytes.
std::string writes(std::size_t summary, std::size_t action) {
    // Turns n zero bytes into n letters `a`, with no newline. So writes(2, 1) prints {"summary":
    // "aa", "actions": ["a"]}, and the sizes in the answer are exactly those asked for.
    const auto run_of = [](std::size_t n) { return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' a; "; };
    return "cat >/dev/null; printf '{\"summary\": \"'; " + run_of(summary) + "printf '\", \"actions\": [\"'; " +
           run_of(action) + "printf '\"]}'";
}

TEST_F(Pipeline, AnswersPastTheSizeLimitsAreNotKept) {
    // The limits are inclusive: a text of exactly the limit is kept, one byte more is refused. The
    // refused cases hold the other field at 10 bytes, so only one limit can be the cause.
    const struct {
        const char * name;
        std::size_t summary, action;
        const char * error;  // nullptr: kept
    } cases[] = {
        {"both at their limits", summarize::kMaxSummaryBytes, summarize::kMaxActionBytes, nullptr},
        {"summary one byte past", summarize::kMaxSummaryBytes + 1, 10,
         "The summary is longer than 256 KB. The Ossler did not keep it."},
        {"action one byte past", 10, summarize::kMaxActionBytes + 1,
         "An action item of the summary is longer than 4 KB. The Ossler did not keep the summary."},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const LlmConfig cfg = mode("cli", writes(c.summary, c.action));
        const auto out = summarize::summarize_with(cfg, request(summarize::plan_revision(cfg)), call());
        if (!c.error) {
            ASSERT_TRUE(out.ok()) << out.fault->error;
            EXPECT_EQ(out.out->summary.size(), c.summary);
            ASSERT_EQ(out.out->actions.size(), 1u);
            EXPECT_EQ(out.out->actions[0].text.size(), c.action);
            continue;
        }
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.fault->code, "failed");
        EXPECT_EQ(out.fault->error, c.error);
    }
    // In the automatic mode an oversized answer leads on to the extract.
    ossler_test::FakeSagebox box;
    // The on-device model reports itself unavailable, so the walk moves on to the server, whose
    // summary is one byte too long.
    box.check(R"({"available": false, "reason": "notBuilt"})");
    ossler_test::FakeOpenAi server;
    server.set({200, R"({"data":[{"id":"local"}]})"},
               {200, ossler_test::FakeOpenAi::chat_body("{\"summary\": \"" + std::string(summarize::kMaxSummaryBytes + 1, 'x') + "\"}")});
    LlmConfig cfg = mode("auto");
    cfg.base = server.base();
    const auto out = summarize::summarize_with(cfg, request(), call());
    ASSERT_TRUE(out.ok());
    // The same excess that is an error in the cli mode counts here as one failed engine, and the
    // summary still succeeds.
    EXPECT_EQ(out.out->engine, "plain extract");
}

TEST_F(Pipeline, AutomaticModeFallsBackInOrder) {
    ossler_test::FakeSagebox box;
    box.check(R"({"available": false, "reason": "modelNotReady"})");
    ossler_test::FakeOpenAi server;
    server.set({200, R"({"data":[{"id":"local"}]})"}, {200, ossler_test::FakeOpenAi::chat_body(R"({"summary":"From the server"})")});
    LlmConfig cfg = mode("auto");
    cfg.base = server.base();
    // The request carries no plan: a server on the loopback address gets the text without one.
    auto out = summarize::summarize_with(cfg, request(), call());
    ASSERT_TRUE(out.ok()) << out.fault->error;
    EXPECT_EQ(out.out->summary, "From the server");
    // The engine name in the answer is the model id that the server listed under /models.
    EXPECT_EQ(out.out->engine, "local");

    // A failing server leads on to the extract.
    server.set({200, R"({"data":[{"id":"local"}]})"}, {500, "<html>oops</html>", "text/html"});
    // The server object and its port stay the same; only its replies were exchanged, so the
    // configuration still fits.
    out = summarize::summarize_with(cfg, request(), call());
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.out->engine, "plain extract");

    // With the time over, only the extract is asked.
    const std::size_t asked = server.seen().size();
    // With 0ms left the deadline is the moment the call was made, so it has passed by the time an
    // engine could be chosen.
    out = summarize::summarize_with(cfg, request(), call(0ms));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.out->engine, "plain extract");
    EXPECT_EQ(out.out->summary, "We will ship Friday.");
    ASSERT_EQ(out.out->actions.size(), 1u);
    // The extract puts the speaker's name before the action, but not before the summary.
    EXPECT_EQ(out.out->actions[0].text, "Ana: We will ship Friday.");
    EXPECT_EQ(server.seen().size(), asked);
    // Counts only --respond, so the availability question may still have been asked.
    EXPECT_EQ(box.requests(), 0);
}

// The fallback line on standard error says which engine failed and why,
// but not what the model wrote: its reply retells the meeting.
TEST_F(Pipeline, TheFallbackLineKeepsTheModelsReplyOutOfTheLog) {
    ossler_test::FakeSagebox box;
    box.check(R"({"available": false, "reason": "notBuilt"})");
    ossler_test::FakeOpenAi server;
    // The reply contains an opening brace but no valid JSON, so reading it fails while its text is
    // at hand for an error message.
    server.set({200, R"({"data":[{"id":"local"}]})"},
               {200, ossler_test::FakeOpenAi::chat_body("Ana said the layoffs stay secret until Friday. {no json")});
    LlmConfig cfg = mode("auto");
    cfg.base = server.base();
    ::testing::internal::CaptureStderr();
    const auto out = summarize::summarize_with(cfg, request(), call());
    // Ends the capture before the first assertion: a failing ASSERT returns from the test and
    // would leave standard error captured.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.out->engine, "plain extract");
    EXPECT_NE(log.find("summarize: Endpoint failed; using fallback: "), std::string::npos) << log;
    EXPECT_NE(log.find("no JSON summary"), std::string::npos) << log;
    EXPECT_EQ(log.find("layoffs"), std::string::npos) << log;
}

TEST_F(Pipeline, AutomaticModeSkipsTheOnDeviceModelThisCopyLacks) {
    ossler_test::FakeSagebox box;
    box.check(R"({"available": false, "reason": "notBuilt"})");
    ::testing::internal::CaptureStderr();
    const auto out = summarize::summarize_with(mode("auto"), request(), call());
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.out->engine, "plain extract");
    EXPECT_EQ(box.requests(), 0);
    // A model that was not built in is passed over without a line in the log, not reported as a
    // failed engine.
    EXPECT_EQ(log.find("Apple"), std::string::npos) << log;
}

TEST_F(Pipeline, CancelledSummaryStopsTheWalk) {
    Call c = call();
    c.control->close(false);
    const auto out = summarize::summarize_with(mode("auto"), request(), c);
    // Unlike a failed engine, a cancel does not lead on to the extract, even in the automatic
    // mode.
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->code, "cancelled");
    EXPECT_EQ(out.fault->error, "The summary was cancelled.");

    // Closed while the engine runs: its answer is dropped.
    const LlmConfig slow = mode("cli", "cat >/dev/null; sleep 1; echo '{\"summary\": \"late\"}'");
    // The call needs a name because the closing thread and the summary must share one control. The
    // close after 200 ms falls within the command's one-second sleep.
    const Call running = call();
    std::thread closer = ossler_test::closing_after(running, 200ms);
    const auto late = summarize::summarize_with(slow, request(summarize::plan_revision(slow)), running);
    // Joined before the assertions, since a failing ASSERT would return and destroy a thread that
    // is still joinable, which ends the process.
    closer.join();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.fault->code, "cancelled");
}

TEST(SummaryRegistry, EarlyCancelsRunningCancelsAndExit) {
    Summaries reg;
    // A cancel with nothing running is remembered for the next claim of that job.
    reg.cancel("job-1");
    {
        // The claim lasts as long as the returned object, so the braces decide when a summary
        // stops counting as running.
        const auto r = reg.claim(std::string("job-1"));
        EXPECT_TRUE(r.control()->closed());
        EXPECT_EQ(r.id(), 1u);
    }
    {
        const auto r = reg.claim(std::string("job-1"));  // used up
        EXPECT_FALSE(r.control()->closed());
        // A cancel that hits a running summary is not remembered.
        const auto twin = reg.claim(std::string("job-1"));
        // Two summaries may run under one job id, and a single cancel closes both.
        reg.cancel("job-1");
        EXPECT_TRUE(r.control()->closed());
        EXPECT_TRUE(twin.control()->closed());
        EXPECT_TRUE(reg.snapshot().cancelled_early.empty());
        // Closing a control does not end its claim: both stay listed until their objects go out of
        // scope.
        EXPECT_EQ(reg.snapshot().running.size(), 2u);
    }
    EXPECT_TRUE(reg.snapshot().running.empty());

    // At most 64 remembered ids: the 65th pushes out the oldest.
    for (int i = 0; i < 65; ++i) reg.cancel("early-" + std::to_string(i));
    // The ids run from early-0 to early-64. Only early-0 was pushed out, so the oldest one left is
    // early-1.
    const auto q = reg.snapshot().cancelled_early;
    ASSERT_EQ(q.size(), 64u);
    EXPECT_EQ(q.front(), "early-1");
    EXPECT_EQ(q.back(), "early-64");
    // The forgotten cancel has no effect any more: this claim starts open.
    EXPECT_FALSE(reg.claim(std::string("early-0")).control()->closed());

    // A claim without a job id cannot be cancelled by name, but shutdown still reaches it.
    const auto before = reg.claim(std::nullopt);
    reg.shutdown();
    EXPECT_TRUE(before.control()->closed());
    // Shutdown lasts: a claim made afterwards starts out closed.
    EXPECT_TRUE(reg.claim(std::nullopt).control()->closed());
}
