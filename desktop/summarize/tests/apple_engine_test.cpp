// The on-device engine against a stand-in sagebox.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_sagebox.h"
#include "fresh_call.h"
#include "i18n/i18n.h"
#include "summarize/apple_engine.h"
#include "summarize/prompt.h"

using namespace std::chrono_literals;
using summarize::Call;
using summarize::Line;

namespace {

Call call(std::chrono::milliseconds left = 60s) { return ossler_test::fresh_call(left); }

// Two lines are the smallest transcript that can be halved once, which the splitting test below
// relies on.
const std::vector<Line> kLines = {{"Ana", "We ship on Friday.", std::string("0:01")}, {"Bo", "I will write the notes.", std::string("0:09")}};

}  // namespace

TEST(OnDeviceEngine, SectionThatFitsIsAskedOnce) {
    i18n::set_active("en");
    ossler_test::FakeSagebox box;
    // The model's answer is JSON text inside the worker's own JSON reply, hence the escaped
    // quotes.
    box.reply(R"({"text": "{\"summary\": \"Shipping Friday.\", \"actions\": [\"Bo: notes\"]}"})");
    const auto out = summarize::via_apple("Plan", std::string("note"), kLines, std::nullopt, call());
    ASSERT_TRUE(out.ok()) << out.fault->error;
    EXPECT_EQ(out.out->summary, "Shipping Friday.");
    ASSERT_EQ(out.out->actions.size(), 1u);
    EXPECT_EQ(out.out->engine, "Apple Intelligence");
    // A section the worker accepts costs one request, with no notes made first.
    ASSERT_EQ(box.requests(), 1);
    const auto rq = box.request(0);
    EXPECT_EQ(rq["shape"], "summary");
    // A whole summary may take 1000 tokens; the notes of a part, tested below, get 600.
    EXPECT_EQ(rq["maxTokens"], 1000);
    EXPECT_EQ(rq["instructions"], "You summarize meeting sections faithfully and concisely.");
    EXPECT_EQ(rq["prompt"], summarize::build_prompt("Plan", std::string("note"), kLines, std::nullopt));
}

// The worker refuses the whole section, then writes notes, then a summary of those notes: three
// requests, each with its own scripted reply.
TEST(OnDeviceEngine, RefusalForContextMakesNotesFirst) {
    ossler_test::FakeSagebox box;
    box.reply_at(0, R"({"error": "contextExceeded", "detail": "too long"})");
    box.reply_at(1, R"({"text": "- Friday ship [0:01]"})");
    box.reply_at(2, R"({"text": "{\"summary\": \"From notes\"}"})");
    const auto out = summarize::via_apple("Plan", std::nullopt, kLines, std::nullopt, call());
    ASSERT_TRUE(out.ok()) << out.fault->error;
    EXPECT_EQ(out.out->summary, "From notes");
    ASSERT_EQ(box.requests(), 3);
    EXPECT_EQ(box.request(1)["shape"], "text");
    EXPECT_EQ(box.request(1)["maxTokens"], 600);
    EXPECT_EQ(box.request(1)["instructions"], "You take notes of one part of a meeting section, faithfully and concisely.");
    EXPECT_EQ(box.request(1)["prompt"],
              summarize::replace_all(summarize::kPartNotesTemplate, "{{title}}", "Plan") + "\n\n" + summarize::transcript_text(kLines));
    // The notes go in as one line without speaker or time, so transcript_text renders them bare,
    // and the summary prompt is otherwise the usual one.
    EXPECT_EQ(box.request(2)["prompt"],
              summarize::build_prompt("Plan", std::nullopt, {{"", "- Friday ship [0:01]", std::nullopt}}, std::nullopt));
}

TEST(OnDeviceEngine, TinyContextEndsTooLong) {
    ossler_test::FakeSagebox box;
    // With so small a context the whole section is not even tried: the first request already asks
    // for notes, as the shapes below show.
    box.check(R"({"available": true, "contextSize": 1200})");
    box.reply(R"({"text": "- a note"})");
    const auto out = summarize::via_apple("Plan", std::nullopt, kLines, std::nullopt, call());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->error, "The section is too long for Apple Intelligence.");
    EXPECT_EQ(box.requests(), 3);  // notes on three attempts, never a summary
    for (int i = 0; i < 3; ++i) EXPECT_EQ(box.request(i)["shape"], "text");
}

TEST(OnDeviceEngine, WorkerStatesAndFailures) {
    ossler_test::FakeSagebox box;
    // Each row sets both the worker's check and its reply, so no row depends on the one before it.
    const struct {
        const char * name;
        std::string check, reply;
        // With 0 ms the call has run out before it starts. The message still names the 180 second
        // limit.
        std::chrono::milliseconds left;
        std::string error;
    } cases[] = {
        {"unavailable", R"({"available": false, "reason": "modelNotReady"})", "", 60s,
         "The Apple Intelligence model is not ready. macOS downloads it in the background. Try again later."},
        {"no reason", R"({"available": false})", "", 60s, "Apple Intelligence did not answer."},
        {"guardrail", R"({"available": true})", R"({"error": "guardrail", "detail": "no"})", 60s,
         "Apple Intelligence did not summarize this text."},
        {"no time left", R"({"available": true})", R"({"text": "x"})", 0ms, "Apple Intelligence did not answer in 180 seconds."},
        {"brace without JSON", R"({"available": true})", R"({"text": "{ not json"})", 60s,
         "The model responded, but its output contains no JSON summary: { not json"},
        {"empty summary", R"({"available": true})", R"({"text": "{\"summary\": \"\"}"})", 60s, "The model returned an empty summary."},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        box.check(c.check);
        box.reply(c.reply);
        const auto out = summarize::via_apple("T", std::nullopt, kLines, std::nullopt, call(c.left));
        ASSERT_FALSE(out.ok());
        // Running out of time is "failed" like the rest; "cancelled" is kept for a cancel.
        EXPECT_EQ(out.fault->code, "failed");
        EXPECT_EQ(out.fault->error, c.error);
    }
    box.check(R"({"available": true})");
    // A reply with no brace at all is taken as the summary itself, trimmed and without actions.
    // The row above with a brace that does not parse is a failure instead.
    box.reply(R"({"text": "  Plain words, no braces.  "})");
    const auto plain = summarize::via_apple("T", std::nullopt, kLines, std::nullopt, call());
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.out->summary, "Plain words, no braces.");
    EXPECT_TRUE(plain.out->actions.empty());

    // Comes last, since no worker is left to ask after it.
    box.remove();
    const auto missing = summarize::via_apple("T", std::nullopt, kLines, std::nullopt, call());
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.fault->error, "The Apple Intelligence helper is not in this copy of the Ossler.");
}

TEST(OnDeviceEngine, NotesSplitInHalvesUntilOneLine) {
    ossler_test::FakeSagebox box;
    box.reply(R"({"error": "contextExceeded", "detail": ""})");
    // The helper is looked up after the box is made, because the box provides it; the result is
    // dereferenced unchecked.
    const auto worker = *refine::find_helper("sagebox");
    // Both lines are refused, so the list is halved. The first line alone is refused too and
    // cannot be split further, which ends the whole attempt.
    auto got = summarize::notes_of(worker, "T", kLines, call());
    ASSERT_TRUE(std::holds_alternative<summarize::SummaryFault>(got));
    EXPECT_EQ(std::get<summarize::SummaryFault>(got).error, "The section is too long for Apple Intelligence.");
    EXPECT_EQ(box.requests(), 2);  // both lines, then the first alone; the second half is never asked

    ossler_test::FakeSagebox halves;
    // Only the first request is refused; the plain reply serves those after it. Each half then
    // gives one note, and the notes keep the order of the halves.
    halves.reply_at(0, R"({"error": "contextExceeded", "detail": ""})");
    halves.reply(R"({"text": "- n"})");
    got = summarize::notes_of(*refine::find_helper("sagebox"), "T", kLines, call());
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(got));
    EXPECT_EQ(std::get<std::vector<std::string>>(got), (std::vector<std::string>{"- n", "- n"}));
}

TEST(OnDeviceEngine, LongLinesCutIntoPieces) {
    // Ten characters cut at four give 4, 4 and 2. The "é" takes two bytes in UTF-8, so a cut by
    // bytes would have ended the second piece at "éfg".
    const auto pieces = summarize::parts_of({"Ana", "abcdéfghij", std::string("1:00")}, 4);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].text, "abcd");
    EXPECT_EQ(pieces[1].text, "éfgh");
    EXPECT_EQ(pieces[2].text, "ij");
    // Each piece keeps the speaker and time of its line, so notes of a later piece can still name
    // and cite them.
    for (const auto & p : pieces) {
        EXPECT_EQ(p.speaker, "Ana");
        EXPECT_EQ(p.t, std::optional<std::string>("1:00"));
    }
}
