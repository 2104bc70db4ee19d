// The self-test run for real against the fake meeting service and the fake
// agent programs.
#include <gtest/gtest.h>

#include "agents/check.h"
#include "desk/check.h"
#include "desk/commands.h"
#include "world.h"

namespace {

using commands::Json;
using harness::Harness;

// Sets up an installed, enabled Claude Code and a service that would return two formats. Pairing
// and the agent's printed answer are left to each test, because those are what the tests vary.
class SelfTest : public agent_world::World {
protected:
    void SetUp() override {
        World::SetUp();
        install(Harness::ClaudeCode);
        settings(Harness::ClaudeCode);
        // The tool result carries its formats as JSON inside a text string, so the list is escaped
        // text here and not nested JSON.
        fake_.state({{"toolResults", {{"find_format", {{"content", {{{"type", "text"}, {"text", R"([{"id":"a"},{"id":"b"}])"}}}}}}}}});
        // This is the call the fake agent really sends through the run door. The stream in
        // answers() only prints that a call was made, so a passing test needs both.
        door_calls({tool_call(1, "find_format")});
    }
    // The agent's answer after calling find_format at its door.
    void answers(const std::string & formats) {
        // The count goes in as raw JSON text, so a test can pass "null" as well as a number.
        stream({"mcp__tavelle_ossler_run__find_format"},
               R"({"tools": ["mcp__tavelle_ossler_run__find_format", "mcp__tavelle_ossler_run__get_format"], "formats": )" +
                   formats + R"(, "summary": "Two formats."})");
    }
};

TEST_F(SelfTest, PassesWhenTheAgentReachesTheFormats) {
    pair("pairing-1");
    answers("2");
    const auto r = desk::check(Harness::ClaudeCode);
    EXPECT_TRUE(r.ok) << r.message;
    // Both numbers come from the agent's answer: two names in its tools list, and the 2 given as
    // formats.
    EXPECT_EQ(r.message, "Claude Code works with Tavelle. It sees 2 Tavelle tools, and it found 2 formats that you can see.");
    EXPECT_EQ(r.tools, (std::vector<std::string>{"find_format", "get_format"}));
    EXPECT_EQ(r.answer, "Two formats.");
    EXPECT_EQ(service_tool_calls(), std::vector<std::string>{"find_format"});
    EXPECT_EQ(prompt(), desk::kTestPrompt);
    // local_agents_check reaches this test once the desk is set up.
    desk::add_lifecycle_steps();
    EXPECT_TRUE(agents::self_test());
}

TEST_F(SelfTest, NamesTheStageThatFailed) {
    // One failing stage. `part` is the stage the verdict must blame, and `arrange` sets up the
    // fault just before the check runs.
    struct Row {
        const char * name;
        bool paired;
        std::function<void()> arrange;
        std::string part;
        std::string message;
    };
    agents_test::write(home_ / "stderr.txt", "Error: Invalid API key\n");
    // The order matters: a pairing stays in place for the rows after it, so the unpaired row has
    // to come first.
    const Row rows[] = {
        {"not paired", false, [] {}, "account",
         "This Ossler is not paired with an account, so its agents cannot reach Tavelle. Pair it under Settings > "
         "Account, then test again."},
        {"no count", true, [&] { answers("null"); }, "account",
         "Claude Code sees the Tavelle tools, but your account did not answer. Pair the Ossler with your account "
         "again, then test again."},
        {"not signed in", true,
         [&] {
             set("FAKE_AGENT_EXIT", "1");
             set("FAKE_AGENT_STDERR", (home_ / "stderr.txt").string());
         },
         "sign-in", "Claude Code is not signed in. In a terminal, run claude auth login, then test again."},
        {"codex missing", true, [] {}, "cli", "Codex is not installed on this computer."},
    };
    for (const auto & r : rows) {
        if (r.paired && paired().accountToken.empty()) pair("pairing-1");
        // Marks where this row's variables begin, so that they are dropped in reverse after it and
        // the next row does not inherit a failing exit code or an old stream.
        const std::size_t envs = envs_.size();
        r.arrange();
        // The fixture installs just Claude Code, so asking for Codex is what makes the program
        // missing.
        const auto v = desk::check(std::string(r.name) == "codex missing" ? Harness::Codex : Harness::ClaudeCode);
        EXPECT_FALSE(v.ok) << r.name;
        EXPECT_EQ(v.part, r.part) << r.name;
        EXPECT_EQ(v.message, r.message) << r.name;
        while (envs_.size() > envs) envs_.pop_back();
    }
    EXPECT_NE(run_log().find(" test claude-code: "), std::string::npos) << run_log();
}

class SelfTestEndpointOff : public SelfTest {
protected:
    // World::SetUp reads this while it builds the world, so the endpoint has to be turned off by
    // an override; the test body would run too late.
    bool endpoint_on() const override { return false; }
};

TEST_F(SelfTestEndpointOff, RefusesWithoutRunningTheAgent) {
    pair("pairing-1");
    answers("2");
    const auto r = desk::check(Harness::ClaudeCode);
    EXPECT_EQ(r.part, "door");
    EXPECT_EQ(r.message, "The Ossler could not start Claude Code. Turn on the Agent endpoint (MCP) in Settings, then try again.");
    // The fake agent's standard input is kept in a file. An empty prompt therefore shows that the
    // refusal came before the program was started.
    EXPECT_EQ(prompt(), "") << "the agent must not run";
}

}  // namespace
