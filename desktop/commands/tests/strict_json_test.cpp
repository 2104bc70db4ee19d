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
        for (const auto & step : r.path()) where += (where.empty() ? "" : "/") + step;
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
    EXPECT_EQ(inside[0].path(), std::vector<std::string>{});
    EXPECT_EQ(inside[0].first_step(), std::nullopt);
    EXPECT_EQ(inside[0].key, "id");
    EXPECT_EQ(inside[1].path(), std::vector<std::string>{"x"});
    EXPECT_EQ(inside[1].first_step(), "x");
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

TEST(StrictJson, ManyRepeatsDeepDownCostNoMoreThanTheText) {
    // Every repeat of a key in an object 20,000 levels down: noting each
    // one's whole path anew would take 20,000 x 20,000 steps and gigabytes;
    // the reader notes each in constant room and finds its place on demand.
    constexpr int kDepth = 20000, kRepeats = 20000;
    std::string text(kDepth, '[');
    text += "{\"a\":0";
    for (int i = 0; i < kRepeats; ++i) text += ",\"a\":" + std::to_string(i + 1);
    text += "}" + std::string(kDepth, ']');
    const auto read = commands::read_noting_repeats(text);
    ASSERT_EQ(read.repeats.size(), static_cast<std::size_t>(kRepeats));
    EXPECT_EQ(read.repeats.back().key, "a");
    EXPECT_EQ(read.repeats.back().path(), std::vector<std::string>(kDepth, "0"));
    EXPECT_EQ(read.repeats.back().first_step(), "0");
    const Json * inner = &read.value;
    for (int i = 0; i < kDepth; ++i) inner = &(*inner)[0];
    EXPECT_EQ(*inner, Json::parse(R"({"a":20000})"));
    EXPECT_EQ(commands::read_strict(text).error(), "duplicate field `a`");

    // One object with many keys, most of them new: each is looked up once.
    std::string wide = "{";
    for (int i = 0; i < 100000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i % 90000) + "\":" + std::to_string(i);
    wide += "}";
    const auto many = commands::read_noting_repeats(wide);
    EXPECT_EQ(many.repeats.size(), 10000u);
    EXPECT_EQ(many.value.size(), 90000u);
    EXPECT_EQ(many.value["k0"], 90000);  // the place of the first, the value of the last
    EXPECT_EQ(many.value.begin().key(), "k0");
}

TEST(StrictJson, ReadsEveryKindOfValueAsTheParserDoes) {
    for (const char * text : {R"({"n":null,"t":true,"f":false,"i":-3,"u":18446744073709551615,"d":1.5e3,"s":"\u00e4\n",)"
                              R"("a":[[],{},[{}]],"o":{"x":{"y":[1,2,{"z":"w"}]}}})",
                              "7", "\"x\"", "[]", " {} "}) {
        EXPECT_EQ(commands::read_noting_repeats(text).value, Json::parse(text)) << text;
        EXPECT_EQ(commands::read_noting_repeats(text).value.dump(), Json::parse(text).dump()) << text;
    }
    for (const char * text : {"[1,]", "{\"a\" 1}", "[1] x", "\"\\x\"", "{\"a\":1,}", "nul"}) {
        std::string plain, ours;
        try {
            plain = "read: " + Json::parse(text).dump();
        } catch (const Json::parse_error & e) {
            plain = e.what();
        }
        try {
            ours = "read: " + commands::read_noting_repeats(text).value.dump();
        } catch (const Json::parse_error & e) {
            ours = e.what();
        }
        EXPECT_EQ(plain.rfind("[json.exception.parse_error.", 0), 0u) << text << " -> " << plain;
        EXPECT_EQ(ours, plain) << text;
    }
}

}  // namespace
