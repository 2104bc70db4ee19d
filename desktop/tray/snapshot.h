// The menubar snapshot: the page's complete description of what the menu
// bar should show, sent with menubar_set (or to the browser view) whenever
// it changes. Seventeen optional keys with defaults; unknown keys are
// ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/json.h"
#include "platform/result.h"

namespace tray {

enum class Session { None, Local, Attached };
enum class Hearing { Listening, Reconnecting, NotHearing };

// Fields in declaration order; the array form of the snapshot follows it.
struct Snapshot {
    bool active = false;                  // a session runs; no restart item
    Session session = Session::None;
    bool listening = false;               // the page captures audio
    std::optional<Hearing> hearing;       // counts only for attached sessions
    std::optional<std::string> waiting;   // status line when nothing else goes on
    std::optional<std::string> error;     // a problem; decides icon and status line
    bool summarizing = false;
    std::string title;
    std::optional<std::string> section;   // shown after the title when attached
    std::vector<std::string> heard;       // names heard recently, in page order
    std::optional<std::string> lastLine;  // preformatted time of the last line
    bool speaking = false;
    bool canStop = false;
    std::optional<std::string> restart;   // version of an update waiting for a restart
    std::string page;                     // the sending page's identifier
    std::uint64_t seq = 0;                // the sending page's counter
    std::string locale;                   // locale of all texts of this snapshot

    bool operator==(const Snapshot &) const = default;
};

// Reads a parsed snapshot (an object, or an array of the fields in order).
// Throws commands::TypeMismatch with the reason when it does not read.
Snapshot snapshot_from_json(const commands::Json & value);

// Reads snapshot text; a key given twice in any object makes it unreadable.
platform::Result<Snapshot> read_snapshot(std::string_view text);

}  // namespace tray
