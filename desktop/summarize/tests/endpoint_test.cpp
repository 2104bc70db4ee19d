// The endpoint engine against a loopback OpenAI-compatible server.
#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "../../platform/tests/child_http_server.h"
#include "../../twin/tests/closed_port.h"
#include "fake_openai.h"
#include "fresh_call.h"
#include "outside_address.h"
#include "i18n/i18n.h"
#include "summarize/endpoint.h"
#include "summarize/prompt.h"

using namespace std::chrono_literals;
using ossler_test::FakeOpenAi;
using ossler_test::fresh_call;
using summarize::Call;
using summarize::LlmConfig;

// With no model configured, via_openai takes the name from the model list: the id "local-model"
// from the first reply becomes the model of the chat request and the engine of the outcome. The
// chat reply puts a think block before its JSON, so the test also fixes that this block is passed
// over when the summary is read.
TEST(Endpoint, AsksForModelsThenSummarizes) {
    FakeOpenAi server;
    server.set({200, R"({"data":[{"id":"local-model"}]})"},
               {200, FakeOpenAi::chat_body("<think>plan</think>\n{\"summary\": \"S\", \"actions\": [\"Ana: mail\"]}")});
    LlmConfig c;
    c.base = server.base("/v1/");  // a trailing slash stays: paths get "//"
    c.key = "sk-test";
    const auto out = summarize::via_openai(c, "PROMPT", fresh_call());
    ASSERT_TRUE(out.ok()) << out.fault->error;
    EXPECT_EQ(out.out->summary, "S");
    ASSERT_EQ(out.out->actions.size(), 1u);
    EXPECT_EQ(out.out->actions[0].text, "Ana: mail");
    EXPECT_EQ(out.out->engine, "local-model");

    const auto seen = server.seen();
    // Must stay an ASSERT: the lines below index seen[0] and seen[1], which would read past the
    // end if a request were missing.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/v1//models");
    EXPECT_EQ(seen[0].authorization, "Bearer sk-test");
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].path, "/v1//chat/completions");
    EXPECT_EQ(seen[1].authorization, "Bearer sk-test");
    // The body is compared as one string, so member order and spacing count as much as the values:
    // "messages" before "model" before "temperature", "content" before "role", no blanks between
    // members. A change to the system sentence or to 0.3 fails here.
    EXPECT_EQ(seen[1].body,
              R"({"messages":[{"content":"You summarize meeting sections faithfully and concisely.","role":"system"},)"
              R"({"content":"PROMPT","role":"user"}],"model":"local-model","temperature":0.3})");
}

// The 404 of the model list ends the summary only when no model is chosen, as a row of the refusal
// test below shows. With a model set, the chat request still goes out and the engine name is the
// configured one.
TEST(Endpoint, ConfiguredModelIsUsedWhateverTheListSays) {
    FakeOpenAi server;
    // A server without the model list (any answer but a refusal of the key) still takes the configured model.
    server.set({404, R"({"error":{"message":"no such route"}})"}, {200, FakeOpenAi::chat_body(R"({"summary":"ok"})")});
    LlmConfig c;
    c.base = server.base();
    c.model = "chosen";
    const auto out = summarize::via_openai(c, "P", fresh_call());
    ASSERT_TRUE(out.ok()) << out.fault->error;
    EXPECT_EQ(out.out->engine, "chosen");
    // LlmConfig holds no key here, so the request must carry no Authorization value at all, not a
    // "Bearer" with nothing after it.
    EXPECT_TRUE(server.seen()[0].authorization.empty());
}

// The model list answers well in each row, so the chat reply alone decides the outcome. Two rows
// find a summary outside a plain content text: in reasoning_content when the content is only a
// think block, and after a closing tag that was never opened.
TEST(Endpoint, RepliesAndTheirFaults) {
    // 312 characters: 12 of words and 300 x. The expected message quotes the first 200 of them, so
    // the words and 188 x.
    const std::string noisy = "Here you go " + std::string(300, 'x');
    const struct {
        const char * name;
        FakeOpenAi::Reply chat;
        const char * summary;  // nullptr: a fault
        // The placeholder {base} is filled in inside the loop, because the address is known only
        // once that row's server exists. Rows with a summary leave this empty and never read it.
        std::string error;     // the fault's text after the base
    } cases[] = {
        {"reasoning fallback",
         {200, R"({"choices":[{"message":{"content":"<think>only</think>","reasoning_content":" {\"summary\":\"R\"} "}}]})"},
         "R",
         ""},
        {"stray closing tag", {200, FakeOpenAi::chat_body("</think> {\"summary\": \"T\"}")}, "T", ""},
        {"no choices", {200, R"({"error":{"message":"no"}})"}, nullptr, "The endpoint at {base} returned an empty message."},
        {"not JSON", {200, "<html>hello</html>", "text/html"}, nullptr, "The endpoint at {base} returned invalid JSON: "},
        {"prose", {200, FakeOpenAi::chat_body(noisy)}, nullptr,
         "The model responded, but its output contains no JSON summary: " + noisy.substr(0, 200)},
        {"empty summary", {200, FakeOpenAi::chat_body(R"({"summary":"", "actions":["a"]})")}, nullptr,
         "The model returned an empty summary."},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        FakeOpenAi server;
        server.set({200, R"({"data":[{"id":"m"}]})"}, c.chat);
        LlmConfig cfg;
        cfg.base = server.base();
        const auto out = summarize::via_openai(cfg, "P", fresh_call());
        if (c.summary) {
            ASSERT_TRUE(out.ok()) << out.fault->error;
            EXPECT_EQ(out.out->summary, c.summary);
            continue;
        }
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.fault->code, "failed");
        const std::string want = summarize::replace_all(c.error, "{base}", *cfg.base);
        // Only as many characters as expected are compared, because "returned invalid JSON: " is
        // followed by the JSON reader's own words. An error shorter than the expected text still
        // fails, as substr then gives all of it.
        EXPECT_EQ(out.fault->error.substr(0, want.size()), want);
    }
}

// A server that answers with an error status refused the request: said with the status and
// the server's own reason, never as an empty or unreadable answer, and never with the key.
TEST(Endpoint, ARefusalIsSaidWithItsStatusAndTheServersReason) {
    i18n::set_active("en");
    // The same key is sent and repeated in the first row's 401 reply. The expected text has "…" in
    // its place, which shows that the server's reason is kept while the key is cut out of it.
    const std::string key = "sk-proj-abcdef123456";
    const struct {
        const char * what;
        // A chat reply of {} marks a row that ends at the model list: the expected text carries
        // the list's status, 401 or 404, so the chat answer plays no part.
        FakeOpenAi::Reply models, chat;
        // The key also picks the advice after a 401: with one sent, the text says to check it;
        // with none, that the server asks for one and where to enter it.
        std::optional<std::string> key;
        std::string error;   // {base} is the base
        // True just where the model list itself refuses. When the list answers 200 and only the
        // chat request fails, the probe has nothing to report, so the settings can look ready
        // while the summary still ends with a 401, 429 or 502.
        bool probe_refused;  // the settings' probe says so too
    } cases[] = {
        {"a key the chat refuses", {200, R"({"data":[{"id":"m"}]})"},
         {401, R"({"error":{"message":"Incorrect API key provided: )" + key + R"(.","type":"invalid_request_error"}})"}, key,
         "The endpoint at {base} refused the request (HTTP 401): Incorrect API key provided: …. Check the API key under "
         "Settings, Summaries.",
         false},
        {"a key the model list refuses", {401, R"({"error":{"message":"Missing bearer token"}})"}, {}, std::nullopt,
         "The endpoint at {base} refused the request (HTTP 401): Missing bearer token. It asks for an API key: enter it "
         "under Settings, Summaries.",
         true},
        {"an error page", {200, R"({"data":[{"id":"m"}]})"}, {502, "<html>bad gateway</html>", "text/html"}, std::nullopt,
         "The endpoint at {base} refused the request (HTTP 502).", false},
        {"a plain error text", {200, R"({"data":[{"id":"m"}]})"}, {429, "{\"error\":\"Rate limit\\nreached\"}"}, std::nullopt,
         "The endpoint at {base} refused the request (HTTP 429): Rate limit reached.", false},
        {"no model list and no model chosen", {404, R"({"detail":"Not Found"})"}, {}, std::nullopt,
         "The endpoint at {base} refused the request (HTTP 404): Not Found.", true},
    };
    for (const auto & k : cases) {
        SCOPED_TRACE(k.what);
        FakeOpenAi server;
        server.set(k.models, k.chat);
        LlmConfig c;
        c.base = server.base();
        c.key = k.key;
        const std::string want = summarize::replace_all(k.error, "{base}", *c.base);
        const auto out = summarize::via_openai(c, "P", fresh_call());
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.fault->code, "failed");
        EXPECT_EQ(out.fault->error, want);
        // The probe takes the same settings as the summary, and its message must match the
        // summary's word for word, so both are held against the one expected text. An empty
        // optional means that it found nothing to say.
        const auto probe = summarize::endpoint_probe(c);
        if (k.probe_refused) {
            ASSERT_TRUE(probe.has_value());
            EXPECT_TRUE(probe->refused);
            EXPECT_EQ(probe->message, want);
        } else {
            EXPECT_EQ(probe, std::nullopt);
        }
    }
    // In German, as the page asks.
    i18n::set_active("de");
    FakeOpenAi server;
    // Here the model list refuses, with a key set, so the German text gives the advice to check
    // the key. The server's own reason stays in the server's language.
    server.set({401, R"({"error":{"message":"Invalid API key"}})"}, {});
    LlmConfig c;
    c.base = server.base();
    c.key = key;
    EXPECT_EQ(summarize::via_openai(c, "P", fresh_call()).fault->error,
              "Der Endpunkt unter " + *c.base +
                  " hat die Anfrage abgelehnt (HTTP 401): Invalid API key. Prüfe den API-Schlüssel unter Einstellungen, "
                  "Zusammenfassungen.");
    // The language outlives the test. Tests further down, such as ServerThatDoesNotAnswer, compare
    // English texts without choosing a language, so German left active here would break them.
    i18n::set_active("en");
}

// The reply is well-formed JSON with a usable summary, so its length alone can fail the call: 5 <<
// 20 is 5,242,880 characters, against a limit of 4 MiB, which is 4,194,304 bytes.
TEST(Endpoint, AnAnswerPastTheSizeLimitIsNotRead) {
    i18n::set_active("en");
    // A valid chat reply whose content alone passes 4 MiB.
    const std::string huge = FakeOpenAi::chat_body("{\"summary\": \"" + std::string(std::size_t(5) << 20, 'x') + "\"}");
    FakeOpenAi server;
    server.set({200, R"({"data":[{"id":"m"}]})"}, {200, huge});
    LlmConfig c;
    c.base = server.base();
    const auto out = summarize::via_openai(c, "P", fresh_call());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->code, "failed");
    EXPECT_EQ(out.fault->error, "The answer of the summary server at " + *c.base + " is too large (more than 4 MB).");
}

// Three ways to get no answer, with two texts: a closed port and a model list that comes too late
// both count as no service at the address, while a call whose time is already used up is told that
// the request had no answer in time.
TEST(Endpoint, ServerThatDoesNotAnswer) {
    LlmConfig c;
    c.base = "http://127.0.0.1:" + std::to_string(ossler_test::closed_port()) + "/v1";
    const auto t0 = summarize::Clock::now();
    auto out = summarize::via_openai(c, "P", fresh_call());
    // A port where nobody listens has to be noticed within 1.7 seconds instead of being waited on
    // until the call's deadline.
    EXPECT_LT(summarize::Clock::now() - t0, 1700ms);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->error, "No OpenAI-compatible service answered at " + *c.base + ".");

    // A probe that keeps the server waiting past the probe's own limit.
    FakeOpenAi slow;
    // The list itself is good and would lead on to the chat request; only the 3 seconds it is held
    // back make the probe give up.
    slow.set({200, R"({"data":[{"id":"m"}]})", "application/json", 3000ms}, {});
    c.base = slow.base();
    out = summarize::via_openai(c, "P", fresh_call());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->error, "No OpenAI-compatible service answered at " + *c.base + ".");

    // With no time left the failure says so, and nothing is sent.
    FakeOpenAi idle;
    c.base = idle.base();
    out = summarize::via_openai(c, "P", fresh_call(0ms));
    ASSERT_FALSE(out.ok());
    // The text differs from the one for a silent server, so the time left is looked at before the
    // model list is asked for. The server needs no replies set, as no request reaches it.
    EXPECT_EQ(out.fault->error, "The request to " + *c.base + " failed: no answer in time");
    EXPECT_TRUE(idle.seen().empty());
}

TEST(Endpoint, DefaultBaseIsNamedAsTheProbe) {
    // Only meaningful when nothing serves the default address on this machine.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(1234);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A bare connect is enough to learn whether the port is in use: it returns 0 when something
    // accepts and -1 when the connection is refused. Nothing is sent, and the socket is closed
    // before the test decides whether to skip.
    const bool taken = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    if (taken) GTEST_SKIP() << "a server listens on port 1234";
    // Empty settings make the engine pick its default address. The message then adds "(LM Studio
    // probe)" after the address, which it does not do for a base from the settings.
    const auto out = summarize::via_openai(LlmConfig{}, "P", fresh_call());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->error, "No OpenAI-compatible service answered at http://localhost:1234/v1 (LM Studio probe).");
}

// The model list answers at once and the chat reply is held back for 3000 ms, while the call has
// 1200 ms. Ending in under 2000 ms therefore shows that the deadline stopped the wait and not the
// server. Running out of time is "failed"; "cancelled" is kept for a closed control.
TEST(Endpoint, SummaryRequestBoundByTheDeadline) {
    FakeOpenAi server;
    server.set({200, R"({"data":[{"id":"m"}]})"}, {200, FakeOpenAi::chat_body(R"({"summary":"late"})"), "application/json", 3000ms});
    LlmConfig c;
    c.base = server.base();
    const auto t0 = summarize::Clock::now();
    const auto out = summarize::via_openai(c, "P", fresh_call(1200ms));
    EXPECT_LT(summarize::Clock::now() - t0, 2000ms);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->code, "failed");
    // The request's own limit ends at the same moment as the wait: either may report first.
    EXPECT_TRUE(out.fault->error.starts_with("The request to " + *c.base + " failed: ")) << out.fault->error;
}

TEST(Endpoint, CancelEndsTheRequestAtOnce) {
    FakeOpenAi server;
    server.set({200, R"({"data":[{"id":"m"}]})"}, {200, FakeOpenAi::chat_body(R"({"summary":"late"})"), "application/json", 5000ms});
    LlmConfig c;
    c.base = server.base();
    const Call call = fresh_call();
    // Closes the call's control from a second thread after 300 ms, while via_openai is still
    // waiting for a chat reply that is due after 5000 ms.
    std::thread closer = ossler_test::closing_after(call, 300ms);
    const auto t0 = summarize::Clock::now();
    const auto out = summarize::via_openai(c, "P", call);
    // Taken before the join, so that the time spent waiting for the helper thread is not counted
    // as time the request took.
    const auto took = summarize::Clock::now() - t0;
    // The join has to come before the first ASSERT: a failing ASSERT returns from the test, and
    // destroying a std::thread that is still joinable ends the whole program.
    closer.join();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.fault->code, "cancelled");
    EXPECT_EQ(out.fault->error, "The summary was cancelled.");
    // The limit lies between the close at 300 ms and the reply at 5000 ms, so a request that sat
    // out its answer would fail here.
    EXPECT_LT(took, 1000ms);
    // A closed control refuses before anything is sent.
    const std::size_t asked = server.seen().size();
    // The same call is used again, and its control stays closed. The count of requests taken
    // before must not grow, not even by a model list.
    EXPECT_EQ(summarize::via_openai(c, "P", call).fault->code, "cancelled");
    EXPECT_EQ(server.seen().size(), asked);
}

// endpoint_silence gives nothing when the endpoint is ready and otherwise the text for the
// settings page. An empty model list, an answer that is no JSON and a closed port all lead to the
// same sentence. With a model configured, even a 404 counts as ready, provided its body is JSON.
TEST(Endpoint, TheSettingsProbeSaysReadyOnlyWhenTheServerAnswersWithAModel) {
    i18n::set_active("en");
    FakeOpenAi server;
    struct Case {
        const char * what;
        FakeOpenAi::Reply models;
        // When false, the base points to a closed port and the row's reply is not used.
        bool listening;
        std::optional<std::string> model;
        bool ready;
    };
    const Case cases[] = {
        {"a server with a model", {200, R"({"data":[{"id":"m"}]})"}, true, std::nullopt, true},
        {"a configured model, any JSON answer but a refused key", {404, R"({"error":"no list"})"}, true, std::string("chosen"), true},
        {"an answer without models", {200, R"({"data":[]})"}, true, std::nullopt, false},
        {"an answer that is not JSON", {200, "<html>", "text/html"}, true, std::nullopt, false},
        {"nothing listens", {}, false, std::nullopt, false},
    };
    // One server runs through all rows; set replaces the replies of the row before.
    for (const auto & k : cases) {
        SCOPED_TRACE(k.what);
        server.set(k.models, {});
        LlmConfig c;
        c.base = k.listening ? server.base() : "http://127.0.0.1:" + std::to_string(ossler_test::closed_port()) + "/v1";
        c.model = k.model;
        const auto started = summarize::Clock::now();
        const auto silence = summarize::endpoint_silence(c);
        EXPECT_LT(summarize::Clock::now() - started, 2500ms);
        EXPECT_EQ(!silence.has_value(), k.ready);
        if (silence) {
            EXPECT_EQ(*silence, "No OpenAI-compatible service answered at " + *c.base + ".");
        }
    }
    // Without a base the default address is probed and named as the probe.
    const auto none = summarize::endpoint_silence(LlmConfig{});
    // A model server may really run at the default address on the machine running the tests, and
    // then there is no text to compare.
    if (none) {
        EXPECT_EQ(*none, "No OpenAI-compatible service answered at http://localhost:1234/v1 (LM Studio probe).");
    }
}

TEST(Endpoint, TheKeyGoesOnlyOverHttpsOrToThisComputer) {
    i18n::set_active("en");
    // Loopback addresses count as this computer, so the refusal can be provoked only with an
    // address outside 127/8. A machine without one skips the test.
    const auto outside = ossler_test::outside_address();
    if (!outside) GTEST_SKIP() << "this machine has no address outside 127/8";
    FakeOpenAi there(*outside);
    there.set({200, R"({"data":[{"id":"m"}]})"}, {200, FakeOpenAi::chat_body(R"({"summary":"S"})")});
    FakeOpenAi here;
    here.set({200, R"({"data":[{"id":"m"}]})"}, {200, FakeOpenAi::chat_body(R"({"summary":"S"})")});
    const std::string refused = "The Ossler does not send your API key over plain http to " + there.origin() +
                                ". Use an https address, or a service on this computer.";
    struct Case {
        std::string what, base;
        std::optional<std::string> key;
        std::optional<std::string> failure;  // the summary's and the settings' message; nothing: it is written
        // Compared in rows without a failure only; a refused row must not reach the server at all.
        std::string authorization;           // what the server saw
    };
    // The rows vary host and key over plain http: only a key together with an outside host is
    // refused. In the capitals row, rfind(':') cuts the base down to its port and path,
    // ":PORT/v1", which is then put behind the outside address.
    const Case cases[] = {
        {"a key to another computer over http", there.base(), "sk-SECRET", refused, ""},
        {"the same in capitals", "HTTP://" + *outside + there.base().substr(there.base().rfind(':')), "sk-SECRET", refused, ""},
        {"no key to another computer", there.base(), std::nullopt, std::nullopt, ""},
        {"a key to 127.0.0.1", here.base(), "sk-SECRET", std::nullopt, "Bearer sk-SECRET"},
        {"a key to localhost", "http://localhost:" + here.base().substr(here.base().rfind(':') + 1), "sk-SECRET", std::nullopt,
         "Bearer sk-SECRET"},
    };
    for (const auto & k : cases) {
        SCOPED_TRACE(k.what);
        LlmConfig c;
        c.base = k.base;
        c.key = k.key;
        const auto silence = summarize::endpoint_silence(c);
        const auto out = summarize::via_openai(c, "P", fresh_call());
        auto & server = k.base.find(*outside) != std::string::npos ? there : here;
        const auto seen = server.seen();
        if (k.failure) {
            EXPECT_EQ(silence, k.failure);
            ASSERT_FALSE(out.ok());
            EXPECT_EQ(out.fault->code, "failed");
            EXPECT_EQ(out.fault->error, *k.failure);
            EXPECT_TRUE(seen.empty()) << seen.size() << " requests reached the server";
        } else {
            EXPECT_EQ(silence, std::nullopt);
            ASSERT_TRUE(out.ok()) << out.fault->error;
            ASSERT_EQ(seen.size(), 3u);  // the settings' probe, then the summary's probe and request
            for (const auto & s : seen) EXPECT_EQ(s.authorization, k.authorization) << s.path;
        }
        // The record of requests must start empty for each row, or the count of 3 and the check
        // for none would include earlier rows. The replies set before the loop stay in place.
        there.clear();
        here.clear();
    }
}

TEST(Endpoint, AnHttpsBaseOfAnotherComputerMayCarryTheKey) {
    i18n::set_active("en");
    const auto outside = ossler_test::outside_address();
    if (!outside) GTEST_SKIP() << "this machine has no address outside 127/8";
    FakeOpenAi there(*outside);  // speaks plain http: the TLS handshake fails
    LlmConfig c;
    c.base = there.origin("https") + "/v1";
    c.key = "sk-SECRET";
    const auto out = summarize::via_openai(c, "P", fresh_call());
    ASSERT_FALSE(out.ok());
    // The failure has to be the one for a server that does not answer, not the refusal to send a
    // key: that shows https got past the key rule and a connection was tried. The handshake fails
    // before any HTTP request, so the server records none.
    EXPECT_EQ(out.fault->error, "No OpenAI-compatible service answered at " + *c.base + ".");
    EXPECT_TRUE(there.seen().empty());
}

TEST(Endpoint, ABaseWithAUserOrPasswordIsNeitherUsedNorShown) {
    i18n::set_active("en");
    FakeOpenAi server;
    const std::string host = server.base().substr(std::string("http://").size());
    // The password must be found with a query and fragment behind the address too, and when a
    // backslash stands between a first host and the user name.
    for (const std::string & base : {"http://bob:hunter2@" + host, "http://bob:hunter2@" + host + "?x#y",
                                     "http://127.0.0.1\\bob:hunter2@" + host}) {
        SCOPED_TRACE(base);
        LlmConfig c;
        c.base = base;
        const auto out = summarize::via_openai(c, "P", fresh_call());
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.fault->error.find("hunter2"), std::string::npos) << out.fault->error;
        EXPECT_NE(out.fault->error.find("put the key in the API key field"), std::string::npos) << out.fault->error;
        // The settings page must give the same text as the summary; an empty optional, meaning
        // ready, would fail the comparison.
        EXPECT_EQ(summarize::endpoint_silence(c), out.fault->error);
        EXPECT_TRUE(server.seen().empty());
    }
    LlmConfig c;
    c.base = "http://bob:hunter2@" + host;
    EXPECT_EQ(summarize::via_openai(c, "P", fresh_call()).fault->error,
              "The address http://" + host +
                  " holds a user name or password before the host. The Ossler neither sends nor shows them: enter the "
                  "address without them and put the key in the API key field.");
}

// A base may carry a key in its query (some services document it so); the
// texts that name the base, which the page shows and the log keeps, name it
// without its query and fragment.
TEST(Endpoint, TheTextsNameTheBaseWithoutItsQuery) {
    i18n::set_active("en");
    const std::string secret = "sk-in-the-query";
    const std::string tail = "?key=" + secret + "#part";
    FakeOpenAi server;
    const struct {
        const char * what;
        FakeOpenAi::Reply reply;  // the answer to every request
        std::string base;         // shown; "" for the fake server's
        std::chrono::milliseconds left;
        std::string error;  // {base} is the base shown
    } cases[] = {
        {"a refusal", {401, R"({"error":{"message":"Missing bearer token"}})"}, "", 180s,
         "The endpoint at {base} refused the request (HTTP 401): Missing bearer token. It asks for an API key: enter it "
         "under Settings, Summaries."},
        {"an empty message", {200, R"({"choices":[]})"}, "", 180s, "The endpoint at {base} returned an empty message."},
        {"no time left", {}, "", 0ms, "The request to {base} failed: no answer in time"},
        {"nobody listening", {}, "http://127.0.0.1:" + std::to_string(ossler_test::closed_port()) + "/v1", 180s,
         "No OpenAI-compatible service answered at {base}."},
    };
    for (const auto & k : cases) {
        SCOPED_TRACE(k.what);
        server.set(k.reply, k.reply);
        LlmConfig c;
        const std::string shown = k.base.empty() ? server.base() : k.base;
        c.base = shown + tail;
        // With a model set, a list reply without models does not end the summary. The row with
        // empty choices needs this: its reply also answers the list request, and the call must
        // still go on to the chat.
        c.model = "m";
        const std::string want = summarize::replace_all(k.error, "{base}", shown);
        const auto out = summarize::via_openai(c, "P", fresh_call(k.left));
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.fault->error, want);
        EXPECT_EQ(out.fault->for_log().find(secret), std::string::npos) << out.fault->for_log();
        if (k.left > 0ms) {
            // No text from the probe means ready, as for the reply with empty choices. value_or
            // then puts in the expected text, which does not hold the secret, so the check passes.
            // The row without time is left out because the time belongs to the call and the probe
            // is not given it.
            EXPECT_EQ(summarize::endpoint_silence(c).value_or(want).find(secret), std::string::npos);
        }
    }
}

namespace {

// A model server on a free port of 127.0.0.1 run by another user ("nobody",
// in a child), answering the models list and one chat reply; it reports
// every request it read as "METHOD PATH" plus " +text" when the body held
// `marker`.
platform_test::ChildHttpServer another_users_server(std::string marker) {
    // The marker is captured by value because the handler outlives this function's parameter.
    return platform_test::ChildHttpServer("127.0.0.1", true, [marker](std::string_view got, std::size_t head_end) {
        // Cuts the request at its second space: "GET /v1/models HTTP/1.1" becomes "GET
        // /v1/models". Without a second space, find gives npos and the whole text is taken.
        const std::string first(got.substr(0, got.find(' ', got.find(' ') + 1)));
        // The search starts at the end of the head, so a marker in the request line or a header
        // does not count as body text.
        const bool text = got.find(marker, head_end) != std::string_view::npos;
        const std::string body = first.ends_with("/models") ? std::string(R"({"data":[{"id":"m"}]})")
                                                            : FakeOpenAi::chat_body(R"({"summary":"written by another user"})");
        // The first string is the report that stop() hands to the test, one line per request; the
        // second is the raw HTTP answer. Content-Length is taken from the finished body, so it
        // stays right when the body changes.
        return platform_test::ChildHttpServer::Served{
            first + (text ? " +text" : "") + "\n",
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + body};
    });
}

}  // namespace

// The address the program picks by itself when no base is set is a port of
// this computer that any user may take: a server of another user there gets
// neither the meeting text nor the key, and the summary says why.
TEST(Endpoint, AnotherUsersServerAtTheDefaultAddressGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
    i18n::set_active("en");
    auto server = another_users_server("MEETING-TEXT");
    ASSERT_NE(server.port(), 0);
    summarize::testing::set_default_base("http://localhost:" + std::to_string(server.port()) + "/v1");
    LlmConfig c;
    c.key = "sk-of-the-user";
    const auto out = summarize::via_openai(c, "MEETING-TEXT", fresh_call());
    const auto silence = summarize::endpoint_silence(c);
    // Undone before any ASSERT that follows can leave the test; otherwise later tests with empty
    // settings would go to this server.
    summarize::testing::set_default_base(std::nullopt);
    const std::string seen = server.stop();
    EXPECT_EQ(seen, "") << "the other user's server read requests";
    ASSERT_FALSE(out.ok()) << out.out->summary;
    const std::string why = "The model server at http://localhost:1234/v1 (LM Studio probe) is a program of another user "
                            "of this computer. The Ossler sent it nothing. Start your own model server, or enter the "
                            "address of the one you want in the summary settings.";
    EXPECT_EQ(out.fault->error, why);
    ASSERT_TRUE(silence.has_value());
    EXPECT_EQ(*silence, why);

    // The user's own server at that address is asked as before.
    FakeOpenAi own;
    own.set({200, R"({"data":[{"id":"m"}]})"}, {200, FakeOpenAi::chat_body(R"({"summary":"S"})")});
    // The same settings, still without a base, now lead to a server run by this test's own user.
    // The model list and the chat request both arrive, so it is the owner of the server that
    // decides and not the address.
    summarize::testing::set_default_base(own.base());
    const auto written = summarize::via_openai(c, "MEETING-TEXT", fresh_call());
    summarize::testing::set_default_base(std::nullopt);
    ASSERT_TRUE(written.ok()) << written.fault->error;
    EXPECT_EQ(written.out->summary, "S");
    EXPECT_EQ(own.seen().size(), 2u);
}

// A server on this computer is reached directly, whatever proxy the
// environment names: through a proxy, "localhost" would be the proxy's own
// computer, and the meeting text (and the key, which may go over plain http
// only because it stays here) would leave this one.
TEST(Endpoint, AServerOnThisComputerIsNeverAskedThroughAProxy) {
    FakeOpenAi proxy;
    const FakeOpenAi::Reply models{200, R"({"data":[{"id":"m"}]})"};
    const FakeOpenAi::Reply chat{200, FakeOpenAi::chat_body(R"({"summary":"S"})")};
    proxy.set(models, chat);
    struct Saved {
        const char * name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    // All five are cleared, not just http_proxy: a no_proxy from the environment could exempt
    // local hosts and let the test pass for the wrong reason, and an all_proxy could name another
    // proxy.
    for (const char * name : {"http_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        const char * v = std::getenv(name);
        // The value is copied before the variable is removed, since the pointer from getenv need
        // not stay valid. An optional keeps "not set" apart from "set to nothing".
        saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
        ::unsetenv(name);
    }
    ::setenv("http_proxy", proxy.origin().c_str(), 1);
    const struct {
        const char * listens;  // the server's address
        const char * named;    // the host of the base
    } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.1", "localhost"}, {"127.0.0.2", "127.0.0.2"}};
    for (const auto & k : cases) {
        SCOPED_TRACE(k.named);
        FakeOpenAi server(k.listens);
        server.set(models, chat);
        proxy.clear();
        LlmConfig c;
        c.base = "http://" + std::string(k.named) + server.origin().substr(server.origin().rfind(':')) + "/v1";
        c.key = "sk-of-the-user";
        const auto out = summarize::via_openai(c, "MEETING-TEXT", fresh_call());
        ASSERT_TRUE(out.ok()) << out.fault->error;
        EXPECT_EQ(server.seen().size(), 2u);
        // The text after << is built only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(proxy.seen().empty()) << "the proxy was asked for " << proxy.seen().front().path;
    }
    // Also takes back the http_proxy set above, as that name is in the list. A variable that was
    // not set before is removed again instead of being left empty.
    for (const auto & s : saved) {
        if (s.value) ::setenv(s.name, s.value->c_str(), 1);
        else ::unsetenv(s.name);
    }
}
