// Whole jobs: the driver runs the request's steps through the registry,
// started the way the interface starts them.
#include <gtest/gtest.h>

#include <thread>

#include "commands/routes.h"
#include "i18n/i18n.h"
#include "refine/commands.h"
#include "refine/driver.h"
#include "refine/jobs.h"
#include "step_env.h"
#include "vault/delete.h"
#include "vault/folder.h"

namespace {

using namespace refine;
using rtest::levels;
namespace fs = std::filesystem;

// Each test gets a fresh environment with the separator installed but no words plugin, and a
// request for both steps on one recorded section. A test that needs the words step to succeed
// installs that plugin itself.
class Jobs : public ::testing::Test {
protected:
    rtest::StepEnv env;
    RefineStartRequest req = rtest::StepEnv::request({"words", "diarize"});
    void SetUp() override {
        env.install(kSeparatorId);
        env.record("a", 1, levels({{0.5, 1}, {0.5, 2}}));
        req.sections = {{"a", {}}};
    }
    std::string start() {
        auto id = start_job(env.folders, req);
        EXPECT_TRUE(id.ok()) << id.error();
        return *id;
    }
    // Polls up to 2000 times with 5 ms between, so for at least 10 s. On a timeout it records a
    // failure and returns an empty status, in which words and speakers are unset.
    RefineJobStatus settled(const std::string & id) {
        for (int i = 0; i < 2000; ++i) {
            auto s = env.status(id);
            if (s.state != "running") return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << id << " did not end";
        return {};
    }
};

// The speakers step runs and keeps its turns after the words step has failed, yet the job as a
// whole counts as failed with the first step's error.
TEST_F(Jobs, AFailedStepDoesNotStopTheNextOne) {
    // No words plugin is installed.
    const auto s = settled(start());
    EXPECT_EQ(s.words->status, "failed");
    EXPECT_EQ(s.words->error, "The words model is not installed.");
    EXPECT_EQ(s.speakers->status, "done");
    EXPECT_FALSE(s.turns.empty());
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.error, "The words model is not installed.");
}

// Both steps fail here, the words step for want of its plugin, and the job reports the text of the
// later one.
TEST_F(Jobs, TheLastFailureBecomesTheJobsError) {
    ::setenv("FAKE_PARLSIFT", "fail", 1);
    ::testing::internal::CaptureStderr();
    const auto s = settled(start());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.speakers->status, "failed");
    EXPECT_EQ(s.error, "The speaker separation did not finish. Try again.");
    EXPECT_EQ(s.speakers->pluginId, "diarizer.community-1");  // what the step left stays
}

// The wait below holds the cancel back until the helper's process group is known, so it meets a
// running step and not one still starting.
TEST_F(Jobs, ACancelDuringTheFirstStepEndsTheJobCancelled) {
    env.install("words.transcribe-2-nano");
    ::setenv("FAKE_LEXSTAMP", "sleep", 1);
    const std::string id = start();
    while (!refine::testing::group_of(id)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto during = cancel_job(id);
    // The answer to the cancel already carries the request, while the job itself ends later on its
    // own thread.
    EXPECT_TRUE(during->cancelRequested);
    const auto s = settled(id);
    EXPECT_EQ(s.state, "cancelled");
    EXPECT_FALSE(s.error);
    // The request flag is cleared once the job has ended; the state alone then tells of the
    // cancel.
    EXPECT_FALSE(s.cancelRequested);
    EXPECT_EQ(s.words->status, "skipped");
    EXPECT_EQ(s.words->error, "Cancelled.");
    // The second step was never begun, so it keeps its initial status instead of becoming skipped.
    EXPECT_EQ(s.speakers->status, "pending");
}

TEST_F(Jobs, ACancelBeforeTheFirstStepRunsNothing) {
    // Setting the flag on the job's own thread, just ahead of the real driver, makes the cancel
    // come first each time; a call from the test's thread would race with the first step.
    refine::testing::set_driver([](const std::string & id, const auto & folders, const RefineStartRequest & r,
                                   const CancelFlag & cancel) {
        cancel->store(true);
        return execute_job(id, folders, r, cancel);
    });
    const auto s = settled(start());
    // The override is shared by the whole program, so it is taken back once the job has settled.
    refine::testing::set_driver(std::nullopt);
    EXPECT_EQ(s.state, "cancelled");
    EXPECT_EQ(s.words->status, "pending");
    EXPECT_EQ(s.speakers->status, "pending");
    EXPECT_TRUE(env.runs().empty());
}

TEST_F(Jobs, AnOldSystemSkipsTheSpeakersAndTheJobIsDone) {
    env.install("words.transcribe-2-nano");
    // Major version 14 lies just under the limit of 15 that the speakers step checks.
    refine::testing::set_machine(refine::testing::Machine{14, 16});
    const auto s = settled(start());
    // A skipped step does not count as a failure, so the words step alone decides the state.
    EXPECT_EQ(s.state, "done");
    EXPECT_EQ(s.words->status, "done");
    EXPECT_EQ(s.speakers->status, "skipped");
    EXPECT_EQ(s.speakers->detail, "Speaker separation needs macOS 15 or later.");
    EXPECT_FALSE(s.speakers->error);
    EXPECT_EQ(s.sectionWords.at("a").size(), 2u);
}

// Repeated steps are not merged. The voices stay at 2 and do not grow to 4, because each run
// numbers from the start and replaces the stored turns.
TEST_F(Jobs, AStepNamedTwiceRunsTwice) {
    req.steps = {"diarize", "diarize"};
    const auto s = settled(start());
    EXPECT_EQ(s.state, "done");
    EXPECT_EQ(env.runs().size(), 2u);
    EXPECT_EQ(s.voices, 2u);
}

// Follows one job through start, cancel and status by way of the command routes, then checks the
// answers to bad input.
TEST_F(Jobs, TheCommandsSpeakTheInterfacesWireFormat) {
    commands::Routes routes;
    install_commands(routes);
    const auto call = [&](const char * name, commands::Json args) {
        commands::Request rq(name, commands::Payload::object(std::move(args)), nullptr);
        return (*routes.find(name))(rq);
    };
    // Points the vault at the test's folders, since refine_start looks them up itself instead of
    // being handed them.
    vault::testing::set_environment(vault::Environment{env.vault, env.root / "data", env.root / "data", std::nullopt});
    ::setenv("FAKE_PARLSIFT", "sleep", 1);
    const auto started = call("refine_start", {{"req", {{"sessionId", "s1"}, {"steps", {"diarize"}},
                                                         {"sections", {{{"sectionId", "a"}, {"ranges", commands::Json::array()}}}}}}});
    ASSERT_TRUE(started.ok) << started.value.dump();
    ASSERT_TRUE(started.value.is_string());
    const std::string id = started.value.get<std::string>();
    // The vault refuses to delete the session while its job runs.
    const auto busy = vault::del::vault_delete("s1", vault::del::Discard::Session);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error(), i18n::text("native.vault.deleteBusy"));
    while (!refine::testing::group_of(id)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto cancelling = call("refine_cancel", {{"jobId", id}});
    ASSERT_TRUE(cancelling.ok);
    EXPECT_EQ(cancelling.value["cancelRequested"], true);
    settled(id);
    const auto status = call("refine_status", {{"jobId", id}});
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.value["state"], "cancelled");
    EXPECT_EQ(status.value["speakers"]["status"], "skipped");
    EXPECT_EQ(status.value["error"], nullptr);
    EXPECT_FALSE(status.value.contains("scores"));
    // Checks only that the busy refusal is gone once the job has ended, not what the deletion
    // returns otherwise.
    EXPECT_NE(vault::del::vault_delete("s1", vault::del::Discard::Session).error(), i18n::text("native.vault.deleteBusy"));
    // Cancelling a job that has ended changes nothing and answers with its final status.
    EXPECT_EQ(call("refine_cancel", {{"jobId", id}}).value, status.value);
    EXPECT_EQ(call("refine_status", {{"jobId", "refine-0"}}).value, "The Ossler does not know this task. Try again.");
    // A missing field is thrown while the arguments are read, before a job could be registered.
    try {
        call("refine_start", {{"req", {{"steps", {"words"}}}}});
        ADD_FAILURE();
    } catch (const commands::ArgError & e) {
        EXPECT_EQ(std::string(e.what()), "invalid args `req` for command `refine_start`: missing field `sessionId`");
    }
    ::testing::internal::CaptureStderr();
    // This request is well formed, so it gets as far as start_job: the exact fault goes to the log
    // and the caller receives the general text.
    const auto refused = call("refine_start", {{"req", {{"sessionId", "s1"}, {"steps", {"dance"}}}}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[refine] request refused: unknown step \"dance\"\n");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "The Ossler could not start this task. Try again.");
    vault::testing::set_environment(std::nullopt);
}

}  // namespace
