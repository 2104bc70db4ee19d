// What the endpoint engine sends for unusual settings: a base that carries
// a query or a fragment, and a key that holds line breaks.
#include <gtest/gtest.h>

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/tests/listening_server.h"
#include "fake_openai.h"
#include "fresh_call.h"
#include "i18n/i18n.h"
#include "summarize/endpoint.h"

using namespace std::chrono_literals;
using summarize::LlmConfig;

namespace {

using ossler_test::fresh_call;

// A server that answers like an OpenAI-compatible one at any path and keeps
// each request's target as it came ("METHOD PATH?QUERY") and its headers.
class TargetServer {
public:
    struct Seen {
        std::string target;
        httplib::Headers headers;
    };
    TargetServer() {
        auto handle = [this](const httplib::Request & rq, httplib::Response & res) {
            {
                std::lock_guard lock(m_);
                seen_.push_back({rq.method + " " + rq.target, rq.headers});
            }
            if (rq.path.ends_with("/models"))
                res.set_content(R"({"data":[{"id":"m"}]})", "application/json");
            else
                res.set_content(R"({"choices":[{"message":{"content":"{\"summary\":\"S\"}"}}]})", "application/json");
        };
        http_.server().Get(".*", handle);
        http_.server().Post(".*", handle);
        http_.listen();
    }
    ~TargetServer() { http_.stop(); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(http_.port()); }
    std::vector<Seen> seen() const {
        std::lock_guard lock(m_);
        return seen_;
    }

private:
    mutable std::mutex m_;
    std::vector<Seen> seen_;
    ossler_test::ListeningServer<> http_;
};

// Asks for a summary at the server's /v1 with `key`.
summarize::Outcome summary_with_key(const TargetServer & server, const std::string & key) {
    LlmConfig c;
    c.base = server.origin() + "/v1";
    c.key = key;
    return summarize::via_openai(c, "P", fresh_call());
}

}  // namespace

// The request paths go onto the base's path; a query of the base (some
// services take their key there) stays the query of every request, and a
// fragment, which is never sent, takes no path with it.
TEST(EndpointAddress, RequestPathsGoOnTheBasePathBeforeItsQuery) {
    const struct {
        const char * tail;  // after the server's origin
        const char * models;
        const char * chat;
    } cases[] = {
        {"/v1", "GET /v1/models", "POST /v1/chat/completions"},
        {"/v1?key=sk-q", "GET /v1/models?key=sk-q", "POST /v1/chat/completions?key=sk-q"},
        {"/v1#top", "GET /v1/models", "POST /v1/chat/completions"},
        {"/v1?api-version=2&key=k#top", "GET /v1/models?api-version=2&key=k",
         "POST /v1/chat/completions?api-version=2&key=k"},
    };
    for (const auto & k : cases) {
        SCOPED_TRACE(k.tail);
        TargetServer server;
        LlmConfig c;
        c.base = server.origin() + k.tail;
        const auto out = summarize::via_openai(c, "P", fresh_call());
        ASSERT_TRUE(out.ok()) << out.fault->error;
        const auto seen = server.seen();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].target, k.models);
        EXPECT_EQ(seen[1].target, k.chat);
    }
}

// A key with a line break (pasted with its end of line, or set so in the
// environment) would end the Authorization header early and put what
// follows it into the request as headers of its own: nothing is sent, and
// the fault says so without the key.
TEST(EndpointAddress, AKeyWithALineBreakSendsNothing) {
    for (const std::string key : {"sk-abc\r\nX-Injected: yes", "sk-abc\nX-Injected: yes", "sk-abc\rX-Injected: yes"}) {
        SCOPED_TRACE(key);
        TargetServer server;
        const auto out = summary_with_key(server, key);
        for (const auto & s : server.seen()) EXPECT_EQ(s.headers.count("X-Injected"), 0u) << s.target;
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.fault->code, "failed");
        EXPECT_TRUE(server.seen().empty());
        EXPECT_EQ(out.fault->for_log().find("sk-abc"), std::string::npos) << out.fault->for_log();
    }
}

// White space around the key (a keyring entry stored with its end of line)
// is not part of it.
TEST(EndpointAddress, AKeyIsSentWithoutTheWhiteSpaceAroundIt) {
    for (const std::string key : {"sk-abc", "sk-abc\n", "sk-abc\r\n", " sk-abc\t"}) {
        SCOPED_TRACE(key);
        TargetServer server;
        const auto out = summary_with_key(server, key);
        ASSERT_TRUE(out.ok()) << out.fault->error;
        const auto seen = server.seen();
        ASSERT_EQ(seen.size(), 2u);
        for (const auto & s : seen) {
            const auto a = s.headers.find("Authorization");
            ASSERT_NE(a, s.headers.end()) << s.target;
            EXPECT_EQ(a->second, "Bearer sk-abc") << s.target;
        }
    }
}

// A server that refuses the key and repeats it: the key it got (without the
// white space around the stored one) is taken out of the text shown.
TEST(EndpointAddress, ARefusalRepeatingTheSentKeyDoesNotShowIt) {
    i18n::set_active("en");
    for (const std::string key : {"sk-proj-abcdef123456", "sk-proj-abcdef123456\n", " sk-proj-abcdef123456 "}) {
        SCOPED_TRACE(key);
        ossler_test::FakeOpenAi server;
        const ossler_test::FakeOpenAi::Reply refusal{401, R"({"error":{"message":"Incorrect API key provided: sk-proj-abcdef123456"}})"};
        server.set(refusal, refusal);
        LlmConfig c;
        c.base = server.base();
        c.key = key;
        const auto out = summarize::via_openai(c, "P", fresh_call());
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.fault->error.find("abcdef123456"), std::string::npos) << out.fault->error;
        EXPECT_EQ(out.fault->for_log().find("abcdef123456"), std::string::npos);
    }
}

// A server that sends the summary elsewhere: the key and the text go only to
// the address the user set. Neither request follows a redirect, to another
// port of this computer or anywhere else; the summary ends with the status,
// or, when the model list is sent on, as with no server there.
TEST(EndpointAddress, ARedirectCarriesNeitherTheKeyNorTheText) {
    i18n::set_active("en");
    ossler_test::FakeOpenAi elsewhere;
    elsewhere.set({200, R"({"data":[{"id":"m"}]})"}, {200, ossler_test::FakeOpenAi::chat_body(R"({"summary":"S","actions":[]})")});
    const struct {
        int status;
        bool models_too;
    } cases[] = {{301, false}, {302, false}, {303, false}, {307, false}, {308, false}, {307, true}, {302, true}};
    for (const auto & k : cases) {
        SCOPED_TRACE(std::to_string(k.status) + (k.models_too ? " for both requests" : " for the chat request"));
        elsewhere.clear();
        ossler_test::ListeningServer<> first;
        const auto send_on = [&](const httplib::Request & rq, httplib::Response & res) {
            if (rq.path.ends_with("/models") && !k.models_too) {
                res.set_content(R"({"data":[{"id":"m"}]})", "application/json");
                return;
            }
            res.status = k.status;
            res.set_header("Location", elsewhere.base() + rq.path.substr(rq.path.find("/v1") + 3));
        };
        first.server().Get(".*", send_on);
        first.server().Post(".*", send_on);
        first.listen();
        LlmConfig c;
        c.base = "http://127.0.0.1:" + std::to_string(first.port()) + "/v1";
        c.key = "sk-proj-abcdef123456";
        c.model = "m";
        const auto out = summarize::via_openai(c, "the meeting's words", fresh_call());
        first.stop();
        ASSERT_FALSE(out.ok());
        const std::string said = k.models_too ? "No OpenAI-compatible service answered at " + *c.base
                                              : "(HTTP " + std::to_string(k.status) + ")";
        EXPECT_NE(out.fault->error.find(said), std::string::npos) << out.fault->error;
        for (const auto & s : elsewhere.seen()) {
            EXPECT_EQ(s.authorization, "") << s.method << " " << s.path;
            EXPECT_EQ(s.body.find("the meeting's words"), std::string::npos) << s.method << " " << s.path;
        }
    }
}
