/*
 * Checks vault_search through mcp_tools::call, the same entry point for every tool, so argument
 * checks, search and result shape are tested together. Each search test writes its notes under
 * vault() first, then compares either the successful value or the exact failure text. The last
 * test needs no vault, since an unknown name is turned down before folders or arguments matter.
 */
#include "tools_fixture.h"

namespace {

using mcp_tools_test::Json;

class VaultSearchTool : public mcp_tools_test::Tools {
protected:
    Json search(const Json & arguments) { return mcp_tools::call(folders(), "vault_search", arguments); }
};

TEST_F(VaultSearchTool, FindsTheNotesWithEveryWord) {
    write(vault() / "standup.md", "# Daily standup\n\nThe budget for Q3 was approved.\n");
    write(vault() / "retro.md", "# Retro\n\nBudget, budget and the Q3 budget again.\n");
    write(vault() / "lunch.md", "# Lunch\n\nNothing about money.\n");
    // The outer blanks are trimmed but the query is echoed in its own case, while matching ignores
    // case. lunch.md holds neither word, which leaves two hits.
    const Json v = value(search({{"query", "  q3 BUDGET "}}));
    EXPECT_EQ(v["ok"], true);
    EXPECT_EQ(v["query"], "q3 BUDGET");
    EXPECT_EQ(v["count"], 2);
    EXPECT_EQ(v["vaults"], Json::array({vault().string()}));
    EXPECT_EQ(v["note"], "Every result is a file on this machine; read `path` for the full note. Nothing here was sent anywhere.");
    ASSERT_EQ(v["results"].size(), 2u);
    const Json & best = v["results"][0];
    // retro.md has "budget" three times and "Q3" once, against one of each in standup.md, so it
    // must come first.
    EXPECT_EQ(best["id"], "retro");
    EXPECT_EQ(best["title"], "Retro");
    EXPECT_EQ(best["path"], (vault() / "retro.md").string());
    for (const char * key : {"createdAt", "updatedAt", "snippet", "matches"}) EXPECT_TRUE(best.contains(key)) << key;
}

TEST_F(VaultSearchTool, QueryFolderAndLimitRules) {
    const std::string no_query = "vault_search requires a \"query\" with the words that must appear in the note.";
    // A missing key, a blank text, a number and arguments that are no object must all end in the
    // same message, because text_arg reports each of them as missing.
    for (const Json & args : {Json::object(), Json{{"query", "   "}}, Json{{"query", 5}}, Json("alpha"), Json::array()})
        EXPECT_EQ(failure(search(args)), no_query) << args.dump();
    // The query is looked at before the folders.
    EXPECT_EQ(failure(mcp_tools::call({}, "vault_search", Json{{"query", " "}})), no_query);
    EXPECT_EQ(failure(mcp_tools::call({}, "vault_search", Json{{"query", "alpha"}})),
              "No vault is available on this machine. Open the Ossler and set a folder under Settings > Your sessions.");

    // Thirty matching notes are more than the cap of 25, so a limit of 100 shows the cap at work
    // and not a shortage of notes.
    for (int i = 0; i < 30; ++i) write(vault() / (std::to_string(i) + ".md"), "alpha\n");
    // A null limit stands for leaving the key out. 0 is raised to 1 and 100 lowered to 25, while
    // "3", -1, 2.5 and [3] fall back to the default of 8.
    struct Case {
        Json limit;
        std::size_t hits;
    } cases[] = {{nullptr, 8}, {0, 1}, {1, 1}, {3, 3}, {25, 25}, {100, 25}, {"3", 8}, {-1, 8}, {2.5, 8}, {Json::array({3}), 8}};
    for (const auto & c : cases) {
        Json args{{"query", "alpha"}};
        if (!c.limit.is_null()) args["limit"] = c.limit;
        EXPECT_EQ(value(search(args))["count"], c.hits) << c.limit.dump();
    }
}

TEST_F(VaultSearchTool, WordsAndTimeAreBounded) {
    for (int i = 0; i < 5; ++i) write(vault() / (std::to_string(i) + ".md"), "alpha beta\n");
    // A word given again is looked for once: it does not count twice.
    const Json once = value(search({{"query", "alpha beta"}}));
    const Json again = value(search({{"query", "alpha ALPHA beta alpha beta"}}));
    ASSERT_EQ(once["count"], 5);
    EXPECT_EQ(again["results"], once["results"]);
    // One "alpha" and one "beta" in the note make 2.
    EXPECT_EQ(once["results"][0]["matches"], 2);

    std::string words;
    // Builds w0 to w32, which is 33 different words and so just one past the limit.
    for (int i = 0; i < 33; ++i) {
        words += 'w';
        words += std::to_string(i);
        words += ' ';
    }
    EXPECT_EQ(failure(search({{"query", words}})),
              "The search has 33 different words, over its limit of 32. Search with fewer words.");

    // The request's deadline reaches the search.
    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    // A deadline that has already passed makes the outcome certain; five tiny notes could
    // otherwise be read in time.
    EXPECT_EQ(failure(mcp_tools::call(folders(), "vault_search", Json{{"query", "alpha"}}, past)),
              "The search ran out of time before it had read every note. Search with fewer words, or try again.");
}

TEST(LocalTools, AnUnknownNameIsAFailedResult) {
    const Json r = mcp_tools::call({}, "vault_searc", Json::object());
    EXPECT_EQ(r, (Json{{"content", Json::array({Json{{"text", "The local MCP tool \"vault_searc\" does not exist."}, {"type", "text"}}})},
                       {"isError", true}}));
}

}  // namespace
