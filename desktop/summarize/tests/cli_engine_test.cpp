// The command engine: the user's command through the login shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../../platform/tests/temp_dir.h"
#include "fresh_call.h"
#include "summarize/cli_engine.h"
#include "summarize/values.h"

using namespace std::chrono_literals;
using summarize::Call;

namespace {

class CommandEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    }
    static Call call(std::chrono::milliseconds left = 30s) { return ossler_test::fresh_call(left); }
    std::filesystem::path workspace() const { return tmp_.path() / "com.tavelle.ossler" / "cli-workspace"; }

    ossler_test::TempDir tmp_;
};

}  // namespace

TEST_F(CommandEngine, OutcomesOfTheCommand) {
    const std::string stderr_1000 = "head -c 600 /dev/zero | tr '\\0' a >&2; head -c 400 /dev/zero | tr '\\0' b >&2";
    const struct {
        const char * name;
        std::string command;
        const char * code;
        std::string text;  // the summary, or the fault's message
    } cases[] = {
        {"sentence then JSON", "cat >/dev/null; echo 'Here it is:'; echo '{\"summary\": \"S\", \"actions\": [\"a: b\"]}'", "",
         "S"},
        {"reads its prompt", "printf '{\"summary\": \"%s\"}' \"$(cat | head -c 5)\"", "", "Summa"},
        {"no JSON", "cat >/dev/null; echo '  plain words  '", "failed",
         "The CLI responded, but its output contains no JSON summary: plain words"},
        {"empty summary", "cat >/dev/null; echo '{\"summary\": \"\"}'", "failed", "CLI answered with an empty summary."},
        {"exit status", "cat >/dev/null; echo '  broke  ' >&2; exit 3", "failed", "The CLI exited with status 3: broke"},
        {"no stderr", "cat >/dev/null; exit 1", "failed", "The CLI exited with status 1: no stderr"},
        // The shell's "not found" for the command's own program.
        {"program missing", "no-such-summarizer --json", "failed", "The command no-such-summarizer is not on this computer."},
        {"killed", "cat >/dev/null; kill -KILL $$", "failed", "The CLI exited with status -1: no stderr"},
        {"long stderr", "cat >/dev/null; " + stderr_1000 + "; exit 2", "failed",
         "The CLI exited with status 2: " + std::string(400, 'b')},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = summarize::via_cli(c.command, "Summarize this.", call());
        if (std::string(c.code).empty()) {
            ASSERT_TRUE(out.ok()) << out.fault->error;
            EXPECT_EQ(out.out->summary, c.text);
            EXPECT_EQ(out.out->engine, "cli: " + summarize::program_word(c.command));
        } else {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.fault->code, c.code);
            EXPECT_EQ(out.fault->error, c.text);
        }
    }
}

// "Not found" from a program the command starts later is not said of the
// command's own program: the shell's text stays.
TEST_F(CommandEngine, AnotherProgramNotFoundKeepsTheShellsText) {
    const auto out = summarize::via_cli("cat >/dev/null; no-such-formatter", "p", call());
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.fault->error.starts_with("The CLI exited with status 127: ")) << out.fault->error;
    EXPECT_NE(out.fault->error.find("no-such-formatter"), std::string::npos) << out.fault->error;
}

TEST_F(CommandEngine, WorkspacePathAndEngineName) {
    const auto out = summarize::via_cli("cat >/dev/null; printf '{\"summary\": \"%s|%s\"}' \"$(pwd)\" \"$PATH\"", "p", call());
    ASSERT_TRUE(out.ok()) << out.fault->error;
    EXPECT_EQ(out.out->summary, workspace().string() + "|" + summarize::cli_path());
    EXPECT_EQ(out.out->engine, "cli: cat");
}

// The user's own summary command gets the key the program's environment
// holds (it may call the same endpoint); no other child inherits it.
TEST_F(CommandEngine, TheCommandKeepsTheEnvironmentsKey) {
    const struct {
        const char * key;  // null: the variable is unset
        const char * seen;
    } cases[] = {{"sk-from-env", "k=sk-from-env"}, {"", "k="}, {nullptr, "k=unset"}};
    for (const auto & c : cases) {
        if (c.key) ::setenv("LLM_API_KEY", c.key, 1);
        else ::unsetenv("LLM_API_KEY");
        const auto out = summarize::via_cli("cat >/dev/null; printf '{\"summary\": \"k=%s\"}' \"${LLM_API_KEY-unset}\"", "p", call());
        ASSERT_TRUE(out.ok()) << out.fault->error;
        EXPECT_EQ(out.out->summary, c.seen) << (c.key ? c.key : "unset");
    }
    ::unsetenv("LLM_API_KEY");
}

// A key the command sets for its program stays out of the engine name,
// which the meeting notes keep and share.
TEST_F(CommandEngine, TheEngineNameHoldsNoVariableTheCommandSets) {
    const auto out = summarize::via_cli("LLM_TOKEN=sk-secret sh -c 'cat >/dev/null; echo {\\\"summary\\\": \\\"S\\\"}'", "p", call());
    ASSERT_TRUE(out.ok()) << out.fault->error;
    EXPECT_EQ(out.out->engine, "cli: sh");
}

TEST_F(CommandEngine, UnreadInputTimeAndCancel) {
    // A prompt larger than a pipe holds is never taken in whole.
    const std::string big(1 << 20, 'x');
    auto out = summarize::via_cli("echo '{\"summary\": \"S\"}'", big, call());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->error, "Could not write the prompt to the CLI: the command did not read its input");

    out = summarize::via_cli("sleep 5", "p", call(300ms));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->error, "The CLI timed out after 180 seconds.");

    const Call c = call();
    std::thread closer = ossler_test::closing_after(c, 300ms);
    const auto t0 = summarize::Clock::now();
    out = summarize::via_cli("sleep 20", "p", c);
    closer.join();
    EXPECT_LT(summarize::Clock::now() - t0, 3s);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->code, "cancelled");
    // A closed control starts nothing.
    out = summarize::via_cli("touch started", "p", c);
    EXPECT_EQ(out.fault->code, "cancelled");
    EXPECT_FALSE(std::filesystem::exists(workspace() / "started"));
}
