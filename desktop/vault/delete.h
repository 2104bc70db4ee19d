// Deleting a session or only its recordings: every file goes to the Trash,
// note and sidecar are rewritten when only the recordings go, and floors
// and fences are raised so that writes stamped before the deletion are
// refused afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vault/result.h"

namespace vault::del {

namespace fs = std::filesystem;

enum class Discard { Session, Recording };
// "session" or "recording"; nothing for any other text.
std::optional<Discard> discard_from(std::string_view text);
const char * discard_name(Discard what);

struct Deleted {
    std::string id;
    Discard what = Discard::Session;
    uint64_t trashed = 0;
};

// vault_delete.
Result<Deleted> vault_delete(std::string_view id, Discard what);

// Moves one path to the Trash when something is there; counts it.
Status discard(const fs::path & path, uint64_t & counter);

// The note without the embed lines of the session's recordings (and one
// empty line right after each).
std::string without_recording_embeds(std::string_view note, std::string_view id);
// The sidecar without "audio", "audioFormat" and "recordingDeleted", with
// "recordingDeleted": when appended last.
Result<std::string> without_recordings(std::string_view sidecar, std::string_view when);

// The UTC text of a second since the epoch, e.g. 2024-05-01T09:30:00Z.
std::string iso_utc(uint64_t seconds);

// Whether a refine job works on the session; the refine module installs
// its check here (none installed: never busy).
void set_busy_check(std::function<bool(const std::string &)> check);

namespace platform {
// The system Trash; the error text on failure.
std::optional<std::string> trash(const fs::path & path);
}  // namespace platform

namespace testing {
// The clock of the deletion floor, in ms since the epoch (none: the system clock).
void set_clock(std::function<uint64_t()> now_ms);
}  // namespace testing

}  // namespace vault::del
