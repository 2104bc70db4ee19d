/*
 * Sends the agent commands through the program's main dispatcher as JSON text and compares the
 * replies character by character, so member order and left-out optional members are tested too.
 * The fixture gives each test its world, fixes the language and removes any self-test that was put
 * in. One test walks a table of calls that build on each other; the other replaces the self-test
 * to see its record come back.
 */
#include "agents/check.h"
#include "commands/dispatcher.h"
#include "commands/tests/harness.h"
#include "fixture.h"
#include "i18n/i18n.h"

namespace {

using ossler_test::call;

class AgentCommands : public agents_test::AgentWorld {
protected:
    void SetUp() override {
        AgentWorld::SetUp();
        // The expected replies hold English messages, so the language must not depend on the
        // machine.
        i18n::set_active("en");
    }
    void TearDown() override {
        // The self-test is set outside the fixture object; left in place, it would answer checks
        // in later tests.
        agents::set_self_test({});
        AgentWorld::TearDown();
    }
    commands::Dispatcher & program() { return commands::main_dispatcher(); }
};

TEST_F(AgentCommands, Replies) {
    const std::string choose = R"("Choose Claude Code or Codex.")";
    struct Case {
        const char * name;
        std::string args;
        bool ok;
        std::string json;
    };
    // The order matters: the second call enables Codex, and the status call at the end expects
    // that. The refused saves between them must leave it stored. That second call also shows clean
    // at work, dropping the folder for Codex and the repeated "a".
    const Case cases[] = {
        {"local_agents_settings_get", "{}", true,
         R"({"claude-code":{"enabled":false,"room":{"transcript":true,"notes":true,"change":false},"services":[],"web":false,"vault":false},)"
         R"("codex":{"enabled":false,"room":{"transcript":true,"notes":true,"change":false},"services":[],"web":false,"vault":false}})"},
        {"local_agents_settings_set", R"({"settings":{"codex":{"enabled":true,"folder":"/tmp","services":["a","a"]}}})",
         true,
         R"({"claude-code":{"enabled":false,"room":{"transcript":true,"notes":true,"change":false},"services":[],"web":false,"vault":false},)"
         R"("codex":{"enabled":true,"room":{"transcript":true,"notes":true,"change":false},"services":["a"],"web":false,"vault":false}})"},
        {"local_agents_settings_set", R"({"settings":{"codex":{"command":"/nowhere/codex"}}})", false,
         R"("The program /nowhere/codex does not exist. Enter the full path to Codex, or leave the field empty.")"},
        {"local_agents_settings_set", R"({"settings":{"codex":{"enabled":1}}})", false,
         R"("invalid args `settings` for command `local_agents_settings_set`: invalid type: integer `1`, expected a boolean")"},
        {"local_agents_services", R"({"harness":"Codex"})", false, choose},
        {"local_agents_services", R"({"harness":"codex"})", false, R"("Codex is not installed on this computer.")"},
        {"local_agents_check", R"({"harness":"Codex"})", false, choose},
        {"local_agents_check", R"({"harness":"codex"})", true,
         R"({"ok":false,"message":"Codex is not installed on this computer.","part":"cli"})"},
        {"local_agents_status", "{}", true,
         R"([{"id":"claude-code","name":"Claude Code","installed":false,"signedIn":false,"enabled":false,"ready":false,"supportsFolder":true},)"
         R"({"id":"codex","name":"Codex","installed":false,"signedIn":false,"enabled":true,"ready":false,"supportsFolder":false}])"},
    };
    for (const auto & c : cases) {
        const auto a = call(program(), c.name, c.args);
        // EXPECT lets the table run on after a mismatch, so a failed save can also make the later
        // status row fail.
        EXPECT_EQ(a.ok, c.ok) << c.name << " " << c.args;
        EXPECT_EQ(a.json, c.json) << c.name << " " << c.args;
    }
}

TEST_F(AgentCommands, TheSelfTestAnswersItsRecord) {
    program();  // the program's own self-test is installed with its commands; this one replaces it
    agents::set_self_test([](harness::Harness h) {
        agents::CheckResult r;
        // True only for Codex, so "ok":true in the reply shows that the id in the arguments
        // reached the self-test as the right harness.
        r.ok = h == harness::Harness::Codex;
        r.message = "All good.";
        r.tools = {"join_room"};
        r.answer = "Hi";
        return r;
    });
    const auto a = call(program(), "local_agents_check", R"({"harness":"codex"})");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, R"({"ok":true,"message":"All good.","tools":["join_room"],"answer":"Hi"})");
}

}  // namespace
