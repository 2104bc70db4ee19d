// The on-device model client against stand-in sagebox programs.
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "intelligence/intelligence.h"
#include "refine/helper.h"
#include "worker_fixture.h"

using namespace std::chrono_literals;
using intelligence::Response;

// Each case is a shell script that plays the worker. Together they fix that output after the JSON
// line is skipped, that the last of several JSON lines wins, that a size of 0 or below is dropped
// without making the model unavailable, and that the exit status plays no part in a check.
TEST(OnDeviceCheck, ReadsTheLastJsonLine) {
    ossler_test::FakeWorkers w;
    const struct {
        const char * name;
        std::string body;
        bool available;
        std::optional<std::uint64_t> size;
        std::optional<std::string> reason;
    } cases[] = {
        {"sized", "echo '{\"available\": true, \"contextSize\": 8192}'; echo 'bye'", true, 8192, std::nullopt},
        {"unsized", "echo '{\"available\": true}'", true, std::nullopt, std::nullopt},
        {"zero", "echo '{\"available\": true, \"contextSize\": 0}'", true, std::nullopt, std::nullopt},
        {"negative", "echo '{\"available\": true, \"contextSize\": -5}'", true, std::nullopt, std::nullopt},
        {"no reason", "echo '{\"available\": false}'", false, std::nullopt, "noAnswer"},
        {"reason", "printf '{\"available\": false, \"reason\": \"modelNotReady\"}\\r\\n'", false, std::nullopt, "modelNotReady"},
        {"truthy", "echo '{\"available\": 1}'", false, std::nullopt, "noAnswer"},
        {"later line wins", "echo '{\"available\": true}'; echo '{\"available\": false, \"reason\": \"x\"}'", false,
         std::nullopt, "x"},
        {"exit status ignored", "echo '{\"available\": false, \"reason\": \"other\"}'; exit 3", false, std::nullopt, "other"},
        {"no json", "echo hello", false, std::nullopt, "noAnswer"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes its script over the previous one under the same name.
        const auto a = intelligence::check_with(w.make("w", c.body), harness::RUNS);
        EXPECT_EQ(a.available, c.available);
        EXPECT_EQ(a.context_size, c.size);
        EXPECT_EQ(a.reason, c.reason);
        // The script echoes its arguments into a file, so this shows that "--check" was the only
        // one passed.
        EXPECT_EQ(w.args("w"), "--check\n");
    }
    // No script was ever written at this path, so nothing can start; the answer is the same as for
    // a worker that prints no JSON.
    const auto missing = intelligence::check_with(w.path("absent"), harness::RUNS);
    EXPECT_FALSE(missing.available);
    EXPECT_EQ(missing.reason, std::optional<std::string>("noAnswer"));
}

// Whether this copy has the on-device model is the worker's to say. A worker
// that gives no answer (it cannot run, prints nothing that reads, ends with
// nothing) cannot tell, so nothing of that model is offered: a copy built
// without it (every Linux build) never shows it for a check that failed.
TEST(OnDeviceCheck, AWorkerThatGivesNoAnswerClaimsNoModelInThisCopy) {
    ossler_test::FakeWorkers w;
    // The expected value turns on the reason alone: "modelNotReady" means the model exists but
    // cannot be used yet, while "noAnswer" and "notBuilt" mean that none is claimed.
    const struct {
        const char * name;
        std::string body;
        bool in_this_copy;
    } cases[] = {
        {"nothing", "true", false},
        {"no json", "echo hello", false},
        {"ends badly", "exit 1", false},
        {"no reason", "echo '{\"available\": false}'", false},
        {"not built", "echo '{\"available\": false, \"reason\": \"notBuilt\"}'", false},
        {"not ready", "echo '{\"available\": false, \"reason\": \"modelNotReady\"}'", true},
        {"available", "echo '{\"available\": true}'", true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(intelligence::check_with(w.make("w", c.body), harness::RUNS).in_this_copy(), c.in_this_copy);
    }
    EXPECT_FALSE(intelligence::check_with(w.path("absent"), harness::RUNS).in_this_copy());
}

// The cache keeps any answer for 30 s, a missing worker included.
TEST(OnDeviceCheck, AvailabilityIsCached) {
    ossler_test::FakeWorkers w;
    // The folder is still empty, so the lookup finds no worker. The cache belongs to the whole
    // process, so this test counts on no other answer having been cached shortly before.
    refine::testing::set_helper_folder(w.dir());
    const auto a = intelligence::availability();
    EXPECT_FALSE(a.available);
    EXPECT_EQ(a.reason, std::optional<std::string>("helperMissing"));
    // A fresh check would now find this worker and report the model as available, so the unchanged
    // reason shows that the second call was answered from the cache.
    w.make("sagebox", "echo '{\"available\": true}'");
    EXPECT_EQ(intelligence::availability().reason, a.reason);
    // Undone at the end because the setting outlives this test and would steer later lookups in
    // the same process to its folder.
    refine::testing::set_helper_folder(std::nullopt);
}

TEST(OnDeviceRequest, OutcomesOfTheWorker) {
    ossler_test::FakeWorkers w;
    // The first case prints its JSON with %s, which leaves the \n inside the string as a JSON
    // escape; the answer is then trimmed to "Hi there". A detail that is not a string, such as 5,
    // is dropped while its error code is kept.
    const struct {
        const char * name;
        std::string body;
        Response::Kind kind;
        std::string text, code, detail;
    } cases[] = {
        {"answer", "printf '%s\\n' '{\"text\": \"  Hi there \\n\"}'; echo trailing", Response::Answer, "Hi there", "", ""},
        {"answer with exit 1", "echo '{\"text\": \"Hi\"}'; exit 1", Response::Failed, "", "noAnswer", ""},
        {"error", "echo '{\"error\": \"contextExceeded\", \"detail\": \"too long\"}'; exit 1", Response::Failed, "",
         "contextExceeded", "too long"},
        {"error with exit 0", "echo '{\"error\": \"busy\", \"detail\": 5}'", Response::Failed, "", "busy", ""},
        {"blank text", "echo '{\"text\": \"   \"}'", Response::Failed, "", "noAnswer", ""},
        {"neither", "echo '{\"other\": 1}'", Response::Failed, "", "noAnswer", ""},
        {"nothing", "true", Response::Failed, "", "noAnswer", ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = intelligence::respond(w.make("w", c.body), "Be brief.", "Sum\nup", 600, false, 10s,
                                             harness::Control::create(), harness::RUNS);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.detail, c.detail);
        EXPECT_EQ(w.args("w"), "--respond\n");
        // The keys come in alphabetical order because the JSON library keeps objects sorted. The
        // line break in the prompt arrives as the two characters \n, so the request stays on one
        // line.
        EXPECT_EQ(w.request("w"), R"({"instructions":"Be brief.","maxTokens":600,"prompt":"Sum\nup","shape":"text"})");
    }
    // The other shape, under a script name of its own. Empty instructions are still sent as a key
    // with an empty string.
    intelligence::respond(w.make("s", "echo '{\"text\": \"x\"}'"), "", "p", 1000, true, 10s, harness::Control::create(),
                          harness::RUNS);
    EXPECT_EQ(w.request("s"), R"({"instructions":"","maxTokens":1000,"prompt":"p","shape":"summary"})");
}

TEST(OnDeviceRequest, TimeLimitCancelAndNoStart) {
    ossler_test::FakeWorkers w;
    // Sleeps longer than both limits used below, so it cannot finish by itself first.
    const auto slow = w.make("slow", "sleep 20");
    auto r = intelligence::respond(slow, "", "p", 600, false, 300ms, harness::Control::create(), harness::RUNS);
    EXPECT_EQ(r.kind, Response::TimedOut);

    // Closed before the request is made, so the outcome is Cancelled although the limit of 10 s is
    // far from reached.
    auto closed = harness::Control::create();
    closed->close(false);
    r = intelligence::respond(slow, "", "p", 600, false, 10s, closed, harness::RUNS);
    EXPECT_EQ(r.kind, Response::Cancelled);

    r = intelligence::respond(w.path("absent"), "", "p", 600, false, 10s, harness::Control::create(), harness::RUNS);
    EXPECT_EQ(r.kind, Response::Failed);
    EXPECT_EQ(r.code, "noAnswer");
    // The code alone would look like a worker that printed nothing; the detail carries the
    // runner's error and tells the two apart.
    EXPECT_FALSE(r.detail.empty());
}

TEST(OnDeviceTexts, ReasonCodes) {
    // The active locale is shared by the whole process and another test may have changed it, while
    // the texts below are the English ones.
    i18n::set_active("en");
    const struct {
        const char * code;
        const char * text;
    } cases[] = {
        {"busy", "Apple Intelligence is busy. Try again in a moment."},
        {"appleIntelligenceNotEnabled", "Apple Intelligence is off. Turn it on in System Settings > Apple Intelligence & Siri."},
        {"helperMissing", "The Apple Intelligence helper is not in this copy of the Ossler."},
        {"contextExceeded", "The section is too long for Apple Intelligence."},
        {"other", "Apple Intelligence did not answer."},
        {"noAnswer", "Apple Intelligence did not answer."},
        {"something new", "Apple Intelligence did not answer."},
    };
    for (const auto & c : cases) EXPECT_EQ(intelligence::reason_text(c.code), c.text) << c.code;
    // The version depends on the machine, so the expected text is built with the same function.
    // This checks that the placeholder is filled, not which version is shown.
    EXPECT_EQ(intelligence::reason_text("needsMacOS26"),
              "Apple Intelligence needs macOS 26 or later. This Mac has macOS " + intelligence::product_version() + ".");
}

TEST(OnDeviceTexts, ProductVersionCleaning) {
    // The length 4 is given because a plain literal would end at its first NUL. The literals with
    // \x01 and \x80 are split before the "2", which would otherwise be read as another hex digit
    // of the escape.
    const struct {
        std::string raw;
        const char * shown;
    } cases[] = {
        {std::string("12\0\0", 4), "12"},
        {" 26.1 \n", "26.1"},
        {"", "?"},
        {"  ", "?"},
        {"1\x01" "2", "?"},
        {"1\xc2\x80" "2", "?"},  // U+0080, a C1 control character
    };
    for (const auto & c : cases) EXPECT_EQ(intelligence::clean_version(c.raw), c.shown);
}
