// sagebox's protocol: "--check" answers whether the on-device language
// model can be used and how large its context is; "--respond" reads one
// JSON request from standard input and answers one JSON object. Every run
// answers once and exits: 0 after a check and after an answer, 1 after a
// failed request, 2 for a missing or unknown first argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sagebox {

// Whether the system's model can be used.
struct Availability {
    bool available = false;
    std::uint32_t context_size = 0;  // tokens, when available
    std::string reason;              // a reason code, when not
};

// One request of --respond.
struct Request {
    std::string prompt;
    std::string instructions;                 // empty when absent or not a string
    std::optional<std::int64_t> max_tokens;   // a JSON number taken as an integer
    bool summary = false;                     // shape "summary": the structured section summary
};

// The model's answer: a text, or an error code with its detail.
struct Answer {
    std::optional<std::string> text;
    std::string error, detail;
};

// The operating system's on-device model.
class Model {
public:
    virtual ~Model() = default;
    virtual Availability availability() = 0;
    virtual Answer respond(const Request & request) = 0;
};

// The model of this platform. Linux has no on-device language model: it is
// never available, and no request reaches a model.
Model & system_model();

// The request in `input`, or nothing when it is not a JSON object with a
// string "prompt".
std::optional<Request> parse_request(std::string_view input);

struct Run {
    int code = 0;
    std::string out;  // what goes to standard output
    std::string err;  // what goes to standard error
};

// One whole run: the arguments after the program name and the standard
// input (read only for --respond).
Run run(const std::vector<std::string> & args, std::string_view input, Model & model);

}  // namespace sagebox
