/*
 * Checks how the output of Claude Code and Codex becomes an answer, a tool list or a failure text.
 * The AgentParsers tests pass literal streams to the parsers and start no process. The AgentRun
 * tests start real child processes through summary_launch and run_in, with a scripted fake in
 * place of the agent. They steer it through FAKE_AGENT_ variables that mostly point at files
 * written beforehand in a temporary folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "harness/agent_run.h"
#include "platform/tests/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using harness::Harness;
using harness::NotRunKind;
using Tools = std::vector<std::string>;
namespace fs = std::filesystem;

// The ellipsis in UTF-8 is three bytes long, which the size calculations below depend on.
const std::string kEllipsis = "\xE2\x80\xA6";

// Pins how a result is chosen: the last one decides, so an error after a good result removes the
// answer and a good one after an error restores it. The text is returned untrimmed, but one of
// nothing but white space is no answer.
TEST(AgentParsers, ClaudeStreams) {
    struct Case {
        const char * name;
        std::string output;
        std::optional<std::string> answer;
        Tools tools;
    };
    // The tool case mixes in lines the parser has to pass over: text that is not JSON, a tool name
    // that is a number, content that is a plain string and a type that is a number. Repeated tools
    // stay in the list, in order of use, so Read appears twice.
    const Case cases[] = {
        {"a result", "{\"type\":\"system\"}\n{\"type\":\"result\",\"result\":\" Hello \\n\"}\n", " Hello \n", {}},
        {"a good result then an error result",
         R"({"type":"result","result":"ok"})" "\n" R"({"type":"result","is_error":true,"result":"boom"})", std::nullopt, {}},
        {"an error result then a good one",
         R"({"type":"result","is_error":true})" "\r\n" R"({"type":"result","result":"ok","is_error":false})", "ok", {}},
        {"a blank result", R"({"type":"result","result":"  \n "})", std::nullopt, {}},
        {"is_error not the value true", R"({"type":"result","result":"ok","is_error":"true"})", "ok", {}},
        {"tool uses",
         "not json\n"
         R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"},{"type":"tool_use","name":"mcp__a__b"},)"
         R"({"type":"tool_use","name":7},{"type":"tool_use","name":"Read"}]}})" "\n"
         R"({"type":"assistant","message":{"content":"plain"}})" "\n"
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read"}]}})" "\n"
         R"({"type":5,"result":"x"})" "\n"
         R"(  {"type":"result","result":"done"}  )",
         "done", {"mcp__a__b", "Read", "Read"}},
        {"nothing", "", std::nullopt, {}},
    };
    for (const auto & c : cases) {
        const auto p = harness::parse_claude(c.output);
        EXPECT_EQ(p.answer, c.answer) << c.name;
        EXPECT_EQ(p.tools, c.tools) << c.name;
    }
}

// Pins the order of sources for Codex: an agent message wins over the answer file, and the file
// counts when no message has text. A failed turn or an error event rules out both, even when the
// message comes after the error, yet tool calls seen before the failure are still listed.
TEST(AgentParsers, CodexStreams) {
    const std::string msg = R"({"type":"item.completed","item":{"type":"agent_message","text":"Hi"}})";
    const std::string call = R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"s","tool":"t"}})";
    struct Case {
        const char * name;
        std::string output;
        // The content of the answer file, or nothing when there is none.
        std::optional<std::string> file;
        std::optional<std::string> answer;
        Tools tools;
    };
    // A tool is reported as server.tool, and a part that is missing or null becomes a question
    // mark, as in "?.t" and "s.?".
    const Case cases[] = {
        {"a message", msg, "file", "Hi", {}},
        {"the last message decides",
         msg + "\n" + R"({"type":"item.completed","item":{"type":"agent_message","text":"Bye"}})", std::nullopt, "Bye", {}},
        {"a message then a failed turn", msg + "\n" + call + "\n" + R"({"type":"turn.failed"})", "file", std::nullopt,
         {"s.t"}},
        {"an error event", R"({"type":"error","message":"x"})" "\n" + msg, std::nullopt, std::nullopt, {}},
        {"no message: the answer file", call, "From the file", "From the file", {"s.t"}},
        {"no message and a blank file", "", " \n", std::nullopt, {}},
        {"a message that is no text: the answer file",
         R"({"type":"item.completed","item":{"type":"agent_message","text":3}})", "F", "F", {}},
        {"tool calls without names",
         R"({"type":"item.completed","item":{"type":"mcp_tool_call","tool":"t"}})" "\n"
         R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"s","tool":null}})",
         std::nullopt, std::nullopt, {"?.t", "s.?"}},
        {"a blank message", R"({"type":"item.completed","item":{"type":"agent_message","text":" "}})", std::nullopt,
         std::nullopt, {}},
    };
    for (const auto & c : cases) {
        const auto p = harness::parse_codex(c.output, c.file);
        EXPECT_EQ(p.answer, c.answer) << c.name;
        EXPECT_EQ(p.tools, c.tools) << c.name;
    }
}

TEST(AgentParsers, FailureDetails) {
    EXPECT_EQ(harness::failure_detail(Harness::ClaudeCode, "", ""),
              "no error text: the harness wrote no result and nothing to stderr");
    // The same error line means nothing when read as Codex output, and standard error made of
    // white space counts as empty, so the fallback text appears.
    EXPECT_EQ(harness::failure_detail(Harness::Codex, R"({"type":"result","is_error":true,"result":"x"})", " \n"),
              "no error text: the harness wrote no result and nothing to stderr");
    // Each error result contributes its text, else its subtype, else the bare word is_error. The
    // parts keep the order of the stream, with the trimmed standard error last.
    EXPECT_EQ(harness::failure_detail(Harness::ClaudeCode,
                                      R"({"type":"result","is_error":true})" "\n"
                                      R"({"type":"result","is_error":true,"subtype":"error_max_turns"})" "\n"
                                      R"({"type":"result","is_error":true,"result":"Credit balance is too low"})",
                                      "\n  Error: limit\n"),
              "result: is_error | result: error_max_turns | result: Credit balance is too low | stderr: Error: limit");
    EXPECT_EQ(harness::failure_detail(Harness::Codex, "", "boom"), "stderr: boom");

    // A long message is cut to 400 bytes.
    const std::string long_message(500, 'm');
    const auto one = harness::failure_detail(
        Harness::ClaudeCode, R"({"type":"result","is_error":true,"result":")" + long_message + "\"}", "");
    // 397 bytes of the message and the three of the ellipsis make 400; the "result: " label is not
    // counted in that limit.
    EXPECT_EQ(one, "result: " + std::string(397, 'm') + kEllipsis);

    // Many error results and a long standard error: the whole stderr note
    // (its last 800 bytes, on a character boundary) closes a detail of at
    // most 2048 bytes.
    std::string stream;
    // Twenty results of 300 bytes, each with its 8-byte label and joined by 3-byte separators,
    // come to 6217 bytes, far above the 2048 allowed, so the results have to be cut.
    for (int i = 0; i < 20; ++i) stream += R"({"type":"result","is_error":true,"result":")" + std::string(300, 'r') + "\"}\n";
    // This is 1807 bytes long, so its last 800 start at offset 1007, the second byte of ä. That
    // half character has to go, which leaves the 799 z.
    std::string err = "start " + std::string(1000, 'e') + "\xC3\xA4" + std::string(799, 'z');
    const auto detail = harness::failure_detail(Harness::ClaudeCode, stream, err);
    const std::string note = "stderr: " + std::string(799, 'z');  // "ä" straddles the 800-byte mark
    // Stops the test if the detail is too short; the unsigned subtraction below would otherwise
    // wrap round.
    ASSERT_GE(detail.size(), note.size());
    EXPECT_EQ(detail.substr(detail.size() - note.size()), note);
    EXPECT_LE(detail.size(), 2048u);
    // The six bytes just before the note are the ellipsis that ends the shortened results and the
    // separator, which shows that the results gave way and not the standard error.
    EXPECT_EQ(detail.substr(detail.size() - note.size() - 3 - kEllipsis.size(), kEllipsis.size() + 3),
              kEllipsis + " | ");
    // rfind with position 0 tests for a prefix: the results are cut at their end, so the first
    // label survives.
    EXPECT_EQ(detail.rfind("result: ", 0), 0u);

    // Without stderr the results alone are cut at 2048 bytes.
    const auto results_only = harness::failure_detail(Harness::ClaudeCode, stream, "");
    EXPECT_EQ(results_only.size(), 2048u);
    EXPECT_EQ(results_only.substr(2045), kEllipsis);
}

// Agent runs against the fake programs.
class AgentRun : public ::testing::Test {
protected:
    // Installs the fake under both program names, since run() finds the program through
    // program_name. The mode is set explicitly so that the copies can be executed, and work must
    // exist because it is the child's working folder.
    void SetUp() override {
        for (const char * name : {"claude", "codex"}) {
            const fs::path to = dir_ / name;
            fs::copy_file(fs::path(OSSLER_SOURCE_DIR) / "tests/fakes/agents/fake-agent", to);
            ::chmod(to.c_str(), 0755);
        }
        fs::create_directories(dir_ / "work");
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // child reads it.
    void write(const std::string & name, const std::string & text) { std::ofstream(dir_ / name) << text; }
    // Adds the file in which the fake stores its standard input, so that a test can compare it
    // with the prompt.
    harness::EnvPairs env(harness::EnvPairs more) {
        more.emplace_back("FAKE_AGENT_STDIN", (dir_ / "stdin").string());
        return more;
    }
    // Runs the fake in the same work folder each time, so files left by one run are there for the
    // next within a test. The 20 s limit is there to stop a hang and is not expected to be
    // reached.
    harness::RunOutcome run(Harness h, const harness::EnvPairs & vars, std::chrono::milliseconds limit = 20s) {
        auto l = harness::summary_launch(h, std::nullopt, dir_ / "work", env(vars));
        return harness::run_in(h, (dir_ / std::string(harness::program_name(h))).string(), l, "the prompt", limit,
                               harness::Control::create(), runs_);
    }

    ossler_test::TempDir dir_;
    // A registry of the fixture's own keeps these runs out of the process-wide one.
    harness::Runs runs_;
};

// For Claude Code a good result in the stream is enough: exit code 1 is passed on in exit_code but
// does not turn the run into a failure.
TEST_F(AgentRun, ClaudeAnswersWhateverItsExitCode) {
    write("stream", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"mcp__x"}]}})" "\n"
                    R"({"type":"result","result":"The answer"})" "\n");
    auto out = run(Harness::ClaudeCode, {{"FAKE_AGENT_STREAM", (dir_ / "stream").string()}, {"FAKE_AGENT_EXIT", "1"}});
    // An assertion rather than an expectation, because std::get on the next line throws if the
    // other alternative is held.
    ASSERT_TRUE(std::holds_alternative<harness::Ran>(out));
    const auto & ran = std::get<harness::Ran>(out);
    EXPECT_EQ(ran.answer, "The answer");
    EXPECT_EQ(ran.tools, Tools{"mcp__x"});
    EXPECT_TRUE(ran.exited);
    EXPECT_EQ(ran.exit_code, 1);
    // The prompt has to arrive on standard input byte for byte; summary_launch puts none of it
    // among the arguments.
    std::ifstream in(dir_ / "stdin");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the prompt");
}

// The counterpart for Codex: the stream holds a usable message, but exit code 1 makes the run a
// failure. The detail then comes from standard error, without its final newline.
TEST_F(AgentRun, CodexNeedsACleanExit) {
    write("stream", R"({"type":"item.completed","item":{"type":"agent_message","text":"Hi"}})" "\n");
    write("err", "quota exceeded\n");
    auto out = run(Harness::Codex, {{"FAKE_AGENT_STREAM", (dir_ / "stream").string()},
                                    {"FAKE_AGENT_STDERR", (dir_ / "err").string()},
                                    {"FAKE_AGENT_EXIT", "1"}});
    ASSERT_TRUE(std::holds_alternative<harness::NotRun>(out));
    const auto & n = std::get<harness::NotRun>(out);
    EXPECT_EQ(n.kind, NotRunKind::Failed);
    EXPECT_EQ(n.detail, "stderr: quota exceeded");
    EXPECT_EQ(n.exit_code, 1);
}

TEST_F(AgentRun, CodexFallsBackToItsAnswerFileAndNeverReadsAStaleOne) {
    // No stream is set up, so the answer can come from nowhere but the file that codex_common
    // names with -o.
    auto out = run(Harness::Codex, {{"FAKE_AGENT_ANSWER", "Written to the file"}});
    ASSERT_TRUE(std::holds_alternative<harness::Ran>(out));
    EXPECT_EQ(std::get<harness::Ran>(out).answer, "Written to the file");

    // The next run writes nothing: the file of the run before is not its answer.
    auto next = run(Harness::Codex, {});
    // Both runs share the work folder and so the same answer path, which makes this fail if the
    // first run's text is picked up again.
    ASSERT_TRUE(std::holds_alternative<harness::NotRun>(next));
    EXPECT_EQ(std::get<harness::NotRun>(next).detail, "no error text: the harness wrote no result and nothing to stderr");
}

TEST_F(AgentRun, ATimedOutRunStillReportsItsTools) {
    write("stream", R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"tavelle_ossler_run","tool":"room_state"}})" "\n");
    // The stream is written before the wait.
    write("slow", "#!/bin/sh\ncat \"$FAKE_AGENT_STREAM\"\nexec sleep 30\n");
    ::chmod((dir_ / "slow").c_str(), 0755);
    // Calls summary_launch and run_in directly because run() would start the fake; here the slow
    // script takes its place.
    auto l = harness::summary_launch(Harness::Codex, std::nullopt, dir_ / "work",
                                     {{"FAKE_AGENT_STREAM", (dir_ / "stream").string()}});
    // The 500 ms limit has to leave the script time to print its line, and the 30 s sleep runs far
    // past it. Through exec the sleep replaces the shell, so the SIGTERM at the deadline ends the
    // child itself and the test need not wait for SIGKILL.
    auto out = harness::run_in(Harness::Codex, (dir_ / "slow").string(), l, "", 500ms, harness::Control::create(), runs_);
    ASSERT_TRUE(std::holds_alternative<harness::NotRun>(out));
    const auto & n = std::get<harness::NotRun>(out);
    EXPECT_EQ(n.kind, NotRunKind::TimedOut);
    // A timeout carries no failure text, since the kind says it all, but the tools are still read
    // from the output gathered before the end.
    EXPECT_EQ(n.detail, "");
    EXPECT_EQ(n.tools, Tools{"tavelle_ossler_run.room_state"});
    // The child was ended by a signal, so it has no exit code of its own to report.
    EXPECT_FALSE(n.exited);
}

TEST_F(AgentRun, RunsThatNeverStart) {
    auto l = harness::summary_launch(Harness::ClaudeCode, std::nullopt, dir_ / "work", {});
    // The path names no program, so the start itself fails. The caller sees a fixed sentence here,
    // not the system's error text.
    auto missing = harness::run_in(Harness::ClaudeCode, (dir_ / "nowhere").string(), l, "", 10s,
                                   harness::Control::create(), runs_);
    ASSERT_TRUE(std::holds_alternative<harness::NotRun>(missing));
    EXPECT_EQ(std::get<harness::NotRun>(missing).kind, NotRunKind::Failed);
    EXPECT_EQ(std::get<harness::NotRun>(missing).detail, "the harness could not be started");

    auto closed = harness::Control::create();
    // Closed before the run begins, so spawn refuses it. The program does exist this time, which
    // leaves the closed control as the reason, and that is reported as Cancelled without a detail.
    closed->close(false);
    auto refused = harness::run_in(Harness::ClaudeCode, (dir_ / "claude").string(), l, "", 10s, closed, runs_);
    ASSERT_TRUE(std::holds_alternative<harness::NotRun>(refused));
    EXPECT_EQ(std::get<harness::NotRun>(refused).kind, NotRunKind::Cancelled);
    EXPECT_EQ(std::get<harness::NotRun>(refused).detail, "");
}

}  // namespace
