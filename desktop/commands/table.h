// The 80 commands: the interface's 69, the growing recording's append and the
// vault's change count, and the nine this program adds for itself (marked
// own): name, shape, and the module that does the work.
#pragma once

#include <span>
#include <string_view>

namespace commands {

enum class Shape {
    Inline,  // answered by the dispatcher on the calling (main) thread
    Sync,    // a small routine on the calling (main) thread
    Async,   // one task per call on the async runtime
};

struct CommandInfo {
    std::string_view name;
    Shape shape;
    std::string_view module;  // the module whose code does the work
    bool blocking;            // async work that may block for long: runs on the blocking pool
    bool fault_record;        // failures are the {"code", "error"} record, not a string
    // One of the nine this program adds for itself: the page reads back
    // what only the keychain keeps (the pairing token, the agent identity
    // seed), and what the page must not keep itself (the user's addresses).
    bool own = false;
};

// Every command, in the dispatcher's lookup order (by name length).
std::span<const CommandInfo> all_commands();

// The command of that exact name (byte for byte), or nullptr. Names shorter
// than 8 or longer than 25 bytes are refused without a lookup.
const CommandInfo * find_command(std::string_view name);

}  // namespace commands
