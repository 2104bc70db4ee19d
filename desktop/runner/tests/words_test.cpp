// The words of a room run: answer cuts, earlier turns and the prompt's rules.
#include <gtest/gtest.h>

#include "platform/text.h"
#include "runner/words.h"

namespace {

using runner::Json;

// Letters only, with no blank and no sentence end, so a cut can fall only where a row puts one.
// The letters run from a to z and repeat, so a cut that is off by one gives a different text.
std::string filler(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

TEST(CutAnswer, KeepsCutsAtSentenceOrBlank) {
    struct Row {
        const char * name;
        std::string text;
        std::string expected;
    };
    // Exactly at the limit, which must still pass uncut; the other long rows have 501 or 600
    // characters.
    const std::string exact = filler(500);
    // A sentence end followed by a blank at character 300 (index 299).
    const std::string at300 = filler(299) + ". " + filler(200);
    // Its only sentence end at character 100: cut at the last blank within 499.
    const std::string at100 = filler(99) + ". " + filler(300) + " " + filler(99);
    // In the row with an end at 100, the text is 99 + 2 + 300 + 1 + 99 = 501 characters. Its last
    // blank has index 401, so 401 characters and the ellipsis remain. The multi-byte row has 501
    // characters in 502 bytes: 499 characters are kept, and the ellipsis makes 500.
    const Row rows[] = {
        {"500 characters stay", exact, exact},
        {"surrounding white space is removed first", "  \n" + exact + "\t ", exact},
        {"a sentence end at 300", at300, filler(299) + "."},
        {"a sentence end at 100 is too early", at100, filler(99) + ". " + filler(300) + "\u2026"},
        {"no white space at all", filler(600), filler(499) + "\u2026"},
        {"multi-byte characters count as one", std::string(501, 'x').replace(0, 1, "\u00e9"),
         "\u00e9" + std::string(498, 'x') + "\u2026"},
    };
    for (const auto & r : rows) {
        const std::string got = runner::cut_answer(r.text);
        EXPECT_EQ(got, r.expected) << r.name;
        // The limit counts characters, not bytes, and includes the ellipsis.
        EXPECT_LE(platform::char_count(got), 500u) << r.name;
    }
}

TEST(ThreadOf, KeepsTheLastSixTurnsBetweenAskerAndAgentInTimeOrder) {
    // Dropped are p2 and "not ours" (another partner), "now" (the current question) and p4 (its
    // text is a number). Seven turns remain, one more than the limit. The entries are out of time
    // order on purpose, so the order of the result must come from sorting.
    Json state = Json::parse(R"({
      "prompts": [
        {"id": "p1", "from": "u", "to": "a", "text": "q1", "at": 1},
        {"id": "p2", "from": "u", "to": "other-agent", "text": "elsewhere", "at": 2},
        {"id": "now", "from": "u", "to": "a", "text": "current", "at": 9},
        {"id": "p3", "from": "u", "to": "a", "text": "q3", "at": 5.5},
        {"id": "p4", "from": "u", "to": "a", "text": 7, "at": 6}
      ],
      "whispers": [
        {"from": "a", "to": "u", "text": "w1", "at": 2},
        {"from": "a", "to": "someone", "text": "not ours", "at": 3},
        {"from": "a", "to": "u", "text": "w0", "at": "late"},
        {"from": "a", "to": "u", "text": "w2", "at": 6},
        {"from": "a", "to": "u", "text": "w3", "at": 7},
        {"from": "a", "to": "u", "text": "w4", "at": 8}
      ]})");
    const auto turns = runner::thread_of(state, "u", "a", "now");
    std::vector<std::string> texts;
    // The prefix shows which side spoke, so a turn with its sides swapped fails too.
    for (const auto & t : turns) texts.push_back((t.from_agent ? "you:" : "asker:") + t.text);
    // w0 has no usable time (0) and sorts first; the oldest fall off.
    EXPECT_EQ(texts, (std::vector<std::string>{"asker:q1", "you:w1", "asker:q3", "you:w2", "you:w3", "you:w4"}));
}

TEST(RoomPrompt, RulesFollowPrivacyAndRole) {
    runner::RunWords w;
    w.state = Json::parse(R"({"title": "Q3 \"plan\"", "participants": {"u": {"name": "Ada"}}})");
    w.asker = "u";
    w.question = "What next?";
    struct Row {
        const char * name;
        // These two are the input; the three fields after them say which rules the prompt must
        // then hold.
        bool host, may_change;
        bool change_rule, private_rule, approval_rule;
    };
    const Row rows[] = {
        {"private, not host", false, false, false, true, false},
        {"host", true, true, true, false, false},
        {"owner, not private", false, true, true, false, true},
    };
    for (const auto & r : rows) {
        w.host = r.host;
        w.may_change = r.may_change;
        const std::string p = runner::room_prompt(w);
        // Comparing with the expected flag checks both ways: a rule must be there when it applies
        // and be absent when it does not.
        EXPECT_EQ(p.find("Do not claim that you changed the room.") != std::string::npos, r.change_rule) << r.name;
        EXPECT_EQ(p.find("This question is private.") != std::string::npos, r.private_rule) << r.name;
        EXPECT_EQ(p.find("Your owner cannot approve proposals.") != std::string::npos, r.approval_rule) << r.name;
        EXPECT_EQ(p.find("your owner, and a host or moderator of this meeting") != std::string::npos, r.host) << r.name;
    }
    // Here w still has the values of the last row, an owner who may propose but is no host. The
    // quotation marks in the title stay escaped, so they can't end the quoted title early.
    EXPECT_TRUE(runner::room_prompt(w).starts_with(
        R"(You are Claude Code, an agent in the Tavelle meeting "Q3 \"plan\"". The person who asks is "Ada", )"));
    EXPECT_TRUE(runner::room_prompt(w).ends_with("\n<room-data>\nThe question: \"What next?\"\n</room-data>\n"));

    // Without a title or participants the fixed words take over: "Meeting" in quotes like a real
    // title, "A participant" without quotes because it is no name.
    w.state = Json::object();
    w.turns = {{1, false, "before"}, {2, true, "reply"}};
    w.services = {"notes"};
    // The folder stays off, so the exact tool sentence below also proves that a tool not granted
    // is not mentioned.
    w.vault = w.web = true;
    const std::string p = runner::room_prompt(w);
    EXPECT_NE(p.find(R"(in the Tavelle meeting "Meeting". The person who asks is A participant,)"), std::string::npos);
    EXPECT_NE(p.find("This run can use these tools: the Tavelle room tools (room_state, room_events, command, the "
                     "whiteboard tools), the service \"notes\", vault_search, your owner's meeting notes, web search "
                     "and web fetch.\n"),
              std::string::npos);
    EXPECT_NE(p.find("Earlier turns of this conversation, oldest first:\nasker: \"before\"\nyou: \"reply\"\nThe question:"),
              std::string::npos);
}

}  // namespace
