// sagebox's command line and answers, with a stand-in model and with the
// built program.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol.h"

namespace {

// A model whose replies are set by the test. It keeps the last request it was given, so an empty
// `asked` proves that a run ended before reaching respond().
class StandIn : public sagebox::Model {
public:
    sagebox::Availability avail{true, 4096, ""};
    sagebox::Answer answer{std::string("hello"), "", ""};
    std::optional<sagebox::Request> asked;

    sagebox::Availability availability() override { return avail; }
    sagebox::Answer respond(const sagebox::Request & r) override {
        asked = r;
        return answer;
    }
};

}  // namespace

// Runs each command line against an available model and compares the exit code and both streams.
// The "--Check" row shows that arguments are case-sensitive, and the "--check", "--respond" row
// that only the first one counts. Expected objects list their keys alphabetically, because
// nlohmann::json sorts them by default: "detail" comes before "error" although run() names them
// the other way round.
TEST(Sagebox, ArgumentsAndAnswers) {
    const struct {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        {{}, "", 2, "", "usage: sagebox --check | --respond < request.json\n"},
        {{"--Check"}, "", 2, "", "usage: sagebox --check | --respond < request.json\n"},
        {{"--check", "--respond"}, "", 0, "{\"available\":true,\"contextSize\":4096}\n", ""},
        {{"--respond"}, "", 1, "{\"detail\":\"the request is not JSON with a prompt\",\"error\":\"other\"}\n", ""},
        {{"--respond"}, "[1]", 1, "{\"detail\":\"the request is not JSON with a prompt\",\"error\":\"other\"}\n", ""},
        {{"--respond"}, "{\"prompt\": 3}", 1, "{\"detail\":\"the request is not JSON with a prompt\",\"error\":\"other\"}\n", ""},
        {{"--respond"}, "{\"prompt\": \"hi\"}", 0, "{\"text\":\"hello\"}\n", ""},
    };
    for (const auto & c : cases) {
        // A new model for each row, so no request recorded by one row is seen by the next.
        StandIn model;
        const auto r = sagebox::run(c.args, c.input, model);
        EXPECT_EQ(r.code, c.code) << c.input;
        EXPECT_EQ(r.out, c.out) << c.input;
        EXPECT_EQ(r.err, c.err) << c.input;
    }
}

// Follows one model through two states: first unavailable, where its reason becomes the error
// code, then available but refusing, where its own error and detail are passed through.
TEST(Sagebox, ModelStatesAndFailures) {
    StandIn model;
    model.avail = {false, 0, "modelNotReady"};
    EXPECT_EQ(sagebox::run({"--check"}, "", model).out, "{\"available\":false,\"reason\":\"modelNotReady\"}\n");
    auto r = sagebox::run({"--respond"}, "{\"prompt\":\"p\"}", model);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "{\"detail\":\"\",\"error\":\"modelNotReady\"}\n");
    // Still empty after a well-formed request: the unavailable model stopped the run before
    // respond().
    EXPECT_FALSE(model.asked);
    // The request is checked before the model is looked at.
    EXPECT_EQ(sagebox::run({"--respond"}, "nope", model).out,
              "{\"detail\":\"the request is not JSON with a prompt\",\"error\":\"other\"}\n");

    model.avail = {true, 8192, ""};
    model.answer = {std::nullopt, "guardrail", "refused"};
    r = sagebox::run({"--respond"}, "{\"prompt\":\"p\"}", model);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "{\"detail\":\"refused\",\"error\":\"guardrail\"}\n");
}

// Covers the optional fields: a wrong type counts as absent and does not reject the request, so
// "600" as a string leaves max_tokens unset, and "Summary" with a capital is not the summary
// shape. The large numbers take different parsing paths: 18446744073709551615 is unsigned,
// 9223372036854775808.0 is a double of exactly 2^63, and -9223372036854775808 still fits a signed
// integer.
TEST(Sagebox, RequestFields) {
    const struct {
        const char * json;
        std::string instructions;
        std::optional<std::int64_t> max_tokens;
        bool summary;
    } cases[] = {
        {R"({"prompt":"p","instructions":"i","maxTokens":600.9,"shape":"summary"})", "i", 600, true},
        {R"({"prompt":"p","instructions":5,"maxTokens":"600","shape":"Summary"})", "", std::nullopt, false},
        {R"({"prompt":"p","maxTokens":1000,"shape":3})", "", 1000, false},
        // A number beyond the integers stays on its side of zero: the largest
        // or the smallest one.
        {R"({"prompt":"p","maxTokens":18446744073709551615})", "", INT64_MAX, false},
        {R"({"prompt":"p","maxTokens":1e300})", "", INT64_MAX, false},
        {R"({"prompt":"p","maxTokens":9223372036854775808.0})", "", INT64_MAX, false},
        {R"({"prompt":"p","maxTokens":-1e300})", "", INT64_MIN, false},
        {R"({"prompt":"p","maxTokens":-9223372036854775808})", "", INT64_MIN, false},
    };
    for (const auto & c : cases) {
        const auto r = sagebox::parse_request(c.json);
        // Must be an ASSERT, because the lines below dereference the result.
        ASSERT_TRUE(r) << c.json;
        EXPECT_EQ(r->prompt, "p");
        EXPECT_EQ(r->instructions, c.instructions) << c.json;
        EXPECT_EQ(r->max_tokens, c.max_tokens) << c.json;
        EXPECT_EQ(r->summary, c.summary) << c.json;
    }
}

// The built program answers that this copy was built without the on-device model.
TEST(Sagebox, ProgramOnThisSystem) {
    // OSSLER_BIN_DIR has to be defined by the build as the directory holding the built program.
    const std::string program = std::string(OSSLER_BIN_DIR) + "/sagebox";
    const struct {
        std::string command;
        int code;
        std::string out;
    } cases[] = {
        {program + " --check", 0, "{\"available\":false,\"reason\":\"notBuilt\"}\n"},
        {"echo '{\"prompt\":\"p\"}' | " + program + " --respond", 1, "{\"detail\":\"\",\"error\":\"notBuilt\"}\n"},
        {program + " 2>/dev/null", 2, ""},
    };
    // Each command runs through the shell, and a pipeline's status is that of its last command, so
    // the echo row still yields sagebox's own code. popen captures standard output only, which is
    // why the usage row expects an empty text.
    for (const auto & c : cases) {
        FILE * p = ::popen(c.command.c_str(), "r");
        ASSERT_TRUE(p);
        std::string out;
        char buf[256];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        // Called after reading to the end of the output; it returns a wait status, from which
        // WEXITSTATUS takes the exit code.
        const int status = ::pclose(p);
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.command;
        EXPECT_EQ(out, c.out) << c.command;
    }
}
