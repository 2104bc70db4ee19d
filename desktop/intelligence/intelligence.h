// The desktop side of the on-device language model, reached only through
// the worker sagebox: whether the model can be used (cached for 30 s), one
// request at a time for the on-device summary engine, and the user-facing
// texts of the worker's reason and error codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "harness/process_runner.h"

namespace intelligence {

struct Availability {
    bool available = false;
    std::optional<std::uint64_t> context_size;  // tokens; only a positive whole number
    std::optional<std::string> reason;          // a reason code, when not available

    // Whether this copy has the on-device model at all: not when it was built
    // without it ("notBuilt") or its worker is missing ("helperMissing"), which
    // nothing on this computer can change, nor when its worker gave no answer
    // ("noAnswer"), which cannot tell that there is one.
    bool in_this_copy() const { return reason != "notBuilt" && reason != "helperMissing" && reason != "noAnswer"; }
};

// Asks the worker at `worker` (sagebox --check, 10 s at most).
Availability check_with(const std::filesystem::path & worker, harness::Runs & runs);

// The cached check: a value younger than 30 s is reused; a missing worker
// answers the reason "helperMissing" (and is cached like any answer).
Availability availability();

// The outcome of one request.
struct Response {
    enum Kind { Answer, Failed, TimedOut, Cancelled };
    Kind kind = Failed;
    std::string text;    // Answer: the model's text, trimmed
    std::string code;    // Failed: the worker's code, or "noAnswer"
    std::string detail;  // Failed: the worker's detail, or empty
};

// One request: the summary shape asks for the structured section summary,
// otherwise plain text.
Response respond(const std::filesystem::path & worker, std::string_view instructions, std::string_view prompt,
                 std::uint64_t max_tokens, bool summary_shape, std::chrono::milliseconds limit,
                 const harness::ControlRef & control, harness::Runs & runs);

// The catalogue text of a reason or error code in the active locale.
std::string reason_text(std::string_view code);

// The system's product version as the "needsMacOS26" message shows it:
// trailing NULs and white space removed; "?" when empty or holding a
// control character.
std::string product_version();
std::string clean_version(std::string_view raw);

}  // namespace intelligence
