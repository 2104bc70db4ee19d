// The words of a desk job: reading the agent's answer, the tools text, the
// prompt, the tool switches and the job id in the answer's address.
#include <gtest/gtest.h>

#include "desk/answer.h"

namespace {

using desk::Json;

// Each row gives a final text and the exact compact JSON expected from it, or none. Comparing the
// dump also pins the order of the keys and the defaults that are filled in, such as an empty
// "why".
TEST(DeskAnswer, ReadsOnlyAUsableAnswerObject) {
    struct Row {
        const char * name;
        std::string text;
        std::optional<std::string> expected;  // compact JSON, or none
    };
    const Row rows[] = {
        {"text around one object, trimmed answer, a pick without id dropped",
         R"(Hello! {"answer": "  Try Retro.  ", "picks": [{"templateId": "t1"}, {"why": "no id"}]} Bye.)",
         R"({"answer":"Try Retro.","picks":[{"templateId":"t1","why":""}]})"},
        {"two objects with text between do not parse", R"({"answer":"a","picks":[]} and {"answer":"b","picks":[]})",
         std::nullopt},
        {"a draft whose template is a string is left out",
         R"({"answer":"a","picks":[],"draft":{"from":"t1","template":"x","why":"w"}})", R"({"answer":"a","picks":[]})"},
        {"a usable draft is kept with its why defaulted",
         R"({"answer":"a","picks":[{"templateId":"t1","why":"fits"}],"draft":{"from":"t1","template":{"k":[1]}}})",
         R"({"answer":"a","draft":{"from":"t1","template":{"k":[1]},"why":""},"picks":[{"templateId":"t1","why":"fits"}]})"},
        {"picks missing", R"({"answer":"a"})", std::nullopt},
        {"answer not a text", R"({"answer":5,"picks":[]})", std::nullopt},
        {"no braces", "I could not do it.", std::nullopt},
        {"a closing brace before the opening one", "} {", std::nullopt},
        {"an empty pick list is allowed", R"({"answer":"","picks":[]})", R"({"answer":"","picks":[]})"},
        // Keeping a draft copies it and posting it writes it out again, one
        // call deeper per level: a million levels would overrun the stack.
        {"a draft nested a million levels deep is no answer",
         R"({"answer":"a","picks":[],"draft":{"from":"t1","template":{"k":)" + std::string(1000000, '[') +
             std::string(1000000, ']') + "}}}",
         std::nullopt},
    };
    for (const auto & r : rows) {
        const auto got = desk::desk_answer(r.text);
        if (!r.expected) {
            // The streamed text is evaluated only when the expectation fails, so an empty result
            // is never dereferenced here.
            EXPECT_FALSE(got) << r.name << ": " << got->dump();
            continue;
        }
        // A fatal check, because the next line dereferences the result; it ends the whole test, so
        // later rows do not run.
        ASSERT_TRUE(got) << r.name;
        EXPECT_EQ(got->dump(), *r.expected) << r.name;
    }
}

TEST(DeskAnswer, ToolsTextListsToolsServicesFolderAndWeb) {
    // Default switches turn nothing on, so only tool names may appear. They are passed out of
    // order and expected sorted, as the set keeps them.
    harness::Switches none;
    EXPECT_EQ(desk::tools_text(std::set<std::string>{"find_format", "get_format", "elements", "tools", "format_schema", "validate_format", "vault_search"}, none),
              "elements, find_format, format_schema, get_format, tools, validate_format, vault_search");
    harness::Switches all;
    // The quotes inside the name show that it is escaped: a service name cannot close its own
    // quotation in the prompt.
    all.services = {"notes \"x\""};
    all.folder = "/tmp/docs";
    all.web = true;
    EXPECT_EQ(desk::tools_text({"tools"}, all),
              R"(tools, the service "notes \"x\"", read-only files in the working folder, web search and web fetch)");
}

// Pins the prompt by line number, so adding or removing a line in the template means adjusting
// these indexes. The job leaves out its history on purpose, to cover the default.
TEST(DeskAnswer, PromptFillsItsPlaceholdersAsData) {
    const Json job = Json::parse(R"({"id":"j","question":"Which \"format\"?","formats":[{"id":"t1"}]})");
    const std::string p = desk::desk_prompt("Codex", "tools", job);
    std::vector<std::string> lines;
    // A line is collected only when its newline is found: "a\nb" would give just "a". The check
    // that the prompt ends in a newline therefore makes sure that no tail was missed.
    for (std::size_t at = 0, next; (next = p.find('\n', at)) != std::string::npos; at = next + 1)
        lines.push_back(p.substr(at, next - at));
    // Fatal, since index 18 is read below and needs all 19 lines.
    ASSERT_EQ(lines.size(), 19u);
    EXPECT_EQ(p.back(), '\n');
    EXPECT_EQ(lines[0], "You are Codex, helping a person prepare a meeting in Tavelle. Suggest meeting formats from the "
                        "formats below.");
    EXPECT_EQ(lines[2], "This run can use these tools: tools.");
    EXPECT_EQ(lines[15], R"(Formats: [{"id":"t1"}])");
    EXPECT_EQ(lines[16], "Earlier turns, oldest first: []");  // missing history
    // The question stays in JSON form with its inner quotes escaped, so it cannot break out of its
    // line between the two desk-data markers.
    EXPECT_EQ(lines[17], R"(The question: "Which \"format\"?")");
    EXPECT_EQ(lines[14], "<desk-data>");
    EXPECT_EQ(lines[18], "</desk-data>");
}

TEST(DeskAnswer, SwitchesFollowSettingsAndListing) {
    agents::HarnessSettings s;
    s.folder = "/tmp/docs";
    s.web = true;
    s.services = {"b"};
    agents::ServiceList list;
    list.services = {{"a", "http://a"}, {"b", "http://b"}};
    list.own_names = {"tavelle"};

    // The settings name service "b", but without a listing it is not turned on, and that is not an
    // error.
    auto codex = desk::switches_for(harness::Harness::Codex, s, std::nullopt);
    ASSERT_TRUE(codex);
    EXPECT_FALSE(codex->folder) << "Codex never gets a folder";
    EXPECT_TRUE(codex->web);
    EXPECT_TRUE(codex->services.empty());

    auto claude = desk::switches_for(harness::Harness::ClaudeCode, s, desk::Listing(list));
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->folder, "/tmp/docs");
    EXPECT_EQ(claude->services, std::vector<std::string>{"b"});
    // What is listed but not turned on ends up here: "a" from the services and "tavelle" from the
    // own names, while "b" is left out because it is on.
    EXPECT_EQ(claude->known, (std::vector<std::string>{"a", "tavelle"}));

    // The listing's failure text must come through unchanged as the error.
    auto failed = desk::switches_for(harness::Harness::ClaudeCode, s, desk::Listing(std::string("no listing")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no listing");

    // This service has the same name as the run's own tool server. It is refused although the
    // settings turn on only "b", so being listed is enough.
    list.services.push_back({"tavelle_ossler_run", "x"});
    auto collides = desk::switches_for(harness::Harness::ClaudeCode, s, desk::Listing(list));
    ASSERT_FALSE(collides);
    EXPECT_NE(collides.error().find("Rename the service."), std::string::npos) << collides.error();
}

TEST(DeskAnswer, JobIdStaysOnePathSegment) {
    EXPECT_EQ(desk::path_segment("job-1_a.b~"), "job-1_a.b~");
    // The slashes and the question mark are encoded but the dots are kept. An id of just ".."
    // would therefore pass unchanged, which is why the desk rejects it before building an address.
    EXPECT_EQ(desk::path_segment("../grants/x?y"), "..%2Fgrants%2Fx%3Fy");
}

}  // namespace
