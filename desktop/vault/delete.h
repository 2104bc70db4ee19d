// Deleting a session or only its recordings: every file goes to the Trash,
// note and sidecar are rewritten when only the recordings go, and floors
// and fences are raised so that writes stamped before the deletion are
// refused afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/commit.h"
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

// vault_delete. What went to the Trash is remembered for a while, so that
// the deletion can be taken back (vault_undelete).
Result<Deleted> vault_delete(std::string_view id, Discard what);

// How long a deletion can be taken back.
inline constexpr std::chrono::seconds kUndoFor{120};

struct Undeleted {
    std::string id;
    Discard what = Discard::Session;
    uint64_t restored = 0;
};
// vault_undelete: takes the session's last deletion, if it is less than
// kUndoFor old, back out of the Trash: every file goes back where it was
// (nothing that came to its place meanwhile is replaced). Only the very
// items the deletion moved come back (platform::find_moved), never an entry
// someone else put into a Trash folder; after a deletion
// of the recordings the session links them again (with_recordings_back).
// native.vault.undoGone when there is nothing to take back; the Trash's
// reason when a file cannot go back (the others still do).
Result<Undeleted> vault_undelete(std::string_view id);

// A session whose sidecar says its recordings were deleted while its
// recording folder holds recordings again (taken back from the Trash, by
// vault_undelete or by hand): the pair is written again with the
// recordings linked ("recordingDeleted" dropped, "audio" and the formats
// from the files, the note's embed lines back under their section
// headings), and the session as now stored is answered. Any other session
// is answered unchanged; so is this one when the write fails (logged).
Session with_recordings_back(const fs::path & vault, std::string_view id, Session session);

// The note with an embed line (and an empty line after it) for each of the
// given sections under its "## " heading (after its "> " prompt lines and
// the one empty line that follows), in order; a section whose heading is
// not found, or whose embed is there already, is left as it is.
struct Embed {
    std::string section;  // section id
    std::string title;
    std::string format;   // "m4a" or "wav"
};
std::string with_recording_embeds(std::string_view note, std::string_view id, const std::vector<Embed> & embeds);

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
// Whether the Trash can take the file (the system's own answer).
bool can_trash(const fs::path & path);

// An entry of the Trash: the moved file or folder and its record.
struct Trashed {
    fs::path file;
    fs::path info;
};
// The newest entry of the Trash (the user's, or the one of the volume that
// holds `original`) whose record says it came from `original`; none when
// there is none. Records can be written by anyone who can write the
// volume's top folder: this is for finding, never for taking back.
std::optional<Trashed> find_trashed(const fs::path & original);

// What the Ossler itself moved to the Trash, read (without following a
// final link) just before the move: a move within the volume keeps all of it.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    uid_t owner = 0;
    mode_t type = 0;  // the S_IFMT bits
    off_t size = 0;   // compared for regular files
};
std::optional<Identity> identity_of(const fs::path & path);
// The entry that holds exactly the moved item: in a Trash folder of this
// user (owned by this user, no link) on the item's own volume, the file or
// folder with that identity; none when there is none.
std::optional<Trashed> find_moved(const fs::path & original, const Identity & moved);
// Moves the entry back to `original` and drops its record, only when it is
// still the moved item; the error text when it is not, when something is at
// `original` or the move fails.
std::optional<std::string> restore(const Trashed & entry, const fs::path & original, const Identity & moved);
}  // namespace platform

namespace testing {
// The clock of the deletion floor, in ms since the epoch (none: the system clock).
void set_clock(std::function<uint64_t()> now_ms);
}  // namespace testing

}  // namespace vault::del
