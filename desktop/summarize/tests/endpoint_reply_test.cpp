// Replies of an endpoint that are not what a chat server writes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_openai.h"
#include "fresh_call.h"
#include "i18n/i18n.h"
#include "summarize/endpoint.h"

using namespace std::chrono_literals;
using ossler_test::FakeOpenAi;
using summarize::LlmConfig;

namespace {

// One summary call to a server that lists one model and answers the chat
// request with `body`; `check` gets the call's settings and its outcome.
template <class Check>
void call_answered_with(const std::string & body, const std::optional<std::string> & key, Check check) {
    FakeOpenAi server;
    server.set({200, R"({"data":[{"id":"m"}]})"}, {200, body});
    LlmConfig c;
    c.base = server.base();
    c.key = key;
    check(c, summarize::via_openai(c, "P", ossler_test::fresh_call()));
}

}  // namespace

// A reply cut off in the middle of its text, or one that is no JSON at all,
// is said in one short line: the JSON reader's complaint would otherwise
// carry the whole unfinished text (up to the reply limit) into the page and
// the log. The log line leaves out what the reader quotes of the reply.
TEST(EndpointReply, AnUnreadableReplyIsSaidInAShortLine) {
    i18n::set_active("en");
    const std::string tail(1 << 20, 'a');
    const struct {
        const char * what;
        std::string body;
    } cases[] = {
        {"cut off in its content", R"({"choices":[{"message":{"content":")" + tail},
        {"cut off in a member name", R"({"choices":[{")" + tail},
        {"a long word that is no JSON", "t" + tail},
    };
    for (const auto & k : cases) {
        SCOPED_TRACE(k.what);
        call_answered_with(k.body, std::nullopt, [](const LlmConfig & c, const auto & out) {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.fault->code, "failed");
            const std::string start = "The endpoint at " + *c.base + " returned invalid JSON: ";
            EXPECT_EQ(out.fault->error.substr(0, start.size()), start);
            EXPECT_LT(out.fault->error.size(), 1000u) << out.fault->error.substr(0, 300);
            // What the model wrote stays out of the log, as for a reply without a summary.
            EXPECT_EQ(out.fault->for_log().find("aaaaaaaaaa"), std::string::npos) << out.fault->for_log();
        });
    }
}

// A reply the reader cannot take that repeats the key it was sent: the text
// shown quotes what the reader read, and the key is taken out of it.
TEST(EndpointReply, AnUnreadableReplyRepeatingTheKeyDoesNotShowIt) {
    i18n::set_active("en");
    struct Case {
        std::string what;
        std::string body;
    };
    std::vector<Case> cases = {
        {"cut off inside a string", R"({"error":"unknown key sk-proj-abcdef123456 for this model)"},
        {"no JSON at all", "sk-proj-abcdef123456"},
        {"a bare word after the key", R"({"auth":"sk-proj-abcdef123456", oops})"},
    };
    // The quote of the reply is cut to a short line: wherever the cut falls,
    // no part of the key stays in it.
    for (const std::size_t pad : {30, 34, 38, 42})
        cases.push_back({"the key where the quote is cut, after " + std::to_string(pad) + " characters",
                         R"({"error":")" + std::string(pad, 'x') + "sk-proj-abcdef123456"});
    for (const auto & k : cases) {
        SCOPED_TRACE(k.what);
        call_answered_with(k.body, " sk-proj-abcdef123456\n", [](const LlmConfig &, const auto & out) {
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.fault->error.find("sk-proj-"), std::string::npos) << out.fault->error;
            EXPECT_EQ(out.fault->for_log().find("sk-proj-"), std::string::npos) << out.fault->for_log();
        });
    }
}
