// The self-test's verdict on what the agent answered and did.
#include <gtest/gtest.h>

#include "desk/check.h"
#include "i18n/i18n.h"
#include "mcp/runs.h"

namespace {

using harness::Harness;

// The tools a desk run may use. The verdict counts a name from the agent's answer when it is in
// this set.
const std::set<std::string> kDeskTools = mcp::desk_run_tools(false);

// Four listed names come down to two: the prefixed and the padded find_format are the same tool,
// the dotted get_format is the second, and Bash is not a desk tool. The leading "Done." and the
// spaces in the summary check that the object is found inside prose and that the summary is
// trimmed.
std::string answer_with(const std::string & formats) {
    return R"(Done. {"tools": ["mcp__tavelle_ossler_run__find_format", " find_format", "tavelle_ossler_run.get_format", "Bash"], "formats": )" +
           formats + R"(, "summary": "  I found the formats.  "})";
}

TEST(CheckVerdict, DecidesFromAnswerCallsAndTrouble) {
    // The messages are compared word for word, so the language has to be fixed first.
    i18n::set_active("en");
    const std::vector<std::string> called{"mcp__tavelle_ossler_run__find_format"};
    struct Row {
        const char * name;
        std::string text;
        // The tools the run was seen to call, which is evidence apart from what the answer claims.
        std::vector<std::string> called;
        // An error reported during the run. It decides the verdict when find_format was not
        // called, and is passed over when the call was made and the answer is good.
        std::optional<std::string> trouble;
        bool ok;
        std::optional<std::string> part;
        std::string message;
        std::vector<std::string> tools;
        std::optional<std::string> answer;
    };
    const std::string no_account =
        "Claude Code sees the Tavelle tools, but your account did not answer. Pair the Ossler with your account again, "
        "then test again.";
    const std::string no_tools =
        "Claude Code answered, but it did not use the Tavelle tools that the Ossler gave it. Test again.";
    // A pass needs known tools in the answer and a whole, non-negative count. Null, 4.0 and -1
    // each fail as an account problem although the tools were seen. A recorded find_format call is
    // not enough by itself: the last row has one, but it lists just Bash and so fails at the door.
    const Row rows[] = {
        {"success", answer_with("4"), called, std::nullopt, true, std::nullopt,
         "Claude Code works with Tavelle. It sees 2 Tavelle tools, and it found 4 formats that you can see.",
         {"find_format", "get_format"}, "I found the formats."},
        {"formats null", answer_with("null"), called, std::nullopt, false, "account", no_account,
         {"find_format", "get_format"}, "I found the formats."},
        {"formats 4.0", answer_with("4.0"), called, std::nullopt, false, "account", no_account,
         {"find_format", "get_format"}, "I found the formats."},
        {"formats negative", answer_with("-1"), called, std::nullopt, false, "account", no_account,
         {"find_format", "get_format"}, "I found the formats."},
        {"success despite trouble", answer_with("4"), called, "The service hiccuped.", true, std::nullopt,
         "Claude Code works with Tavelle. It sees 2 Tavelle tools, and it found 4 formats that you can see.",
         {"find_format", "get_format"}, "I found the formats."},
        {"trouble without a find_format call", answer_with("4"), {}, "The meeting service did not answer.", false,
         "service", "Claude Code cannot use the Tavelle tools. The meeting service did not answer.",
         {"find_format", "get_format"}, "I found the formats."},
        {"no braces", "  I cannot see any tools.  ", {}, std::nullopt, false, "door", no_tools, {},
         "I cannot see any tools."},
        {"no braces with trouble", "I cannot see any tools.", {}, "Down.", false, "service",
         "Claude Code cannot use the Tavelle tools. Down.", {}, "I cannot see any tools."},
        {"only foreign tools", R"({"tools": ["Bash"], "formats": 2})", called, std::nullopt, false, "door", no_tools,
         {}, R"({"tools": ["Bash"], "formats": 2})"},
    };
    for (const auto & r : rows) {
        const auto v = desk::check_verdict(Harness::ClaudeCode, r.text, r.called, r.trouble, kDeskTools);
        EXPECT_EQ(v.ok, r.ok) << r.name;
        EXPECT_EQ(v.part, r.part) << r.name;
        EXPECT_EQ(v.message, r.message) << r.name;
        EXPECT_EQ(v.tools, r.tools) << r.name;
        // Without a summary the answer falls back to the agent's whole text, trimmed, as in the
        // rows without braces and the one with foreign tools.
        EXPECT_EQ(v.answer, r.answer) << r.name;
        // These verdicts carry no detail. The raw error text is kept by failure_verdict, tested
        // below.
        EXPECT_FALSE(v.detail) << r.name;
    }
}

TEST(CheckVerdict, LongTextWithoutSummaryIsCutTo300Bytes) {
    const std::string text(1000, 'x');
    const auto v = desk::check_verdict(Harness::Codex, text, {}, std::nullopt, kDeskTools);
    EXPECT_EQ(v.part, "door");
    ASSERT_TRUE(v.answer);
    // The limit is in bytes and includes the ellipsis, which takes three bytes in UTF-8. Of the
    // 1000 letters at most 297 can remain.
    EXPECT_LE(v.answer->size(), 300u);
    EXPECT_TRUE(v.answer->ends_with("\u2026"));
}

TEST(CheckVerdict, FailureDetailTellsSignInFromOtherErrors) {
    i18n::set_active("en");
    // Letter case does not matter: "API KEY" here and "API key" in the self-test both lead to the
    // sign-in stage.
    const auto sign_in = desk::failure_verdict(Harness::ClaudeCode, "Error: Invalid API KEY given");
    EXPECT_EQ(sign_in.part, "sign-in");
    EXPECT_EQ(sign_in.message, "Claude Code is not signed in. In a terminal, run claude auth login, then test again.");
    EXPECT_EQ(sign_in.detail, "Error: Invalid API KEY given");
    // A bare 401 counts as a sign-in problem too, and the advice names the login command of the
    // agent that failed.
    const auto codex = desk::failure_verdict(Harness::Codex, "HTTP 401");
    EXPECT_EQ(codex.message, "Codex is not signed in. In a terminal, run codex login, then test again.");
    // Text that does not point to sign-in is blamed on the program, with the original words kept
    // as detail.
    const auto other = desk::failure_verdict(Harness::Codex, "segmentation fault");
    EXPECT_EQ(other.part, "cli");
    EXPECT_EQ(other.message, "Codex stopped with an error.");
    EXPECT_EQ(other.detail, "segmentation fault");
}

TEST(CheckVerdict, RunToolNamesLoseTheRunServerPrefix) {
    EXPECT_EQ(desk::run_tool_name(" mcp__tavelle_ossler_run__find_format "), "find_format");
    EXPECT_EQ(desk::run_tool_name("tavelle_ossler_run.get_format"), "get_format");
    // Another server's prefix stays on. If it were cut, a foreign find_format would pass for the
    // desk's own tool.
    EXPECT_EQ(desk::run_tool_name("mcp__other__find_format"), "mcp__other__find_format");
}

}  // namespace
