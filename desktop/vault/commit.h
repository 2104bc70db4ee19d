// Crash-safe commits of a session's note and sidecar, and the reader that
// finishes or removes whatever an interrupted commit left behind.
//
// A commit stages both texts in .tavelle/tmp, moves the note to
// .tavelle/export/<id>.r<rev>.md, renames the sidecar into place (the
// moment the new revision is committed) and finally renames the export
// over <id>.md. A reader that finds an export of the sidecar's revision
// places it; any other export is removed. So a crash at any point leaves
// either the old pair or the new pair.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "vault/note_mark.h"
#include "vault/result.h"

namespace vault {

namespace fs = std::filesystem;

struct CommitOutcome {
    enum Kind { Written, Stale, Failed, NotePending } kind = Failed;
    uint64_t rev = 0;     // Written, NotePending
    std::string message;  // Failed, NotePending
};

// The committed sidecar's bytes, nothing when absent; error set for any
// other read failure.
std::optional<std::string> committed_sidecar(const fs::path & vault, std::string_view id, std::error_code & error);

// Where the note of a commit comes from. The interface renders it from the
// session document (Rendered): a note file changed outside the Ossler is
// kept before it is replaced. The vault derives it from the note file as it
// lies (Derived: recording embeds removed or put back), so that the file's
// own changes are in it: nothing is kept, and a changed note stays marked
// as changed, for the interface to take in when it opens the session.
// `derived_from` is the note file's text a Derived note was made from
// (none: there was no note file); a file that no longer holds it (another
// program wrote it meanwhile) is kept like a changed note of a Rendered one.
enum class NoteSource { Rendered, Derived };

CommitOutcome commit_doc(const fs::path & vault, std::string_view id, std::string_view note,
                         std::string_view sidecar, std::optional<uint64_t> generation,
                         NoteSource source = NoteSource::Rendered,
                         std::optional<std::string_view> derived_from = std::nullopt);

struct Session {
    std::optional<std::string> note;
    std::optional<std::string> sidecar;
};
// `for_page`: the pair goes to the page, which saves from it next, so the
// sidecar read counts as the one this process placed (a later commit keeps
// only a pair brought after this read).
Session read_session(const fs::path & vault, std::string_view id, bool for_page = false);

// What vault_load answers: the session, how its note stands to what the
// vault last committed, and whether a note to be kept would go to the Trash
// (else into .tavelle/kept).
struct Loaded {
    Session session;
    NoteState note_state = NoteState::Own;
    bool keeps_in_trash = true;
};

// The name a session's files have: a sync client or file system may have
// given them the other form of the id (composed or decomposed) since a page
// opened the session. That page's saves and reads go to those files, never
// to a second set beside them. A write its own name refuses (one older than
// a deletion of it) stays with its own name, to be refused there.
std::string file_id(const fs::path & vault, std::string_view id, std::optional<uint64_t> generation);

// vault_save: true when written, false when refused as stale. A sidecar
// whose "id" names another session is refused (kOtherId).
Result<bool> vault_save(std::string_view id, std::string_view md, std::string_view sidecar,
                        std::optional<uint64_t> generation);
// vault_load: the first read folder that has the note or the sidecar. A
// sidecar whose "id" names another session is answered with this id.
Result<Loaded> vault_load(std::string_view id);

extern const char * const kInvalidId;
extern const char * const kOtherId;

namespace testing {
// The points of a commit after which a test may stop the process.
enum class CommitStep {
    Staged,          // staging name taken, staging folder swept and made
    NoteStaged,      // note written to the staging folder
    FenceLocked,     // the session's fence held
    SidecarRead,     // previous revision known
    SidecarStaged,   // new sidecar written to the staging folder
    ExportFolder,    // .tavelle/export made
    NoteExported,    // staged note renamed to the export
    NoteKept,        // a note file changed outside moved away (or none to keep)
    SidecarPlaced,   // sidecar renamed into place: the new revision is committed
    FenceRaised,     // fence set to the generation
    OthersRemoved,   // older exports of the session removed
    NoteIn,          // the note in its place, the export (a link of it) not yet removed
    NotePlaced,      // export renamed over the note
};
inline constexpr CommitStep kCommitSteps[] = {
    CommitStep::Staged,        CommitStep::NoteStaged,    CommitStep::FenceLocked, CommitStep::SidecarRead,
    CommitStep::SidecarStaged, CommitStep::ExportFolder,  CommitStep::NoteExported, CommitStep::NoteKept,
    CommitStep::SidecarPlaced, CommitStep::FenceRaised,   CommitStep::OthersRemoved, CommitStep::NoteIn,
    CommitStep::NotePlaced,
};
using CommitHook = void (*)(CommitStep);
// Called after every step of every commit in this process; nullptr for none.
void set_commit_hook(CommitHook hook);

// The points where a note about to go in (a commit's, or a pending one a
// reader places) meets the note file it replaces.
enum class PlaceStep {
    NoteChecked,  // a reader has judged the note file; the pending note not yet in
    NoteSwapped,  // the note exchanged with the file that lay there, which is not yet looked at
};
using PlaceHook = void (*)(PlaceStep);
// Called at those points in this process; nullptr for none.
void set_place_hook(PlaceHook hook);
}  // namespace testing

}  // namespace vault
