// The agent engine against the stand-in Claude Code and Codex programs.
#include "../../agents/tests/fixture.h"

#include "fresh_call.h"
#include "i18n/i18n.h"
#include "summarize/agent_engine.h"
#include "summarize/prompt.h"

using namespace std::chrono_literals;
using summarize::Call;
using summarize::LlmConfig;
namespace fs = std::filesystem;

namespace {

class AgentEngine : public agents_test::AgentWorld {
protected:
    // The base class prepares its world first. English is set because the tests compare whole user
    // messages, and the active locale is shared by the process.
    void SetUp() override {
        AgentWorld::SetUp();
        i18n::set_active("en");
    }
    static Call call(std::chrono::milliseconds left = 30s) { return ossler_test::fresh_call(left); }
    // Claude Code's stream with one final result.
    void result(const std::string & text) {
        // Going through dump escapes the quotes and line feeds in the text, so the event stays on
        // one line of the stream. A second call in the same test replaces the first result.
        agents_test::write(dir_ / "stream", nlohmann::json{{"type", "result"}, {"result", text}}.dump() + "\n");
        set("FAKE_AGENT_STREAM", (dir_ / "stream").string());
    }
    // What is left in the summary workspace after the runs.
    std::size_t leftovers() const {
        // No folder counts as nothing left; directory_iterator would throw on a missing path.
        const auto ws = data() / "summary-workspace";
        if (!fs::exists(ws)) return 0;
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(ws), fs::directory_iterator()));
    }
};

}  // namespace

TEST_F(AgentEngine, AnswerIsReadLikeAModelReply) {
    install("claude");
    // The words before the brace show that the answer is cut out of prose, as parse_json does it.
    result("Sure. {\"summary\": \"Agent summary\", \"actions\": [\"Ana: send\"]}");
    set("FAKE_AGENT_STDIN", (dir_ / "stdin").string());
    LlmConfig c;
    c.agent_models = {{"claude-code", "sonnet"}};
    const auto out = summarize::via_agent("claude-code", c, "THE PROMPT", call());
    // The fault is read only when the check fails, and then it is the one that is set.
    ASSERT_TRUE(out.ok()) << out.fault->error;
    EXPECT_EQ(out.out->summary, "Agent summary");
    EXPECT_EQ(out.out->engine, "Claude Code");
    ASSERT_EQ(out.out->actions.size(), 1u);
    // The prompt reaches the program on standard input, unchanged.
    EXPECT_EQ(agents_test::read(dir_ / "stdin"), "THE PROMPT");
    // The alias reaches the command line.
    const auto runs = calls();
    ASSERT_FALSE(runs.empty());
    EXPECT_NE(runs.back().find("sonnet"), std::string::npos) << runs.back();
    EXPECT_EQ(leftovers(), 0u);

    // Without a configured alias the command line must not name a model. The calls pile up over
    // the test, so back() is the run just made.
    summarize::via_agent("claude-code", LlmConfig{}, "P", call());
    EXPECT_EQ(calls().back().find("sonnet"), std::string::npos) << calls().back();
}

TEST_F(AgentEngine, FailuresNameTheAgent) {
    // Not installed: nothing runs and no folder is made.
    auto out = summarize::via_agent("codex", LlmConfig{}, "P", call());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->error, "Codex is not installed on this computer.");
    EXPECT_FALSE(fs::exists(data() / "summary-workspace"));

    install("claude");
    set("FAKE_AGENT_SIGNED_OUT", "1");
    // The probe's answer is cached. Without forgetting it, the sign-in state seen before the
    // variable changed could be used again; the same holds when the variable is taken away below.
    agents::forget_probes();
    out = summarize::via_agent("claude-code", LlmConfig{}, "P", call());
    EXPECT_EQ(out.fault->error, "Claude Code is not signed in. Sign in to Claude Code in a terminal, then try again.");
    set("FAKE_AGENT_SIGNED_OUT", std::nullopt);
    agents::forget_probes();

    // 60 characters of prose and 250 of filler make 310, past the 200 that output_excerpt keeps,
    // so the message has to hold the cut form.
    const std::string prose = "I could not find anything to summarize in this text, sorry. " + std::string(250, 'z');
    result(prose);
    out = summarize::via_agent("claude-code", LlmConfig{}, "P", call());
    EXPECT_EQ(out.fault->error,
              "The model responded, but its output contains no JSON summary: " + summarize::output_excerpt(prose));

    // Readable JSON with an empty summary gets a message of its own, apart from the one for no
    // JSON at all.
    result("{\"summary\": \"\"}");
    out = summarize::via_agent("claude-code", LlmConfig{}, "P", call());
    EXPECT_EQ(out.fault->error, "The model returned an empty summary.");

    // A long failure detail is cut for the user.
    agents_test::write(dir_ / "err", std::string(1000, 'e'));
    set("FAKE_AGENT_STREAM", std::nullopt);
    set("FAKE_AGENT_STDERR", (dir_ / "err").string());
    set("FAKE_AGENT_EXIT", "1");
    // Here the program writes no stream, puts 1000 bytes on standard error and exits with 1, so
    // its error output becomes the detail of the message.
    out = summarize::via_agent("claude-code", LlmConfig{}, "P", call());
    ASSERT_FALSE(out.ok());
    const std::string prefix = "Claude Code did not write a summary: ";
    ASSERT_TRUE(out.fault->error.starts_with(prefix)) << out.fault->error;
    // The size is in bytes and takes in the closing ellipsis, which is three bytes in UTF-8.
    EXPECT_LE(out.fault->error.size() - prefix.size(), 400u);
    EXPECT_TRUE(out.fault->error.ends_with("…"));
    EXPECT_EQ(leftovers(), 0u);
}

TEST_F(AgentEngine, TimeLimitAndCancel) {
    install("claude");
    result("{\"summary\": \"late\"}");
    set("FAKE_AGENT_SLEEP", "10");
    agents::probe(harness::Harness::ClaudeCode);  // warm the probe cache so the limit covers the run alone
    // The program sleeps for 10 seconds and the call has 500 ms left, so the limit ends the run.
    // The message names the full limit of 180 seconds, not the time this call had.
    auto out = summarize::via_agent("claude-code", LlmConfig{}, "P", call(500ms));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->error, "Claude Code did not answer in 180 seconds.");

    const Call c = call();
    // Closes the call from another thread while the program still sleeps. It is joined before the
    // next ASSERT, because leaving the test with a joinable thread would end the process.
    std::thread closer = ossler_test::closing_after(c, 500ms);
    const auto t0 = summarize::Clock::now();
    out = summarize::via_agent("claude-code", LlmConfig{}, "P", c);
    closer.join();
    // Five seconds is half the program's sleep, so passing means the run was broken off, not
    // waited for.
    EXPECT_LT(summarize::Clock::now() - t0, 5s);
    ASSERT_FALSE(out.ok());
    // The code tells a cancel from a time limit, which counts as a plain failure.
    EXPECT_EQ(out.fault->code, "cancelled");
    // Neither the timed-out run nor the cancelled one may leave files behind.
    EXPECT_EQ(leftovers(), 0u);
}
