// The summary settings as read for one summary, and the plan, recipients,
// revision and data-handling texts built from them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "../../platform/tests/keyring_fixture.h"
#include "../../platform/tests/temp_dir.h"
#include "summarize/config.h"
#include "summarize/plan.h"

namespace fs = std::filesystem;
using summarize::Engine;
using summarize::LlmConfig;

namespace {

// A data folder of its own and no LLM_* variables.
class SummarySettings : public ::testing::Test {
protected:
    void SetUp() override {
        OSSLER_REQUIRE_SECRET_SERVICE();
        ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
        // put() opens a file but creates no folder, so without this step its writes would fail
        // silently and each test would run as if there were no settings file.
        fs::create_directories(data());
        // llm_config() takes values from these variables, so one left over in the developer's
        // shell would change the results.
        for (const char * v : {"LLM_BASE_URL", "LLM_MODEL", "LLM_API_KEY", "LLM_CLI"}) ::unsetenv(v);
    }
    void TearDown() override {
        // setenv lasts for the whole process, so what one test sets would otherwise reach the
        // tests run after it in the same binary.
        for (const char * v : {"LLM_BASE_URL", "LLM_MODEL", "LLM_API_KEY", "LLM_CLI"}) ::unsetenv(v);
    }
    fs::path data() const { return tmp_.path() / "com.tavelle.ossler"; }
    // The temporary stream replaces any earlier text and closes at the end of the statement, so a
    // settings read on the next line sees the complete file.
    void put(const std::string & text) { std::ofstream(data() / "llm.json") << text; }

    // gtest builds a new fixture object for each test, so no llm.json is carried over from one
    // test to the next.
    ossler_test::TempDir tmp_;
};

}  // namespace

TEST_F(SummarySettings, FileValuesAndModes) {
    // A file without "mode" gets one from its other values: a cli gives "cli", a remote base gives
    // "endpoint", and a loopback base stays "auto", with the host compared without regard to case.
    // A "mode" that is present but null or not a string ends in "auto" without that derivation, so
    // null beside a cli is not "cli". Names are trimmed but case counts: " apple " is accepted,
    // "Apple" is not.
    const struct {
        const char * file;
        const char * mode;
    } cases[] = {
        {nullptr, "auto"},
        {"not json", "auto"},
        {R"({"cli": "llm -m x"})", "cli"},
        {R"({"base": "https://api.example.com/v1"})", "endpoint"},
        {R"({"base": "http://LOCALHOST:1234/v1"})", "auto"},
        {R"({"mode": null, "cli": "llm"})", "auto"},
        {R"({"mode": 3})", "auto"},
        {R"({"mode": "Apple"})", "auto"},
        {R"({"mode": " apple "})", "apple"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(no file)");
        // Each row starts without a file, so the nullptr row really tests a missing one.
        // fs::remove only returns false when there is nothing to delete.
        fs::remove(data() / "llm.json");
        if (c.file) put(c.file);
        EXPECT_EQ(summarize::llm_config_file_only().mode, c.mode);
    }

    // Each field has its own rule for blanks. An empty model counts as unset, while a base of two
    // spaces is kept as written. Of the three agent models one survives: " opus " is trimmed, "bad
    // name" is dropped for its inner space, and "other" is no agent known here.
    put(R"({"base": "  ", "model": "", "prompt": "P", "agentModels": {"claude-code": " opus ", "codex": "bad name", "other": "x"}})");
    const LlmConfig c = summarize::llm_config_file_only();
    EXPECT_EQ(c.base, std::optional<std::string>("  "));  // not trimmed
    EXPECT_FALSE(c.model);
    EXPECT_EQ(c.prompt, std::optional<std::string>("P"));
    ASSERT_EQ(c.agent_models.size(), 1u);
    EXPECT_EQ(LlmConfig::of(c.agent_models, "claude-code"), std::optional<std::string>("opus"));
    // Reading the file alone fills in no identities; llm_config() adds them, as the next test
    // shows.
    EXPECT_TRUE(c.identities.empty());
}

TEST_F(SummarySettings, EnvironmentFillsOnlyWhatTheFileLeavesUnset) {
    ::setenv("LLM_BASE_URL", "https://env.example.com", 1);
    ::setenv("LLM_MODEL", "", 1);
    ::setenv("LLM_CLI", "envcli", 1);
    // There is no llm.json yet, so base, model and cli can only come from the environment.
    LlmConfig c = summarize::llm_config();
    EXPECT_EQ(c.base, std::optional<std::string>("https://env.example.com"));
    EXPECT_EQ(c.model, std::optional<std::string>(""));  // set, even though empty
    EXPECT_EQ(c.mode, "auto");                           // the environment never decides the mode
    // Both agents get an identity even though neither is selected, in a fixed order that the index
    // checks below rely on.
    ASSERT_EQ(c.identities.size(), 2u);
    EXPECT_EQ(c.identities[0].first, "claude-code");
    EXPECT_EQ(c.identities[1].first, "codex");
    // Nothing stands between "command=" and the separator, so the command part is empty here. The
    // escape \x1e ends before the P because P is no hex digit; a letter from A to F in that place
    // would be read as part of it.
    EXPECT_TRUE(c.identities[0].second.starts_with("command=\x1ePATH=")) << c.identities[0].second;

    // The file now has both a remote base and a cli. The derived mode is "cli", so the command is
    // considered before the base, and both values win over the variables that are still set.
    put(R"({"base": "https://file.example.com", "cli": "filecli"})");
    c = summarize::llm_config();
    EXPECT_EQ(c.base, std::optional<std::string>("https://file.example.com"));
    EXPECT_EQ(c.cli, std::optional<std::string>("filecli"));
    EXPECT_EQ(c.mode, "cli");
}

TEST_F(SummarySettings, AModeNamingTheOnDeviceModelIsAutomaticOnACopyWithoutIt) {
    // This copy has no on-device model (its worker answers that it was built
    // without one, or is missing): a file that names that engine keeps its
    // text, while the summaries run, disclose and offer the automatic choice.
    put(R"({"mode": "apple"})");
    // The file reader reports the mode as written; only llm_config() replaces it, so the stored
    // choice is not lost.
    EXPECT_EQ(summarize::llm_config_file_only().mode, "apple");
    const LlmConfig c = summarize::llm_config();
    EXPECT_EQ(c.mode, "auto");
    EXPECT_EQ(summarize::data_handling_for(c).find("Apple"), std::string::npos) << summarize::data_handling_for(c);
}

namespace {

// Sets the mode directly, without the trimming and checking done when a file is read. That lets
// the plan tests pass raw values such as " apple " and "Apple" and see that plan() handles them
// itself.
LlmConfig with_mode(std::string mode) {
    LlmConfig c;
    c.mode = std::move(mode);
    return c;
}

}  // namespace

namespace {

LlmConfig with_base(const char * mode, const char * base) {
    LlmConfig c = with_mode(mode);
    c.base = base;
    return c;
}

}  // namespace

// For each configuration, checks the engines in the order they are tried, whether the plan is
// strict, and who outside the machine is named as receiving the text. A base decides differently
// by mode: in auto a remote one removes the endpoint from the list, so nobody is named, while mode
// "endpoint" keeps it and names it.
TEST(SummaryPlan, EnginesPerMode) {
    LlmConfig remote = with_mode("auto");
    remote.base = "https://user:pw@api.example.com/v1?x=1";
    LlmConfig loopback = with_mode("auto");
    loopback.base = "http://127.0.0.1:8080/v1";
    LlmConfig cli = with_mode("cli");
    cli.cli = "/opt/bin/llm -m x";
    // Copied after the base is set, so this differs from the auto case in its mode alone.
    LlmConfig remote_endpoint = remote;
    remote_endpoint.mode = "endpoint";
    const struct {
        const char * name;
        LlmConfig config;
        std::vector<Engine> engines;
        // True where the mode picks one engine, with no fallback after it. A cli mode without a
        // command is strict too, with an empty engine list, so it does not slide into the
        // automatic order.
        bool strict;
        // Display names, not settings values: "codex" becomes "Codex" and "/opt/bin/llm -m x"
        // becomes "llm". An endpoint without a base has no recipient.
        std::vector<std::string> recipients;
    } cases[] = {
        {"auto without base", with_mode("auto"), {Engine::apple(), Engine::endpoint(), Engine::extract()}, false, {}},
        {"auto, loopback base", loopback, {Engine::apple(), Engine::endpoint(), Engine::extract()}, false, {}},
        {"auto, remote base", remote, {Engine::apple(), Engine::extract()}, false, {}},
        // The host is the one before the query or fragment: an "@" there
        // names no user, and what follows it is no host.
        {"auto, remote base with a query", with_base("auto", "http://203.0.113.9?@127.0.0.1:1234/v1"),
         {Engine::apple(), Engine::extract()}, false, {}},
        {"auto, remote base with a fragment", with_base("auto", "http://203.0.113.9#@localhost/v1"),
         {Engine::apple(), Engine::extract()}, false, {}},
        {"auto, loopback base with a query", with_base("auto", "http://localhost:1234/v1?x=@203.0.113.9"),
         {Engine::apple(), Engine::endpoint(), Engine::extract()}, false, {}},
        {"cli without command", with_mode("cli"), {}, true, {}},
        {"cli", cli, {Engine::cli("/opt/bin/llm -m x")}, true, {"llm"}},
        {"apple", with_mode(" apple "), {Engine::apple()}, true, {}},
        {"codex", with_mode("codex"), {Engine::agent("codex")}, true, {"Codex"}},
        {"claude-code", with_mode("claude-code"), {Engine::agent("claude-code")}, true, {"Claude Code"}},
        {"extract", with_mode("extract"), {Engine::extract()}, true, {}},
        {"endpoint without base", with_mode("endpoint"), {Engine::endpoint()}, true, {}},
        {"endpoint, remote", remote_endpoint, {Engine::endpoint()}, true, {"https://api.example.com/v1"}},
        {"unknown mode", with_mode("Apple"), {Engine::apple(), Engine::endpoint(), Engine::extract()}, false, {}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const auto p = summarize::plan(c.config);
        EXPECT_EQ(p.engines, c.engines);
        EXPECT_EQ(p.strict, c.strict);
        EXPECT_EQ(p.recipients(c.config), c.recipients);
        // A revision exists exactly when there is a recipient, so plans that keep the text on the
        // machine have none.
        EXPECT_EQ(summarize::disclosure_for(c.config).revision.has_value(), !c.recipients.empty());
    }
}

TEST(SummaryPlan, RevisionFollowsWhatDecidesWhereTheTextGoes) {
    LlmConfig base = with_mode("endpoint");
    base.base = "https://api.example.com/v1";
    base.model = "m";
    base.key = "k1";
    base.prompt = "template";
    const std::string rev = summarize::plan_revision(base);
    // Sixteen lower-case hex digits. The length is asserted first because the character check
    // alone would also accept an empty string.
    ASSERT_EQ(rev.size(), 16u);
    EXPECT_EQ(rev.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(summarize::plan_revision(base), rev);

    // The template changes what is written, not where the text goes, so editing it must leave the
    // revision as it was.
    LlmConfig prompt_only = base;
    prompt_only.prompt = "another template";
    EXPECT_EQ(summarize::plan_revision(prompt_only), rev);

    // Each copy changes one field, so a failure can be traced to that field. Removing the key must
    // count as well as replacing it.
    LlmConfig key = base, model = base, unset_key = base, mode = base;
    key.key = "k2";
    model.model = "m2";
    unset_key.key.reset();
    mode.mode = "auto";
    for (const LlmConfig * other : {&key, &model, &unset_key, &mode}) EXPECT_NE(summarize::plan_revision(*other), rev);

    // Changes one thing at a time: a0 has only the mode, a1 adds the chosen model, a2 adds the
    // identities. Each step must give a new revision.
    LlmConfig agent = with_mode("claude-code");
    const std::string a0 = summarize::plan_revision(agent);
    agent.agent_models = {{"claude-code", "opus"}};
    const std::string a1 = summarize::plan_revision(agent);
    agent.identities = {{"claude-code", "command=\x1ePATH=/bin"}, {"codex", "x"}};
    const std::string a2 = summarize::plan_revision(agent);
    agent.identities[1].second = "y";  // the other harness does not enter
    EXPECT_NE(a0, a1);
    EXPECT_NE(a1, a2);
    // Only the codex identity changed since a2 while the mode is claude-code, so the revision must
    // stay the same.
    EXPECT_EQ(summarize::plan_revision(agent), a2);
}

TEST(SummaryPlan, DataHandlingSentences) {
    LlmConfig remote = with_mode("endpoint");
    remote.base = "https://u:p@api.example.com/v1";
    LlmConfig cli = with_mode("cli");
    cli.cli = "/opt/bin/llm -m x";
    LlmConfig auto_remote = with_mode("auto");
    auto_remote.base = "https://api.example.com";
    const struct {
        LlmConfig config;
        const char * text;
    } cases[] = {
        {with_mode("auto"),
         "Automatic mode first asks Apple Intelligence on this machine, then tries an endpoint: The summarizer uses "
         "http://localhost:1234/v1 on loopback. The text stays on this machine, finally falls back to a plain local "
         "extract; the first engine that answers receives the text."},
        {auto_remote,
         "Automatic mode first asks Apple Intelligence on this machine, finally falls back to a plain local extract; the "
         "first engine that answers receives the text."},
        {with_mode("cli"),
         "The Ossler passes the full text to the configured CLI (the configured CLI). That CLI may send it to its provider."},
        {cli, "The Ossler passes the full text to the configured CLI (/opt/bin/llm). That CLI may send it to its provider."},
        {with_mode("apple"), "Apple Intelligence writes the summary on this machine. The text stays on this machine."},
        {with_mode("codex"),
         "The Ossler passes the full text to Codex on this machine, with no tools and no MCP servers. Codex sends it to its "
         "provider to write the summary."},
        {remote, "The summarizer sends the meeting text to the external endpoint at https://api.example.com/v1."},
        {with_mode("extract"), "Plain extract is selected. The text stays on this machine."},
    };
    // The second argument says whether this copy has the on-device model. Passing it explicitly
    // keeps the result independent of the machine running the test.
    for (const auto & c : cases) EXPECT_EQ(summarize::data_handling_for(c.config, true), c.text);

    // A copy built without the on-device model never names it.
    const struct {
        LlmConfig config;
        const char * text;
    } without[] = {
        {with_mode("auto"),
         "Automatic mode first tries an endpoint: The summarizer uses http://localhost:1234/v1 on loopback. The text stays "
         "on this machine, finally falls back to a plain local extract; the first engine that answers receives the text."},
        {auto_remote,
         "Automatic mode finally falls back to a plain local extract; the first engine that answers receives the text."},
    };
    // With a remote base and no on-device model only the extract is left, so the sentence goes
    // straight from "Automatic mode" to "finally".
    for (const auto & c : without) EXPECT_EQ(summarize::data_handling_for(c.config, false), c.text);
}

TEST(SummaryPlan, DebugForms) {
    // Quotes inside the command are escaped with a backslash, so the printed form stays one
    // readable quoted string.
    EXPECT_EQ(summarize::debug_form(Engine::cli("say \"hi\"")), "Cli(\"say \\\"hi\\\"\")");
    EXPECT_EQ(summarize::debug_form(Engine::agent("claude-code")), "Agent(ClaudeCode)");
    EXPECT_EQ(summarize::debug_form(Engine::agent("codex")), "Agent(Codex)");
    EXPECT_EQ(summarize::debug_list({"Claude Code", "x"}), "[\"Claude Code\", \"x\"]");
}
