/*
 * Runs the summarize tool through mcp_tools::call and checks its answers: which text it takes,
 * when it demands a plan, how it fails and how it ends at a deadline. Where a test needs a
 * particular summarizer, it writes a shell command into the settings file, which the tool reads
 * again at each call. The plan is derived from those settings, so a test writes them first, then
 * reads the revision and passes it along. The last test checks the texts that tell agents about
 * the data handling.
 */
#include "settings/llm.h"
#include "summarize/config.h"
#include "summarize/plan.h"
#include "tools_fixture.h"

namespace {

using mcp_tools_test::Json;
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a search in it fails the test instead
// of throwing.
std::string mcp_test_read(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SummarizeTool : public mcp_tools_test::Tools {
protected:
    // Leaves the deadline at its default; a test that needs its own calls mcp_tools::call
    // directly.
    Json summarize(const Json & arguments) { return mcp_tools::call(folders(), "summarize", arguments); }
};

TEST_F(SummarizeTool, TextOrNoteButNotBoth) {
    write(vault() / "standup.md", "# Daily standup\n\nAda: We ship on Friday.\n");
    write(vault() / "blank.md", "\n   \n");
    const std::string no_note = "This machine's vault has no note with the id \"{}\". Use an id returned by vault_search.";
    // Fills the id into a copy of the message by replacing the two characters "{}".
    const auto missing = [&](const std::string & id) { return std::string(no_note).replace(no_note.find("{}"), 2, id); };
    // The blank text with a numeric id must answer like no arguments at all, " nope " is quoted
    // trimmed, and the blank note is found but yields no lines.
    struct Case {
        Json args;
        std::string failure;
    } cases[] = {
        {{{"text", "x"}, {"note_id", "standup"}}, "summarize accepts either \"text\" or \"note_id\", not both."},
        {Json::object(), "summarize requires \"text\" or a \"note_id\" returned by vault_search."},
        {{{"text", "  "}, {"note_id", 3}}, "summarize requires \"text\" or a \"note_id\" returned by vault_search."},
        {{{"note_id", " nope "}}, missing("nope")},
        {{{"note_id", "../standup"}}, missing("../standup")},
        {{{"note_id", "blank"}}, "There is no text to summarize."},
    };
    for (const auto & c : cases) EXPECT_EQ(failure(summarize(c.args)), c.failure) << c.args.dump();
    // Without vault folders no note is found.
    EXPECT_EQ(failure(mcp_tools::call({}, "summarize", Json{{"note_id", "standup"}})), missing("standup"));

    // A stored note: its title unless one is given, and where it lies.
    Json v = value(summarize({{"note_id", "standup"}}));
    // The title comes from the note's heading, not from its file name, which gives the id
    // "standup".
    EXPECT_EQ(v["title"], "Daily standup");
    EXPECT_EQ(v["source"], (Json{{"id", "standup"}, {"kind", "note"}, {"path", (vault() / "standup.md").string()}}));
    // No plan was passed: under the fixture's empty settings the call needs none. The wording is
    // left open; only its presence is checked.
    EXPECT_FALSE(v["summary"].get<std::string>().empty());
    EXPECT_FALSE(v["engine"].get<std::string>().empty());
    EXPECT_TRUE(v["actions"].is_array());
    v = value(summarize({{"text", "We agreed on the budget."}, {"title", " Budget "}}));
    EXPECT_EQ(v["title"], "Budget");
    EXPECT_EQ(v["source"], (Json{{"kind", "text"}}));
    EXPECT_EQ(value(summarize({{"text", "We agreed."}}))["title"], "Notes");
}

TEST_F(SummarizeTool, TextThatWouldLeaveTheMachineNeedsTheCurrentPlan) {
    // The user's summary command receives the text: it leaves the machine.
    const fs::path sent = home_ / "sent";
    // Takes effect with the next call, and the disclosure has to be read again after it.
    const auto use_command = [&](const std::string & cli) {
        write(settings::llm_path(), Json{{"mode", "cli"}, {"cli", cli}}.dump());
    };
    // The command copies its input to `sent`, so that file exists only once text was handed over.
    // Its action is a plain string, which the tool returns as an object with "done" false.
    use_command("cat > '" + sent.string() + "'; echo '{\"summary\": \"We ship Friday.\", \"actions\": [\"Ada: tag the release\"]}'");
    const summarize::Disclosure d = summarize::disclosure_for(summarize::llm_config());
    ASSERT_TRUE(d.revision);
    // Spelled out here rather than built by the tool's own helper, so a change of the wording
    // agents see fails the test.
    const std::string handling = d.handling + " The text leaves this machine, so a call must pass `plan`: \"" + *d.revision +
                                 "\". It says that you read this data handling. The Ossler refuses a call with another `plan` or "
                                 "none, and sends no text.";
    const std::string refusal =
        "The Ossler did not send the text. The call did not name the summarizer's current plan. Current data handling: " + handling;
    EXPECT_EQ(mcp_tools::plan_refusal(d), refusal);
    EXPECT_EQ(failure(summarize({{"text", "Ada: We ship on Friday."}})), refusal);
    EXPECT_EQ(failure(summarize({{"text", "Ada: We ship on Friday."}, {"plan", "old"}})), refusal);
    // Has to stay ahead of the call with the right plan, which creates the file.
    EXPECT_FALSE(fs::exists(sent));
    // The tool's description names the same plan.
    EXPECT_TRUE(mcp_tools::definitions_for(d)[2]["description"].get<std::string>().ends_with("Current data handling: " + handling));

    const Json v = value(summarize({{"text", "Ada: We ship on Friday."}, {"plan", *d.revision}, {"prompt", "dates"}}));
    EXPECT_EQ(v["summary"], "We ship Friday.");
    EXPECT_EQ(v["actions"], Json::array({Json{{"done", false}, {"text", "Ada: tag the release"}}}));
    // Searched for rather than compared, since the command's input may hold more than the given
    // text.
    EXPECT_NE(mcp_test_read(sent).find("We ship on Friday."), std::string::npos);

    // A summarizer that fails says so.
    use_command("cat >/dev/null; exit 3");
    // Read again because the command changed: with a plan that no longer fits, the call would be
    // refused before the failing command ran.
    const auto plan = summarize::disclosure_for(summarize::llm_config()).revision;
    ASSERT_TRUE(plan);
    const std::string f = failure(summarize({{"text", "Ada: We ship on Friday."}, {"plan", *plan}}));
    EXPECT_TRUE(f.starts_with("Could not summarize: ")) << f;
}

TEST_F(SummarizeTool, EndsByTheRequestsDeadline) {
    // A summarizer that would take far longer than the request may.
    write(settings::llm_path(), Json{{"mode", "cli"}, {"cli", "cat >/dev/null; sleep 20; echo '{\"summary\": \"late\"}'"}}.dump());
    // Without the current plan the call would be refused at once and never reach the slow command.
    const auto plan = summarize::disclosure_for(summarize::llm_config()).revision;
    ASSERT_TRUE(plan);
    const auto started = std::chrono::steady_clock::now();
    const Json answer = mcp_tools::call(folders(), "summarize", Json{{"text", "Ada: We ship on Friday."}, {"plan", *plan}},
                                        started + std::chrono::milliseconds(500));
    // The bound lies between the deadline of 0.5 s and the command's sleep of 20 s: a slow machine
    // has room, but a call that waits the command out fails.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(failure(answer).starts_with("Could not summarize: ")) << answer.dump();
}

TEST_F(SummarizeTool, DefinitionsAndInstructionsFollowTheDataHandling) {
    // No revision stands for text that stays on this machine, so the description must end with the
    // bare sentence and ask for no plan.
    const summarize::Disclosure here{"It stays here.", std::nullopt};
    const Json defs = mcp_tools::definitions_for(here);
    // Stops the test here if the count is off, as the next line indexes the third definition, the
    // one of summarize.
    ASSERT_EQ(defs.size(), 3u);
    EXPECT_TRUE(defs[2]["description"].get<std::string>().ends_with("Current data handling: It stays here."));
    for (const auto & d : defs) {
        EXPECT_EQ(d["annotations"]["title"], d["title"]);
        EXPECT_EQ(d["inputSchema"]["type"], "object");
    }
    const std::string instructions = mcp_tools::instructions();
    // instructions() is given no disclosure, so the expected sentence is taken from the settings
    // in force, not from `here`.
    const std::string handling = summarize::data_handling_for(summarize::llm_config());
    EXPECT_NE(instructions.find("in the Ossler. " + handling + " The Ossler forwards"), std::string::npos) << instructions;
}

}  // namespace
