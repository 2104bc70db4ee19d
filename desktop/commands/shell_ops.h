// The shell's own operations behind a few commands, also used by the
// browser view and the session back end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commands/json.h"
#include "platform/result.h"

namespace commands {

// Opens an http or https address with the system opener (xdg-open on PATH),
// without waiting; the opener's output goes to the null device and the
// child is reaped when it ends. Fails with "Only HTTP and HTTPS URLs can be opened
// externally." for anything else, or with the system's text when the opener
// cannot be started.
platform::Status open_external(std::string_view url);

// The same, waiting up to `wait` to see whether the opener failed: one that
// ends with an error in that time (none of its ways to open the address
// worked, as without a browser), or that is not there, answers that no
// browser opened the page, in plain words. One still running is taken as
// opening it.
platform::Status open_external(std::string_view url, std::chrono::milliseconds wait);

// The address open_external would hand to the opener, or nothing when it
// refuses the text.
std::optional<std::string> external_address(std::string_view url);

// The EngineStatus record: {"ready", "flavor", "model", "hint"}; all four
// keys always present. A model that cannot run is not ready: the record
// names it, and its problem is the hint.
struct EngineFound {
    std::string flavor;
    std::string model;
    std::optional<std::string> problem;
};
Json engine_status_record(const std::optional<EngineFound> & found);

}  // namespace commands
