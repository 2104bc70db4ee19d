// The reader that notes keys given twice: where each repeat is found, what
// is not a repeat, and the plain refusal built on it.
#include <gtest/gtest.h>

#include "commands/strict_json.h"

namespace {

using commands::Json;

// Each repeat written as "path/to/object:key" ("" for the root object).
std::vector<std::string> repeats_of(std::string_view text) {
    std::vector<std::string> out;
    for (const auto & r : commands::read_noting_repeats(text).repeats) {
        std::string where;
        for (const auto & step : r.path) where += (where.empty() ? "" : "/") + step;
        out.push_back(where + ":" + r.key);
    }
    return out;
}

TEST(StrictJson, NotesEveryRepeatedKeyWithItsPlace) {
    const struct {
        const char * text;
        std::vector<std::string> repeats;
    } cases[] = {
        {R"({"title":"a","page":"p"})", {}},
        {R"({"title":"a","title":"b"})", {":title"}},
        {R"({"a":1,"b":2,"a":3,"b":4,"a":5})", {":a", ":b", ":a"}},
        {R"({"args":{"snapshot":{"title":"a","title":"b"}}})", {"args/snapshot:title"}},
        {R"({"lines":[{"speaker":"a","text":"b"},{"text":"c","text":"d"}]})", {"lines/1:text"}},
        {R"([[1,2],{"x":[{"k":1}, {"k":1,"k":2}]}])", {"1/x/1:k"}},
        // Equal keys in different objects, or in an object and the one inside
        // it, are no repeat; nor is an escaped spelling of another key.
        {R"({"a":{"a":{"a":1}},"b":{"a":2}})", {}},
        {R"([{"k":1},{"k":2},{"k":3}])", {}},
        {R"({"k":1,"K":2,"k\u0031":3})", {}},
        // The same key written with an escape is the same key.
        {R"({"k":1,"\u006b":2})", {":k"}},
        {R"({"a":[1,{"b":{}},3],"a":null})", {":a"}},
        {R"("text")", {}},
    };
    for (const auto & c : cases) EXPECT_EQ(repeats_of(c.text), c.repeats) << c.text;
}

TEST(StrictJson, KeepsTheValueTheParserGives) {
    // The notes change nothing in the value: the later of two keys is in it.
    const auto read = commands::read_noting_repeats(R"({"a":1,"b":[true,{"c":null}],"a":2})");
    EXPECT_EQ(read.value, Json::parse(R"({"a":2,"b":[true,{"c":null}]})"));
    EXPECT_THROW(commands::read_noting_repeats("{\"a\":"), Json::parse_error);
    EXPECT_THROW(commands::read_noting_repeats(""), Json::parse_error);
}

TEST(StrictJson, RepeatsInsideOneMemberAreSeenFromIt) {
    const auto read = commands::read_noting_repeats(R"({"args":{"id":1,"id":2,"x":{"y":0,"y":0}},"args2":{"z":0,"z":0}})");
    const auto inside = read.repeats_inside("args");
    ASSERT_EQ(inside.size(), 2u);
    EXPECT_EQ(inside[0].path, std::vector<std::string>{});
    EXPECT_EQ(inside[0].key, "id");
    EXPECT_EQ(inside[1].path, std::vector<std::string>{"x"});
    EXPECT_EQ(inside[1].key, "y");
    EXPECT_TRUE(read.repeats_inside("nothing").empty());
}

TEST(StrictJson, StrictReadRefusesTheFirstRepeatOrTheParserFault) {
    const struct {
        const char * text;
        const char * failure;  // nullptr: read
    } cases[] = {
        {R"({"mcpPort":1})", nullptr},
        {R"({"mcpPort":1,"twinServer":true,"mcpPort":2})", "duplicate field `mcpPort`"},
        {R"({"a":{"b":1,"b":1},"c":1,"c":1})", "duplicate field `b`"},
        {R"({"a":)", "[json.exception.parse_error.101]"},
    };
    for (const auto & c : cases) {
        const auto r = commands::read_strict(c.text);
        EXPECT_EQ(commands::parse_strict(c.text).has_value(), c.failure == nullptr) << c.text;
        if (!c.failure) {
            EXPECT_TRUE(r.ok()) << c.text;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().rfind(c.failure, 0), 0u) << c.text << " -> " << r.error();
    }
}

}  // namespace
