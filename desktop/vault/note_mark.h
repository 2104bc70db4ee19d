// What the vault last wrote of a session's note. The vault folder is the
// user's own folder of markdown notes, so a note may be changed in a text
// editor or by a sync tool while the sidecar stays as the Ossler left it.
// Every commit therefore keeps a mark in the sidecar, next to the revision
// counter: the SHA-256 of the note it placed, the revision it belongs to,
// and the SHA-256 of the note file it replaced. A note whose bytes differ
// from the mark was changed outside the Ossler; before the vault writes over
// such a note it keeps the file (in the Trash, or in .tavelle/kept).
//
// The mark is the member "noteMark" placed just before "rev":
//   "noteMark":{"rev":4,"sha256":"<64 hex>","over":"<64 hex>"}
// ("over" only when a note file was there). A mark whose "rev" is not the
// sidecar's own is stale: an older copy of the Ossler that kept the member
// while committing counts as if it had written no mark at all, and a note
// without a mark counts as the Ossler's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vault/result.h"

namespace vault {

namespace fs = std::filesystem;

struct NoteMark {
    uint64_t rev = 0;
    std::string sha256;                // of the note this revision placed
    std::optional<std::string> over;   // of the note file it replaced
};

// Lower-case hex SHA-256 of the bytes.
std::string note_digest(std::string_view bytes);

// The sidecar's mark when it has exactly one valid "noteMark" whose "rev"
// equals the sidecar's revision; nothing otherwise.
std::optional<NoteMark> note_mark_of(std::string_view sidecar);

// The member as JSON text, "noteMark":{...}.
std::string note_mark_member(const NoteMark & mark);

// How the note file stands to what the vault last committed.
enum class NoteState {
    Own,         // the vault's own note, one without a mark, or no note at all
    Changed,     // text that differs from the mark
    Unreadable,  // bytes that are not UTF-8 text
    Alone,       // a note without a sidecar (or with one that is no JSON object)
};
NoteState note_state(const std::optional<std::string> & sidecar, const std::optional<std::string> & note);
// "changed", "unreadable", "alone"; nothing for Own.
const char * note_state_name(NoteState state);

// Where a kept note went.
struct KeptNote {
    fs::path path;   // the copy in .tavelle/kept (empty when it went to the Trash)
    bool in_trash = false;
    // Moves the note back to <id>.md, unless something came to its place
    // meanwhile: true when it is back. Empty when the Trash entry cannot be
    // told apart.
    std::function<bool()> put_back;
};
// Moves <id>.md to the Trash; where the Trash cannot take it, into
// .tavelle/kept as <id>.<UTC time>.md (never over another kept file).
// native.vault.keepFailed when neither works.
Result<KeptNote> keep_note(const fs::path & vault, std::string_view id);

// Copies the sidecar V/.tavelle/<id>.json, as it lies, into .tavelle/kept
// as <id>.<UTC time>.json (never over another kept file): written whole to
// `scratch` (a staged file), flushed, then renamed into place. For a sidecar
// a commit would otherwise replace without a trace. The copy's path, or the
// failure.
Result<fs::path> keep_sidecar(const fs::path & vault, std::string_view id, const fs::path & scratch);

// Moves a whole file (a sidecar that came out of its place, a staged copy)
// into .tavelle/kept as <id>.<UTC time><extension> (never over another kept
// file), its bytes flushed first. The new path, or the failure.
Result<fs::path> keep_file(const fs::path & vault, std::string_view id, const fs::path & file, std::string_view extension);

// Whether the Trash can take <id>.md (where keep_note will put it).
bool note_can_go_to_trash(const fs::path & vault, std::string_view id);

fs::path kept_dir(const fs::path & vault);

}  // namespace vault
