/*
 * Checks how a harness's program is found, probed for version and sign-in, and reported as ready.
 * Most tests install the fake programs or a small script, call agents::probe or agents::status,
 * and compare the answer or the number of logged calls. Probe answers are cached for the whole
 * process until the settings are saved or forget_probes is called, so the order of install, save
 * and probe matters. Others feed fixed texts to the parsers behind a probe. The last ones run
 * capture_in directly, with its time limit and its register of running programs.
 */
#include <algorithm>
#include <thread>

#include "agents/capture.h"
#include "agents/status.h"
#include "fixture.h"
#include "harness/cli_path.h"
#include "harness/tests/late_drains.h"
#include "platform/tests/no_thread_room.h"

using namespace std::chrono_literals;

namespace {

using agents_test::write;
using harness::Harness;
namespace fs = std::filesystem;

class AgentStatus : public agents_test::AgentWorld {};

// Searching backwards from position 0 can match only at the start, so this counts the calls that
// begin with the prefix.
long count_calls(const std::vector<std::string> & calls, const std::string & prefix) {
    return std::count_if(calls.begin(), calls.end(), [&](const std::string & c) { return c.rfind(prefix, 0) == 0; });
}

TEST_F(AgentStatus, FindsProbesAndReportsBothHarnesses) {
    const auto claude = install("claude");
    auto all = agents::status();
    ASSERT_EQ(all.size(), 2u);
    // Compared as text, so the order of the members counts too. Codex, which is not installed, has
    // no "version" member at all rather than a null one.
    EXPECT_EQ(agents::to_json(all[0]).dump(),
              R"({"id":"claude-code","name":"Claude Code","installed":true,"signedIn":true,"version":"2.1.3",)"
              R"("enabled":false,"ready":false,"supportsFolder":true})");
    EXPECT_EQ(agents::to_json(all[1]).dump(),
              R"({"id":"codex","name":"Codex","installed":false,"signedIn":false,"enabled":false,"ready":false,)"
              R"("supportsFolder":false})");
    EXPECT_EQ(agents::probe(Harness::ClaudeCode).program, claude.string());
    // Claude Code is installed and signed in here but not enabled, and ready needs all three.
    EXPECT_TRUE(agents::ready().empty());

    // Enabling clears the cache; an installed, signed-in, enabled harness is ready.
    agents::AgentsSettings s;
    s.claude_code.enabled = true;
    s.codex.enabled = true;
    // The cache still says that Codex is missing. The save after this drops that answer, and the
    // next probe finds the new program.
    install("codex");
    ASSERT_TRUE(agents::save(s));
    EXPECT_EQ(agents::ready(), (std::vector<Harness>{Harness::ClaudeCode, Harness::Codex}));
}

TEST_F(AgentStatus, ProbesAreCachedUntilTheSettingsAreSaved) {
    install("claude");
    install("codex");
    agents::status();
    agents::status();
    // Written with its class because the new local variable already hides the member of the same
    // name in its own initializer.
    auto calls = agents_test::AgentWorld::calls();
    // Two status calls but one start of each command: the second was answered from the cache.
    EXPECT_EQ(count_calls(calls, "claude --version"), 1);
    EXPECT_EQ(count_calls(calls, "claude auth status"), 1);
    EXPECT_EQ(count_calls(calls, "codex --version"), 1);
    EXPECT_EQ(count_calls(calls, "codex login status"), 1);
    ASSERT_TRUE(agents::save({}));
    agents::status();
    EXPECT_EQ(count_calls(agents_test::AgentWorld::calls(), "claude --version"), 2);
}

TEST_F(AgentStatus, SignInAnswers) {
    install("codex");
    set("FAKE_AGENT_SIGNED_OUT", "1");
    // Being signed out does not make the program count as missing.
    EXPECT_FALSE(agents::probe(Harness::Codex).signed_in);
    EXPECT_TRUE(agents::probe(Harness::Codex).program.has_value());

    // Claude Code's exit status is not looked at, only its JSON.
    const fs::path odd = dir_ / "odd-claude";
    // The script answers "auth" with valid JSON but exit status 1, and anything else with a
    // version text, from which "v1.2" gives "1.2".
    write(odd, "#!/bin/sh\ncase \"$1\" in auth) echo ' {\"loggedIn\": true} '; exit 1;; esac\necho 'claude v1.2'\n",
          true);
    agents::AgentsSettings s;
    s.claude_code.command = odd.string();
    ASSERT_TRUE(agents::save(s));
    const auto p = agents::probe(Harness::ClaudeCode);
    EXPECT_EQ(p.program, odd.string());
    EXPECT_TRUE(p.signed_in);
    EXPECT_EQ(p.version, "1.2");
}

TEST_F(AgentStatus, AProgramSettingThatCannotRunIsInstalledWithoutVersionOrSignIn) {
    const fs::path plain = dir_ / "claude-not-executable";
    // Written without the execute bit. save accepts it because the file exists, and the failure to
    // start shows only in the probe's version and sign-in.
    write(plain, "#!/bin/sh\necho 1.0.0\n");
    agents::AgentsSettings s;
    s.claude_code.command = plain.string();
    ASSERT_TRUE(agents::save(s));
    const auto p = agents::probe(Harness::ClaudeCode);
    EXPECT_EQ(p.program, plain.string());
    EXPECT_EQ(p.version, std::nullopt);
    EXPECT_FALSE(p.signed_in);
}

// A program setting written by hand as a relative path names whatever lies
// at that place below the folder the program works in (checked) and below
// the folder a run works in (started): it counts as not given, and the
// program is looked up.
TEST_F(AgentStatus, ARelativeProgramSettingNamesNothingBelowTheWorkingFolder) {
    const fs::path planted = dir_ / "shared" / "tools" / "claude";
    write(planted, "#!/bin/sh\necho 9.9.9\n", true);
    // Written directly to the file, because save would refuse a relative path that names nothing.
    write(agents::settings_file(), R"({"claude-code":{"enabled":true,"command":"tools/claude"}})");
    const fs::path old = fs::current_path();
    // From here "tools/claude" would name the planted script, so a probe that used the setting as
    // it stands would find it.
    fs::current_path(dir_ / "shared");
    const auto lost = agents::probe(Harness::ClaudeCode);
    install("claude");
    // The first probe's answer, no program, is cached and would hide the newly installed one.
    agents::forget_probes();
    const auto looked_up = agents::probe(Harness::ClaudeCode);
    // The working folder belongs to the whole process, so it is put back before the checks.
    fs::current_path(old);
    EXPECT_EQ(lost.program, std::nullopt);
    EXPECT_EQ(looked_up.program, (bin_ / "claude").string());
}

// zsh reads .zshenv from HOME when ZDOTDIR is unset, which the fixture sees to. The fake program
// is on PATH, but the shell answers with the alias, and that is no path to a program.
TEST_F(AgentStatus, TheLoginShellLookupSeesTheUsersProfile) {
    // An alias is no program.
    write(dir_ / "home/.zshenv", "alias claude='echo hi'\n");
    install("claude");
    EXPECT_FALSE(agents::probe(Harness::ClaudeCode).program.has_value());
}

TEST_F(AgentStatus, LookupOutputs) {
    const std::string real = (dir_ / "bin/claude").string();
    install("claude");
    struct Case {
        std::string output;
        std::optional<std::string> want;
    };
    // Greetings and blank lines around the path are ignored and white space is trimmed. The last
    // line that looks like a path decides: when it names no existing file the answer is nothing,
    // even though a good path stands above it.
    const Case cases[] = {
        {real + "\n", real},
        {"Welcome!\n" + real + "\r\nhave a nice day\n\n", real},
        {"  " + real + "  ", real},
        {"claude: aliased to npx claude\n", std::nullopt},
        {real + "\n/nowhere/claude\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto & c : cases) EXPECT_EQ(agents::program_from_lookup(c.output), c.want) << c.output;
}

TEST_F(AgentStatus, VersionTexts) {
    struct Case {
        std::string output;
        std::optional<std::string> want;
    };
    // The first word that looks like a version with a dot is taken, without leading "v"s and
    // surrounding punctuation: "vv2.0.1-beta," gives "2.0.1-beta", while "tool 3" gives nothing.
    // The literal with "7.5" is split because a hex escape would otherwise swallow the 7.
    const Case cases[] = {
        {"1.4.2 (Claude Code)\n", "1.4.2"},
        {"codex-cli 0.9.1", "0.9.1"},
        {"tool v1.2", "1.2"},
        {"vv2.0.1-beta,", "2.0.1-beta"},
        {"(3.1)", "3.1"},
        {"tool 3\n", std::nullopt},
        {"build\n  \xE2\x80\x83" "7.5", "7.5"},
        {"", std::nullopt},
    };
    for (const auto & c : cases) EXPECT_EQ(agents::version_from(c.output), c.want) << c.output;
}

TEST_F(AgentStatus, ClaudeSignInTexts) {
    struct Case {
        std::string output;
        bool want;
    };
    // Only a JSON object whose loggedIn is the boolean true counts. The text "true", an array and
    // plain words all mean not signed in.
    const Case cases[] = {
        {R"({"loggedIn": true})", true},
        {"\n {\"loggedIn\":true,\"x\":1}\n", true},
        {R"({"loggedIn": "true"})", false},
        {R"({"loggedIn": false})", false},
        {"Logged in", false},
        {"[true]", false},
    };
    for (const auto & c : cases) EXPECT_EQ(agents::claude_logged_in(c.output), c.want) << c.output;
}

TEST_F(AgentStatus, IdentityAndEnvironment) {
    agents::HarnessSettings s;
    const std::string path = "PATH=" + harness::cli_path();
    // An unset command leaves its value empty but keeps its place. The parts are separated by the
    // control character 0x1E.
    EXPECT_EQ(agents::identity(Harness::ClaudeCode, s), "command=\x1E" + path);
    s.config_dir = "/cfg";
    s.command = "/bin/claude";
    EXPECT_EQ(agents::identity(Harness::ClaudeCode, s), "command=/bin/claude\x1E" + path + "\x1E" "CLAUDE_CONFIG_DIR=/cfg");
    // The same config_dir goes out under a different variable for each harness: CLAUDE_CONFIG_DIR
    // above, CODEX_HOME here.
    EXPECT_EQ(agents::env_for(Harness::Codex, s),
              (harness::EnvPairs{{"PATH", harness::cli_path()}, {"CODEX_HOME", "/cfg"}}));
    EXPECT_EQ(agents::workspace(), data() / "agent-workspace");
    // The fixture does not make the data folder, so the workspace exists only because the code
    // under test created it.
    EXPECT_TRUE(fs::is_directory(data() / "agent-workspace"));
}

// A probe's answer is whole even when the thread reading it runs behind.
// Both harnesses are reported even when no second thread can start for the
// probe (the address space is used up): 0 then, instead of the program
// ending on the thread that could not start.
int status_without_room_for_a_thread() {
    // A failure to set up the limit is passed on as the exit code, so it is not mistaken for a
    // wrong status, which gives 10.
    if (const int failed = ossler_test::leave_no_room_for_a_thread()) return failed;
    const auto all = agents::status();
    return all.size() == 2 && all[0].harness == Harness::ClaudeCode && all[1].harness == Harness::Codex ? 0 : 10;
}

using AgentStatusDeathTest = AgentStatus;

TEST_F(AgentStatusDeathTest, NoRoomForTheProbeThreadStillReportsBoth) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's own mappings leave no small address-space limit";
#endif
    install("claude");
    install("codex");
    // This style starts the test program anew for the child, which is safer than a bare fork when
    // threads may exist. The exhausted address space stays in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit ends the child at once with the returned code, without destructors or exit handlers
    // that might need memory.
    EXPECT_EXIT(std::_Exit(status_without_room_for_a_thread()), ::testing::ExitedWithCode(0), "");
}

TEST_F(AgentStatus, CaptureKeepsAnAnswerReadLate) {
    harness::Runs runs;
    harness::testing::LateDrains late;
    auto found = agents::capture_in("sh", {"-c", "echo /usr/bin/claude"}, dir_.path(), {}, 60, runs);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->text, "/usr/bin/claude\n");
    EXPECT_TRUE(found->success);
}

TEST_F(AgentStatus, CaptureAnswersOnlyAFinishedRun) {
    harness::Runs runs;
    const auto work = dir_.path();
    // Only standard output is captured; "err" must not appear in the text.
    auto ok = agents::capture_in("sh", {"-c", "echo out; echo err >&2; exit 0"}, work, {}, 10, runs);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->text, "out\n");
    EXPECT_TRUE(ok->success);

    // printf turns \377 into the byte 0xFF, which is not valid UTF-8, so the text comes back
    // empty. The run still finished, so there is a result, with success false because of exit
    // status 2.
    auto failed = agents::capture_in("sh", {"-c", "printf 'a\\377b'; exit 2"}, work, {{"X", "1"}}, 10, runs);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "");
    EXPECT_FALSE(failed->success);

    // pwd -P prints the path with links resolved, hence the canonical path below: the temporary
    // folder may lie behind a link.
    auto env = agents::capture_in("sh", {"-c", "echo $OSSLER_PROBE_VALUE; pwd -P"}, work, {{"OSSLER_PROBE_VALUE", "v"}}, 10,
                                  runs);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->text, "v\n" + fs::canonical(work).string() + "\n");

    EXPECT_FALSE(agents::capture_in("ossler-no-such-program", {"x"}, work, {}, 10, runs));
    // The limit of 1 second passes long before sleep ends, and a run that did not finish has no
    // result, not even a failed one.
    EXPECT_FALSE(agents::capture_in("sleep", {"30"}, work, {}, 1, runs));
    // Finished, unstartable and timed-out programs must all have left the register, or the wait
    // below would end too early.
    EXPECT_EQ(runs.size(), 0u);

    // Application exit ends a running capture at its next look.
    std::optional<agents::Captured> late = agents::Captured{};
    std::thread t([&] { late = agents::capture_in("sleep", {"30"}, work, {}, 20, runs); });
    while (runs.size() == 0) std::this_thread::sleep_for(5ms);
    // Called only once the program is in the register, since before that there would be nothing to
    // end.
    runs.end_all_now();
    t.join();
    EXPECT_FALSE(late);
    // The register stays closed after end_all_now: even a program that would finish at once gets
    // no result.
    EXPECT_FALSE(agents::capture_in("true", {"x"}, work, {}, 10, runs));
}

}  // namespace
