// The desk against the fake meeting service and the fake agent programs:
// a queued job is answered through the agent's run door, failures are
// posted as error texts, a cancelled job gets no post.
#include <gtest/gtest.h>

#include <thread>

#include "agents/status.h"
#include "deployment/deployment.h"
#include "desk/commands.h"
#include "desk/desk.h"
#include "world.h"

namespace {

using commands::Json;
using harness::Harness;

// Drives one desk tick at a time against a queued job, then reads the fake service's log to see
// what was posted. It also offers a way to stop a run between the job's arrival and the agent's
// start.
class Desk : public agent_world::World {
protected:
    void queue(const Json & job) { fake_.state({{"jobs", Json::array({job})}}); }
    // Matches the job's own path and returns the parsed bodies in the order they were sent, so an
    // answer followed by an error shows up as two entries.
    std::vector<Json> posts(const std::string & id) {
        std::vector<Json> out;
        for (const auto & e : fake_.seen("POST", "/api/me/assistant/jobs/" + id))
            out.push_back(Json::parse(e["body"].get<std::string>()));
        return out;
    }
    // Runs on the calling thread and returns when the job is finished, so a test can look at the
    // posts straight afterwards. The list of ready agents is passed in and not worked out from
    // what is installed.
    void tick(const std::vector<Harness> & ready = {Harness::ClaudeCode}) { desk::tick_locked(nullptr, paired(), ready); }
    // Claude Code with a user service of its own, whose listing (after the
    // job came, before the agent starts) waits until the returned file exists.
    std::filesystem::path listing_held() {
        install(Harness::ClaudeCode);
        // A service of the agent's own is what makes the desk ask for the listing. That question
        // is the point where the run can be held.
        settings(Harness::ClaudeCode, [](agents::HarnessSettings & s) { s.services = {"github"}; });
        agents_test::write(home_ / "mcp.txt", "github: npx gh-mcp - ok\n");
        set("FAKE_AGENT_MCP", (home_ / "mcp.txt").string());
        set("FAKE_AGENT_MCP_HOLD", (home_ / "hold").string());
        // The file does not exist yet. The caller has to write it, or the listing keeps waiting
        // and the tick does not end.
        return home_ / "hold";
    }
    bool listing_asked() {
        // The marker file appears once the listing has been asked for, which shows that the job
        // has arrived and its agent has not started.
        return eventually([&] { return std::filesystem::exists(home_ / "hold.asked"); }, std::chrono::seconds(60));
    }
};

TEST_F(Desk, AnswersAQueuedJobThroughTheRunDoor) {
    pair("pairing-1");
    install(Harness::ClaudeCode);
    settings(Harness::ClaudeCode);
    fake_.state({{"toolResults", {{"find_format", {{"content", {{{"type", "text"}, {"text", R"([{"id":"t1"}])"}}}}}}}}});
    queue({{"id", "job-1"}, {"harness", "claude-code"}, {"question", "Which format?"}, {"formats", {{{"id", "t1"}}}}});
    // The first tool belongs to the run's set and the second does not, so one run covers both the
    // forwarded and the refused call.
    door_calls({tool_call(1, "find_format"), tool_call(2, "summarize", {{"text", "x"}})});
    stream({"mcp__tavelle_ossler_run__find_format"},
           R"(Here: {"answer": " Use Retro. ", "picks": [{"templateId": "t1", "why": "Short."}]})");

    tick();

    const auto next = fake_.seen("GET", "/api/me/assistant/jobs/next");
    ASSERT_EQ(next.size(), 1u);
    // The request names the ready agents, so that the service can hand out a job for one of them.
    EXPECT_EQ(next[0]["query"], "agents=claude-code");
    const auto answered = posts("job-1");
    ASSERT_EQ(answered.size(), 1u);
    // The object is taken out of the prose around it, and the answer loses its outer spaces: " Use
    // Retro. " is posted as "Use Retro."
    EXPECT_EQ(answered[0].dump(), R"({"answer":"Use Retro.","picks":[{"templateId":"t1","why":"Short."}]})");
    // The format tool went to the service; the tool outside the run's set did not.
    EXPECT_EQ(service_tool_calls(), std::vector<std::string>{"find_format"});
    EXPECT_NE(replies().find("This run cannot use summarize."), std::string::npos) << replies();
    // The prompt lists the run's tools by their short names, without the server prefix the agent
    // sees.
    EXPECT_NE(prompt().find("This run can use these tools: elements, find_format, format_schema, get_format, tools, "
                            "validate_format.\n"),
              std::string::npos);
    EXPECT_NE(prompt().find(R"(The question: "Which format?")"), std::string::npos);
    // Temporary files of a run must be gone when the tick returns, or they would pile up in the
    // shared workspace.
    for (const auto & e : std::filesystem::directory_iterator(agents::workspace()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
}

TEST_F(Desk, PostsAnErrorTextForEveryFailure) {
    pair("pairing-1");
    install(Harness::ClaudeCode);
    settings(Harness::ClaudeCode);
    agents_test::write(home_ / "stderr.txt", "boom: the model refused\n");
    struct Row {
        const char * name;
        std::string harness;
        std::function<void()> arrange;
        // An empty string stands for a post whose text is not compared. It still counts towards
        // the number of posts expected.
        std::vector<std::string> errors;  // the posted error texts, in order
    };
    const Row rows[] = {
        {"unknown harness", "gemini", [] {}, {"The Ossler does not know this agent."}},
        {"program missing", "codex", [&] { settings(Harness::Codex); }, {"Codex is not installed on this computer."}},
        {"run failed",
         "claude-code",
         [&] {
             set("FAKE_AGENT_EXIT", "3");
             set("FAKE_AGENT_STDERR", (home_ / "stderr.txt").string());
         },
         {"Claude Code stopped with an error. Try again."}},
        {"no answer object", "claude-code", [&] { stream({}, "I think Retro fits."); },
         {"Claude Code did not answer in the form Tavelle needs. Ask again."}},
        {"service refuses the answer",
         "claude-code",
         [&] {
             stream({}, R"({"answer": "a", "picks": []})");
             // The path is tied to the row's position: this is the fifth row, so its job is job-5.
             // The 400 answers the first post, which carries the agent's answer, and the desk then
             // sends a second one with the error text. Moving the row means changing this path.
             fake_.script({{"method", "POST"}, {"path", "/api/me/assistant/jobs/job-5"}, {"status", 400}, {"json", {{"detail", "bad"}}}});
         },
         {"", "Claude Code gave an answer that Tavelle cannot use. Ask again."}},
    };
    int n = 0;
    for (const auto & r : rows) {
        const std::string id = "job-" + std::to_string(++n);
        // Marks where this row's variables begin; they are dropped after the row, so a failing
        // exit code does not spill into the next.
        const std::size_t envs = envs_.size();
        r.arrange();
        queue({{"id", id}, {"harness", r.harness}});
        tick();
        const auto sent = posts(id);
        // The sizes must match before the loop below, which uses one index for both lists.
        ASSERT_EQ(sent.size(), r.errors.size()) << r.name;
        for (std::size_t i = 0; i < sent.size(); ++i)
            if (!r.errors[i].empty()) {
                // Comparing the whole body shows that the post holds the error and no other field.
                EXPECT_EQ(sent[i].dump(), Json({{"error", r.errors[i]}}).dump()) << r.name;
            }
        while (envs_.size() > envs) envs_.pop_back();
    }
    EXPECT_NE(run_log().find(" desk claude-code: "), std::string::npos) << run_log();
    // The agent's own error output goes to the local run log, while the posted text says just that
    // the agent stopped.
    EXPECT_NE(run_log().find("boom: the model refused"), std::string::npos) << run_log();
}

// The service picks the agent of a job; an agent the owner turned off in the
// Ossler never runs for it, installed or not, whatever the service asks.
TEST_F(Desk, AJobForAnAgentTurnedOffDoesNotRunIt) {
    pair("pairing-1");
    install(Harness::ClaudeCode);
    install(Harness::Codex);
    settings(Harness::ClaudeCode);
    settings(Harness::Codex, [](agents::HarnessSettings & s) { s.enabled = false; });
    // A usable answer is ready, so if the agent did run, the post would be this answer and not the
    // error.
    stream({}, R"({"answer": "ran anyway", "picks": []})");
    queue({{"id", "job-off"}, {"harness", "codex"}});

    // Codex is missing from the ready list because it is off, yet the queued job names it. The
    // desk has to check the job's agent itself and cannot rely on what it asked for.
    tick({Harness::ClaudeCode});

    const auto sent = posts("job-off");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dump(),
              Json({{"error", "Codex is off. Turn on Use in Tavelle under Settings > Agents on this computer."}}).dump());
    EXPECT_EQ(prompt(), "") << "the agent must not run";
}

TEST_F(Desk, ACancelledJobGetsNoPost) {
    pair("pairing-1");
    install(Harness::ClaudeCode);
    settings(Harness::ClaudeCode);
    set("FAKE_AGENT_SLEEP", "30");
    stream({}, R"({"answer": "late", "picks": []})");
    queue({{"id", "job-1"}, {"harness", "claude-code"}});
    // The tick blocks for as long as the agent runs, so it needs a thread of its own for the test
    // to cancel it from outside.
    std::thread t([&] { tick(); });
    ASSERT_TRUE(eventually([] { return desk::job_running(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the agent has started
    const auto begun = std::chrono::steady_clock::now();
    desk::cancel();
    t.join();
    // The agent would sleep for 30 seconds. Ending within 10 shows that cancel stopped the run and
    // did not wait it out.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
    EXPECT_TRUE(posts("job-1").empty());
    EXPECT_FALSE(desk::job_running());
}

TEST_F(Desk, APairingChangeBeforeTheAgentStartsCancelsTheJob) {
    desk::add_lifecycle_steps();
    pair("pairing-1");
    const auto hold = listing_held();
    fake_.state({{"toolResults", {{"find_format", {{"content", {{{"type", "text"}, {"text", "[]"}}}}}}}}});
    queue({{"id", "job-1"}, {"harness", "claude-code"}});
    door_calls({tool_call(1, "find_format")});
    stream({"mcp__tavelle_ossler_run__find_format"}, R"({"answer": "None fits.", "picks": []})");

    std::thread ticking([&] { tick(); });
    // The job of the first pairing has come; the device is paired again
    // before its agent starts.
    const bool asked = listing_asked();
    if (asked) pair("pairing-2");
    // Release the listing and join before asserting. A failed ASSERT returns from the test at
    // once, and destroying a thread that is still joinable ends the whole process.
    agents_test::write(hold, "");
    ticking.join();
    ASSERT_TRUE(asked);

    // The job belongs to the first pairing, so neither its tool call nor its answer may go out
    // under the second.
    EXPECT_TRUE(service_tool_calls().empty()) << replies();
    EXPECT_TRUE(posts("job-1").empty());
    EXPECT_FALSE(desk::job_running());
}

TEST_F(Desk, AJobIdThatIsNoPathSegmentGetsNoPost) {
    pair("pairing-1");
    install(Harness::ClaudeCode);
    settings(Harness::ClaudeCode);
    stream({}, R"({"answer": "Here.", "picks": []})");
    // Put at the end of the job path, none of these names a job: the empty id and "." lead to the
    // jobs collection, and ".." to the level above it.
    for (const char * id : {"", ".", ".."}) {
        fake_.clear_log();
        queue({{"id", id}, {"harness", "claude-code"}});
        tick();
        // Shows that the job was really fetched, so the missing post is a decision about its id
        // and not an idle tick.
        ASSERT_EQ(fake_.seen("GET", "/api/me/assistant/jobs/next").size(), 1u) << id;
        for (const auto & e : fake_.log()) {
            if (e["method"] != "POST") continue;
            // A run makes posts of its own for tools and grants. Any other path would mean that
            // the answer went to a wrong address.
            EXPECT_TRUE(e["path"] == "/mcp" || e["path"] == "/api/grants") << id << " was posted to " << e["path"];
        }
    }
}

TEST_F(Desk, MakesNoRequestWithoutPairingOrReadyHarness) {
    install(Harness::ClaudeCode);
    settings(Harness::ClaudeCode);
    queue({{"id", "job-1"}, {"harness", "claude-code"}});
    tick();  // not paired
    pair("pairing-1");
    fake_.clear_log();
    tick({});  // nothing ready
    EXPECT_TRUE(fake_.log().empty()) << fake_.log().dump();
    // The query follows the list passed in: Codex is asked for although just Claude Code is
    // installed here.
    tick({Harness::Codex});
    ASSERT_EQ(fake_.seen("GET", "/api/me/assistant/jobs/next").size(), 1u);
    EXPECT_EQ(fake_.seen("GET", "/api/me/assistant/jobs/next")[0]["query"], "agents=codex");
}

TEST_F(Desk, ImmediateTickRunsForTheConfiguredServiceOnly) {
    // An address other than the configured service is refused with an error text, and no job is
    // fetched.
    auto refused = desk::take_at(nullptr, "https://meetings.example.org");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    EXPECT_TRUE(fake_.seen("GET", "/api/me/assistant/jobs/next").empty());

    pair("pairing-1");
    install(Harness::ClaudeCode);
    settings(Harness::ClaudeCode);
    stream({}, R"({"answer": "Now.", "picks": []})");
    queue({{"id", "job-1"}, {"harness", "claude-code"}});
    ASSERT_TRUE(desk::take_at(nullptr, " "));  // blank: the configured service
    // The answer may arrive after take_at has returned, so the test waits for the post.
    ASSERT_TRUE(eventually([&] { return !posts("job-1").empty(); }));
    EXPECT_EQ(posts("job-1")[0].dump(), R"({"answer":"Now.","picks":[]})");
}

// The launch names no meeting service: the account web app (the fake)
// announces itself as the service in its deployment record.
class DeskByRecord : public Desk {
protected:
    // World::SetUp calls this before it starts the endpoint, so the whole test runs with the
    // service known through the record alone.
    void launch_here() override { launch(fake_.base(), std::nullopt); }
};

TEST_F(DeskByRecord, AJobsRunAndAnswerStayWithTheServiceThatSentIt) {
    pair("pairing-1");
    const auto hold = listing_held();
    fake_.state({{"toolResults", {{"find_format", {{"content", {{{"type", "text"}, {"text", "[]"}}}}}}}}});
    queue({{"id", "job-1"}, {"harness", "claude-code"}, {"question", "Which format?"}});
    door_calls({tool_call(1, "find_format")});
    stream({"mcp__tavelle_ossler_run__find_format"}, R"({"answer": "None fits.", "picks": []})");

    std::thread ticking([&] { tick(); });
    // The job has come; while the agent's own services are listed, the
    // record is dropped to be read again (as a refresh does) and is not back.
    const bool asked = listing_asked();
    // From here the service's address can no longer be looked up. The run has to go on with the
    // one it held when the job came.
    if (asked) deployment::clear_for_tests();
    agents_test::write(hold, "");
    ticking.join();
    ASSERT_TRUE(asked);

    // Both the tool call and the answer reach the first service although the record is gone, and a
    // single grant covers the run.
    EXPECT_EQ(service_tool_calls(), std::vector<std::string>{"find_format"}) << replies();
    const auto answered = posts("job-1");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].dump(), R"({"answer":"None fits.","picks":[]})");
    EXPECT_EQ(fake_.grants().size(), 1u);
}

}  // namespace
