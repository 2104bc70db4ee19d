// Every limit a tool's definition advertises holds on the server too: an
// argument past it is refused with a message that names it, before the tool
// does any work.
#include <set>
#include <utility>

#include "summarize/config.h"
#include "summarize/plan.h"
#include "tools_fixture.h"

namespace {

using mcp_tools_test::Json;

class ToolLimits : public mcp_tools_test::Tools {};

std::string times(std::size_t n, const std::string & piece) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

TEST_F(ToolLimits, ArgumentsPastTheirAdvertisedLimitsAreRefused) {
    const std::string no_file = "There is no file at /nowhere/talk.wav.";
    const auto longer = [](const char * tool, const char * key, std::size_t n, std::size_t most) {
        return "The \"" + std::string(key) + "\" of " + tool + " has " + std::to_string(n) + " characters, over its limit of " +
               std::to_string(most) + " characters. Shorten it and call again.";
    };
    struct Case {
        const char * tool;
        const char * key;
        Json value;
        std::string failure;  // "" for a call that succeeds
    } cases[] = {
        // One past each limit.
        {"vault_search", "query", times(201, "a"), longer("vault_search", "query", 201, 200)},
        {"transcribe_file", "language", "123456789", longer("transcribe_file", "language", 9, 8)},
        {"summarize", "title", times(201, "t"), longer("summarize", "title", 201, 200)},
        {"summarize", "prompt", times(2001, "p"), longer("summarize", "prompt", 2001, 2000)},
        {"summarize", "plan", times(65, "x"), longer("summarize", "plan", 65, 64)},
        // Far past: a request's worth of text.
        {"vault_search", "query", times(1 << 20, "the "), longer("vault_search", "query", 4 << 20, 200)},
        // At the limit, counted in characters rather than bytes.
        {"vault_search", "query", times(200, "\xC3\xA9"), ""},
        {"transcribe_file", "language", "12345678", no_file},
        {"summarize", "title", times(200, "\xC3\xA9"), ""},
    };
    const Json base = {{"vault_search", {{"query", "budget"}}},
                       {"transcribe_file", {{"path", "/nowhere/talk.wav"}}},
                       {"summarize", {{"text", "We agreed on the budget."}}}};
    std::set<std::pair<std::string, std::string>> rows;
    for (const auto & c : cases) {
        Json args = base[c.tool];
        args[c.key] = c.value;
        EXPECT_EQ(failure(mcp_tools::call(folders(), c.tool, args)), c.failure) << c.tool << " " << c.key;
        rows.insert({c.tool, c.key});
    }

    // A row for every text whose definition carries a length limit.
    std::set<std::pair<std::string, std::string>> limited;
    for (const auto & d : mcp_tools::definitions_for(summarize::disclosure_for(summarize::llm_config())))
        for (const auto & [key, property] : d["inputSchema"]["properties"].items())
            if (property.contains("maxLength")) limited.insert({d["name"], key});
    EXPECT_EQ(rows, limited);
}

}  // namespace
