/*
 * Turns one command line and its input into an exit code and the texts for the two output streams,
 * without doing any input or output itself. The run picks a mode from the first argument, parses
 * the request, asks the model whether it is available and only then passes the request on. Replies
 * go through one helper that makes them single JSON lines; the usage text is plain.
 */
#include "protocol.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace sagebox {

using nlohmann::json;

namespace {

constexpr const char * kUsage = "usage: sagebox --check | --respond < request.json\n";
constexpr const char * kBadRequest = "the request is not JSON with a prompt";

// Compact JSON and a newline; an answer that cannot be written becomes
// {"error":"other"}.
std::string line_of(const json & answer) {
    // dump() throws when a string is not valid UTF-8, which a model's text or detail could be, so
    // the fallback is a fixed literal that needs no encoding.
    try {
        return answer.dump() + "\n";
    } catch (const json::exception &) {
        return "{\"error\":\"other\"}\n";
    }
}

// This system has no on-device language model, and this copy of the program
// was built without one: the reason says so, as "notBuilt".
class NoModel : public Model {
public:
    Availability availability() override { return {false, 0, "notBuilt"}; }
    Answer respond(const Request &) override { return {std::nullopt, "notBuilt", ""}; }
};

}  // namespace

Model & system_model() {
    static NoModel none;
    return none;
}

std::optional<Request> parse_request(std::string_view input) {
    // With exceptions turned off, malformed or empty input gives a discarded value instead of a
    // throw.
    const json v = json::parse(input, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto prompt = v.find("prompt");
    if (prompt == v.end() || !prompt->is_string()) return std::nullopt;
    Request r;
    r.prompt = prompt->get<std::string>();
    if (auto i = v.find("instructions"); i != v.end() && i->is_string()) r.instructions = i->get<std::string>();
    if (auto m = v.find("maxTokens"); m != v.end() && m->is_number()) {
        // The fraction is dropped; a number beyond the 64-bit integers is
        // the largest or the smallest of them.
        constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
        constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
        // This test comes first because is_number_integer() is also true for unsigned values:
        // 18446744073709551615 would otherwise be read as a signed -1.
        if (m->is_number_unsigned()) {
            const std::uint64_t u = m->get<std::uint64_t>();
            r.max_tokens = u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
        } else if (m->is_number_integer()) {
            r.max_tokens = m->get<std::int64_t>();
        } else {
            // The range is tested before the cast, since casting a double outside the 64-bit range
            // is undefined. The bound is 2^63 because kMax itself has no exact double; 600.9
            // passes both tests and becomes 600.
            const double d = m->get<double>();
            r.max_tokens = d >= 0x1p63 ? kMax : d <= -0x1p63 ? kMin : static_cast<std::int64_t>(d);
        }
    }
    if (auto s = v.find("shape"); s != v.end() && s->is_string()) r.summary = s->get<std::string>() == "summary";
    return r;
}

Run run(const std::vector<std::string> & args, std::string_view input, Model & model) {
    Run r;
    const std::string first = args.empty() ? std::string() : args.front();
    if (first == "--check") {
        const Availability a = model.availability();
        r.out = line_of(a.available ? json{{"available", true}, {"contextSize", a.context_size}}
                                    : json{{"available", false}, {"reason", a.reason}});
        return r;
    }
    if (first != "--respond") {
        r.code = 2;
        r.err = kUsage;
        return r;
    }
    const auto request = parse_request(input);
    if (!request) {
        r.code = 1;
        r.out = line_of({{"error", "other"}, {"detail", kBadRequest}});
        return r;
    }
    // Asked only after parsing, so a bad request is reported as such even when the model is
    // unavailable.
    const Availability a = model.availability();
    if (!a.available) {
        r.code = 1;
        r.out = line_of({{"error", a.reason}, {"detail", ""}});
        return r;
    }
    const Answer answer = model.respond(*request);
    if (answer.text) {
        r.out = line_of({{"text", *answer.text}});
        return r;
    }
    r.code = 1;
    r.out = line_of({{"error", answer.error}, {"detail", answer.detail}});
    return r;
}

}  // namespace sagebox
