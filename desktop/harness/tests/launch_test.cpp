/*
 * Checks the command lines built for Claude Code and Codex without starting either program. The
 * launch tests fill a Switches (allowed services, known services, folder, web), pass it on with
 * the run server's address and a work folder, and compare the arguments that come back. The last
 * two tests cover the service names inside those arguments: each program has its own spelling of a
 * name, and two names that end up spelled alike are reported as a collision.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "harness/launch.h"

namespace {

using harness::Harness;
using Args = std::vector<std::string>;

const std::string kAddr = "http://127.0.0.1:4547/mcp/run/7";
const std::filesystem::path kWork = "/data/agent-workspace";

// Matches whole arguments, so a config override counts only when key, quoting and value all agree.
long count(const Args & args, const std::string & s) { return std::count(args.begin(), args.end(), s); }

// The run server as Claude Code's MCP configuration names it.
const std::string kClaudeRunConfig =
    R"({"mcpServers":{"tavelle_ossler_run":{"type":"http","url":")" + kAddr + R"("}}})";

// `head` and what every Claude Code run ends with: no questions asked, no
// session kept, its events as JSON lines.
Args claude_args(Args head) {
    // The expected lists are compared as whole vectors, so these flags have to follow everything
    // in `head`.
    head.insert(head.end(), {"--permission-mode", "dontAsk", "--no-session-persistence", "--output-format",
                             "stream-json", "--verbose"});
    return head;
}

TEST(Launch, ClaudeWithNothingAllowedGetsOnlyTheRunServer) {
    // Two services are known and none is allowed, so both must show up as disallowed, with "notes
    // db" spelled notes_db.
    const harness::Switches sw{{}, {"github", "notes db"}, std::nullopt, false};
    const auto l = harness::launch(Harness::ClaudeCode, kAddr, sw, kWork, {{"CLAUDE_CONFIG_DIR", "/c"}});
    const Args want =
        claude_args({"-p", "--restricted", "--strict-mcp-config", "--mcp-config", kClaudeRunConfig, "--tools", "",
                     "--allowedTools", "mcp__tavelle_ossler_run", "--disallowedTools", "mcp__github,mcp__notes_db"});
    EXPECT_EQ(l.args, want);
    EXPECT_EQ(l.folder, kWork);
    EXPECT_EQ(l.env, (harness::EnvPairs{{"CLAUDE_CONFIG_DIR", "/c"}}));
}

TEST(Launch, ClaudeWithServicesFolderAndWeb) {
    // "git hub" and "git_hub" share the key git_hub. The allowed one wins: mcp__git_hub must stay
    // out of the disallowed list, or the service the user switched on would be blocked too.
    // "linear" is known twice but is disallowed once.
    const harness::Switches sw{{"git hub"}, {"git hub", "git_hub", "linear", "linear"}, "/home/a/docs", true};
    const auto l = harness::launch(Harness::ClaudeCode, kAddr, sw, kWork, {});
    const Args want = claude_args({"-p", "--setting-sources", "user", "--mcp-config", kClaudeRunConfig, "--tools",
                                   "Read,Grep,Glob,WebSearch,WebFetch", "--allowedTools",
                                   "mcp__tavelle_ossler_run,mcp__git_hub,WebSearch,WebFetch", "--disallowedTools",
                                   "mcp__linear", "--add-dir", "/home/a/docs"});
    EXPECT_EQ(l.args, want);
    // An allowed folder replaces the work folder as the place the program runs in.
    EXPECT_EQ(l.folder, "/home/a/docs");
}

// Claude Code reads the project settings of its working folder, which is the
// folder a run may read: hooks and MCP servers there would run commands of
// whoever wrote that folder. Every run reads either no settings file
// (restricted) or only the user's own.
TEST(Launch, ClaudeNeverTakesTheSettingsOfTheFolderItReads) {
    struct Case {
        const char * what;
        harness::Switches sw;
    };
    const std::optional<std::string> folder = "/home/a/cloned-repo";
    // The cases mix services, folder and web, because the choice between the two modes must follow
    // the services alone: a folder, with or without the web, stays restricted.
    const Case cases[] = {
        {"nothing", {{}, {}, std::nullopt, false}},
        {"a folder", {{}, {"github"}, folder, false}},
        {"a folder and the web", {{}, {}, folder, true}},
        {"a service", {{"github"}, {"github"}, std::nullopt, false}},
        {"a service and a folder", {{"github"}, {"github", "linear"}, folder, false}},
        {"two services, a folder and the web", {{"github", "linear"}, {"github", "linear"}, folder, true}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const auto l = harness::launch(Harness::ClaudeCode, kAddr, c.sw, kWork, {});
        const auto sources = std::find(l.args.begin(), l.args.end(), "--setting-sources");
        const bool restricted = count(l.args, "--restricted") == 1;
        // The end checks come first because `sources` is the end iterator when the flag is absent,
        // and the flag could also be the last argument with no value after it.
        const bool user_only = sources != l.args.end() && sources + 1 != l.args.end() && sources[1] == "user";
        // Two bools that differ mean exactly one mode is on; having both or neither fails.
        EXPECT_NE(restricted, user_only);
        EXPECT_EQ(count(l.args, "--setting-sources"), user_only ? 1 : 0);
        // Restricted mode would also drop the user's own services.
        EXPECT_EQ(restricted, c.sw.services.empty());
    }
}

TEST(Launch, CodexWithNothingAllowedIgnoresTheUserConfigAndSwitchesNothingOff) {
    // With the user's config ignored, a, b and c are never loaded, so the list below holds no
    // enabled=false override for them. The folder must leave no trace either: -C and the launch
    // folder both stay at the work folder.
    const harness::Switches sw{{}, {"a", "b", "c"}, "/ignored", false};
    const auto l = harness::launch(Harness::Codex, kAddr, sw, kWork, {});
    const Args want = {"exec", "--ignore-user-config", "--skip-git-repo-check", "--ephemeral", "--json", "-o",
                       "/data/agent-workspace/last-message.txt", "-C", "/data/agent-workspace", "--sandbox", "read-only",
                       "--disable", "shell_tool", "--disable", "unified_exec", "--disable", "apps", "--disable",
                       "plugins", "--disable", "view_image", "--disable", "image_generation", "-c",
                       R"(web_search="disabled")", "-c", R"(mcp_servers.tavelle_ossler_run.url=")" + kAddr + "\"", "-c",
                       R"(mcp_servers.tavelle_ossler_run.default_tools_approval_mode="approve")"};
    EXPECT_EQ(l.args, want);
    EXPECT_EQ(l.folder, kWork);
}

TEST(Launch, CodexWithAServiceApprovesItAndSwitchesEachOtherOffOnce) {
    const harness::Switches sw{{"notes.db"}, {"notes.db", "github", "github", "x"}, std::nullopt, true};
    const auto l = harness::launch(Harness::Codex, R"(http://h/"q\)", sw, kWork, {});
    // Ignoring the user's config would lose the allowed service along with the others, so here the
    // others are switched off one by one.
    EXPECT_EQ(count(l.args, "--ignore-user-config"), 0);
    EXPECT_EQ(count(l.args, R"(web_search="live")"), 1);
    EXPECT_EQ(count(l.args, R"(mcp_servers.tavelle_ossler_run.url="http://h/\"q\\")"), 1);
    EXPECT_EQ(count(l.args, R"(mcp_servers."notes.db".default_tools_approval_mode="approve")"), 1);
    EXPECT_EQ(count(l.args, "mcp_servers.github.enabled=false"), 1);
    EXPECT_EQ(count(l.args, "mcp_servers.x.enabled=false"), 1);
    // The overrides come last, in order: the approvals, then the switched-off services.
    const Args tail(l.args.end() - 6, l.args.end());
    // Six arguments are three -c pairs. The key "notes.db" needs its quotes, since TOML would read
    // a bare dot as a step into a nested table. "github" is known twice and gets one override.
    EXPECT_EQ(tail, (Args{"-c", R"(mcp_servers."notes.db".default_tools_approval_mode="approve")", "-c",
                          "mcp_servers.github.enabled=false", "-c", "mcp_servers.x.enabled=false"}));
}

TEST(Launch, SummaryRunsGetNoToolsAndTheModelOnlyWhenGiven) {
    const auto claude = harness::summary_launch(Harness::ClaudeCode, std::nullopt, kWork, {});
    // The strict flag stays although no MCP configuration is named, which leaves the run without
    // any server, the run server included.
    EXPECT_EQ(claude.args, claude_args({"-p", "--restricted", "--strict-mcp-config", "--tools", ""}));
    EXPECT_EQ(claude.folder, kWork);
    const auto codex = harness::summary_launch(Harness::Codex, std::string("o4-mini"), kWork, {{"CODEX_HOME", "/h"}});
    EXPECT_EQ(codex.args.front(), "exec");
    EXPECT_EQ(codex.args[1], "--ignore-user-config");
    EXPECT_EQ(count(codex.args, R"(web_search="disabled")"), 1);
    // The model pair comes last, and the count below makes sure it is not given a second time.
    EXPECT_EQ(Args(codex.args.end() - 2, codex.args.end()), (Args{"--model", "o4-mini"}));
    EXPECT_EQ(count(codex.args, "--model"), 1);
    EXPECT_EQ(count(claude.args, "--model"), 0);
}

TEST(Launch, ServiceKeys) {
    struct Case {
        std::string name, claude, codex;
    };
    // Claude's form puts one underscore for each character outside letters, digits, dash and
    // underscore: the two bytes of "é" give one, the quote and backslash give two. Codex's form
    // keeps the name and quotes it as a TOML key when it can't stand bare, which includes the
    // empty name.
    const Case cases[] = {
        {"github-2_x", "github-2_x", "github-2_x"},
        {"notes db", "notes_db", "\"notes db\""},
        {"a.b", "a_b", "\"a.b\""},
        {"caf\xC3\xA9", "caf_", "\"caf\xC3\xA9\""},
        {"q\"\\", "q__", R"("q\"\\")"},
        {"", "", "\"\""},
        {"line\nbreak", "line_break", R"("line\u000Abreak")"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(harness::claude_key(c.name), c.claude) << c.name;
        EXPECT_EQ(harness::codex_server_key(c.name), c.codex) << c.name;
    }
}

TEST(Launch, ServiceCollisions) {
    struct Case {
        Harness h;
        std::vector<std::string> allowed, known;
        // No value means the names can be told apart.
        std::optional<std::string> want;
    };
    // A clash between two services matters only when one of them is allowed, but a clash with the
    // run server is reported even with nothing allowed. The repeated "a" is the same service
    // listed twice, not a collision, so the message there is about the run server.
    const Case cases[] = {
        {Harness::ClaudeCode, {"my db"}, {"my db", "my_db"},
         "Two services of Claude Code have names that Tavelle cannot tell apart: my db and my_db. Rename one."},
        // Codex quotes the name with the blank, so the two stay apart.
        {Harness::Codex, {"my db"}, {"my db", "my_db"}, std::nullopt},
        {Harness::ClaudeCode, {}, {"my db", "my_db"}, std::nullopt},
        {Harness::Codex, {}, {"tavelle_ossler_run"},
         "Codex has a service named tavelle_ossler_run. Tavelle cannot tell it apart from the Ossler's own run "
         "server. Rename the service."},
        {Harness::ClaudeCode, {"a"}, {"tavelle ossler run", "a", "a"},
         "Claude Code has a service named tavelle ossler run. Tavelle cannot tell it apart from the Ossler's own run "
         "server. Rename the service."},
        {Harness::ClaudeCode, {"a", "b"}, {"a", "b", "c"}, std::nullopt},
    };
    for (const auto & c : cases) EXPECT_EQ(harness::service_collision(c.h, c.allowed, c.known), c.want);
}

}  // namespace
