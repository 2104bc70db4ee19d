#include "vault/commit.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.h"
#include "vault/delete.h"
#include "vault/changes.h"
#include "vault/fence.h"
#include "vault/files.h"
#include "vault/folder.h"
#include "vault/ids.h"
#include "vault/raw_json.h"
#include "vault/revision.h"
#include "vault/staged.h"
#include "vault/text.h"

namespace vault {

const char * const kInvalidId = "The session id is invalid.";
const char * const kOtherId = "The session document names another session id than the one it is saved as.";

namespace {

std::atomic<testing::CommitHook> commit_hook{nullptr};
std::atomic<testing::PlaceHook> place_hook{nullptr};

void reached(testing::CommitStep step) {
    if (auto h = commit_hook.load(std::memory_order_relaxed)) h(step);
}

void reached(testing::PlaceStep step) {
    if (auto h = place_hook.load(std::memory_order_relaxed)) h(step);
}

// Whether every "id" member of the sidecar (repeats included) is the JSON
// string `id`. A sidecar without one, or one that is not an object (the
// commit refuses that itself), names no other session.
bool names_only(std::string_view sidecar, std::string_view id) {
    const auto members = raw_members(sidecar);
    if (!members) return true;
    for (const auto & m : *members) {
        if (m.key != "id") continue;
        const auto value = nlohmann::json::parse(m.value, nullptr, false);
        if (!value.is_string() || value.get_ref<const std::string &>() != id) return false;
    }
    return true;
}

CommitOutcome failed(Failure f) { return {CommitOutcome::Failed, 0, std::move(f.message)}; }

fs::path note_path(const fs::path & vault, std::string_view id) { return vault / (std::string(id) + ".md"); }

std::optional<std::string> read_if_readable(const fs::path & vault, const fs::path & path) {
    std::error_code e;
    std::string text = files::read_within(vault, path, e);
    if (e) return std::nullopt;
    return text;
}

}  // namespace

void testing::set_commit_hook(CommitHook hook) { commit_hook.store(hook); }
void testing::set_place_hook(PlaceHook hook) { place_hook.store(hook); }

namespace {

bool swapped(const fs::path & a, const fs::path & b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

bool same_file(const fs::path & a, const fs::path & b) {
    struct stat x {}, y {};
    return ::lstat(a.c_str(), &x) == 0 && ::lstat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Renames the export over the note file, when that file is the one the
// commit (or the reader finishing one) read (`expected`: its digest,
// nothing when none was there). A file another program put there after the
// read (an editor saving, a sync tool) is kept first, like any changed
// note, and never written over: the export goes in by an exchange of the
// two files, through a second name of the export in the staging folder
// (`aside`), so that what comes out can be looked at, and put back when it
// is not the file that was read. Where the file system cannot exchange or
// link files, a plain rename; where the program keeps saving through every
// round, the export stays pending. `in_commit`: the steps count as a commit's.
std::error_code place_export(const fs::path & vault, std::string_view id, const fs::path & E, const fs::path & N,
                             std::optional<std::string> expected, const fs::path & aside,
                             std::optional<std::string> & keep_failure, bool in_commit = true) {
    const auto note_in = [&] {
        if (in_commit) reached(testing::CommitStep::NoteIn);
    };
    constexpr int kRounds = 3;
    int attempt = 0;
    for (; attempt < kRounds; ++attempt) {
        struct stat st {};
        const bool there = ::lstat(N.c_str(), &st) == 0;
        // Only a file is looked at: a folder or a link in the note's place
        // meets the plain rename, as before.
        if (there && !S_ISREG(st.st_mode)) break;
        if (!there) {
            if (::renameat2(AT_FDCWD, E.c_str(), AT_FDCWD, N.c_str(), RENAME_NOREPLACE) == 0) {
                note_in();
                return {};
            }
            if (errno == EEXIST) continue;  // written meanwhile: looked at next
            break;
        }
        if (::link(E.c_str(), aside.c_str()) != 0) break;
        if (!swapped(aside, N)) {
            const int why = errno;
            ::unlink(aside.c_str());
            if (why == ENOENT) continue;  // removed meanwhile
            break;
        }
        // The note is in place; `aside` holds what lay there.
        reached(testing::PlaceStep::NoteSwapped);
        std::error_code e;
        const std::string out = files::read_regular(aside, e);
        if (!e && expected && note_digest(out) == *expected) {
            note_in();
            ::unlink(aside.c_str());
            ::unlink(E.c_str());
            return {};
        }
        // Another program's note: back into its place, kept from there.
        // What comes out again is the export, unless the program saved once
        // more meanwhile: then `aside` holds that later save.
        bool later = false;
        if (!swapped(aside, N)) {
            if (auto back = files::rename(aside, N)) return back;
        } else if (same_file(aside, E)) {
            ::unlink(aside.c_str());
        } else {
            later = true;
        }
        std::string line = "[vault] keep " + files::display(N) + ": written while the session was saved\n";
        std::fputs(line.c_str(), stderr);
        auto kept = keep_note(vault, id);
        // The later save goes back into place, to be kept in turn; where it
        // cannot, it is kept as it lies. Where the earlier save could not be
        // kept either, the later one takes its place, as the program itself
        // had it: the staging folder would lose it. What comes out is the
        // earlier save, unless the program saved yet again: that goes back.
        if (later && !kept && swapped(aside, N)) {
            std::error_code re;
            if (!e && files::read_regular(aside, re) == out && !re) {
                ::unlink(aside.c_str());
                later = false;
            } else {
                swapped(aside, N);
            }
        }
        if (later && (!kept || ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, N.c_str(), RENAME_NOREPLACE) != 0)) {
            auto aside_kept = keep_file(vault, id, aside, ".md");
            if (!aside_kept) log_failure("keep", aside, aside_kept.error());
        }
        if (!kept) {
            keep_failure = kept.error();
            return {EEXIST, std::generic_category()};
        }
        expected.reset();
    }
    // The program saved again at every round: the export goes only into a
    // free place, else stays pending rather than go over the program's last
    // save, which the next reader keeps.
    if (attempt == kRounds) {
        if (::renameat2(AT_FDCWD, E.c_str(), AT_FDCWD, N.c_str(), RENAME_NOREPLACE) == 0) {
            note_in();
            return {};
        }
        return {EBUSY, std::generic_category()};
    }
    std::error_code e = files::rename(E, N);
    if (!e) note_in();
    return e;
}

// Puts the staged sidecar in the place of the committed one. The commit
// decided what to keep from the sidecar it read (`read`: its text, none
// when there was none); another program may have replaced or brought one
// since (a sync client with another device's revision). So the staged file
// goes in by an exchange, or a rename that replaces nothing, and what comes
// out is looked at: anything but the sidecar read is moved into
// .tavelle/kept, like a sidecar brought before the commit. When it cannot
// be kept it goes back into its place and nothing is committed. Where the
// file system cannot exchange files, a plain rename.
Status place_sidecar(const fs::path & vault, std::string_view id, const fs::path & staged, const fs::path & S,
                     const std::optional<std::string> & read) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st {};
        const bool there = ::lstat(S.c_str(), &st) == 0;
        // A folder or a link in the sidecar's place meets the plain rename, as before.
        if (there && !S_ISREG(st.st_mode)) break;
        if (!there) {
            if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, S.c_str(), RENAME_NOREPLACE) == 0) return {};
            if (errno == EEXIST) continue;  // brought meanwhile: looked at next
            break;
        }
        if (!swapped(staged, S)) {
            if (errno == ENOENT) continue;  // removed meanwhile
            break;
        }
        // The new sidecar is in place; `staged` holds what lay there.
        std::error_code e;
        std::string out = files::read_regular(staged, e);
        drop_byte_order_mark(out);
        if (!e && read && out == *read) {
            ::unlink(staged.c_str());
            return {};
        }
        auto kept = keep_file(vault, id, staged, ".json");
        if (!kept) {
            if (!swapped(staged, S)) log_failure("keep", S, "stays in the staging folder, as it could not be put back");
            return fail(kept.error());
        }
        std::string line = "[vault] keep " + files::display(S) + ": written while the session was saved, moved to " +
                           files::display(*kept) + "\n";
        std::fputs(line.c_str(), stderr);
        return {};
    }
    if (auto e = files::rename(staged, S)) return write_failed("place", S, e);
    return {};
}

}  // namespace

std::optional<std::string> committed_sidecar(const fs::path & vault, std::string_view id, std::error_code & error) {
    std::string text = files::read_within(vault, sidecar_file(vault, id), error);
    if (error == std::errc::no_such_file_or_directory) {
        error.clear();
        return std::nullopt;
    }
    if (error) return std::nullopt;
    // Read with a byte-order mark, the document would not parse and the
    // session would read as a note without its record.
    drop_byte_order_mark(text);
    return text;
}

namespace {

// Whether the note file is the one the last commit was to replace and could
// not (its note is still pending, a rename that needed room on a full disk):
// the vault's own note of the revision before, which the next commit
// replaces as such, not as a note changed outside.
bool left_by_failed_placing(const fs::path & vault, std::string_view id, std::string_view sidecar,
                            std::string_view note) {
    const auto mark = note_mark_of(sidecar);
    if (!mark || !mark->over || note_digest(note) != *mark->over) return false;
    for (const auto & x : pending_exports(vault, id)) {
        if (x.rev == mark->rev) return true;
    }
    return false;
}

}  // namespace

CommitOutcome commit_doc(const fs::path & vault, std::string_view id, std::string_view note,
                         std::string_view sidecar, std::optional<uint64_t> generation, NoteSource source,
                         std::optional<std::string_view> derived_from) {
    using testing::CommitStep;
    if (!session_safe(id)) return failed(fail(kInvalidId));
    const fs::path N = note_path(vault, id);
    if (!fence_admits(N, generation)) return {CommitOutcome::Stale, 0, {}};

    auto staged = Staged::make(vault, id);
    if (!staged) return failed(fail(staged.error()));
    reached(CommitStep::Staged);
    const fs::path staged_md = staged->file("md");
    if (auto e = files::write_synced(staged_md, note)) return failed(write_failed("stage", staged_md, e));
    reached(CommitStep::NoteStaged);

    FenceRef fence = fence_of(N);
    std::lock_guard<std::mutex> hold(fence->lock);
    reached(CommitStep::FenceLocked);
    if (generation && *generation < fence->value) return {CommitOutcome::Stale, 0, {}};

    std::error_code read_error;
    auto previous = committed_sidecar(vault, id, read_error);
    const fs::path sidecar_path = sidecar_file(vault, id);
    if (read_error) return failed(write_failed("read", sidecar_path, read_error));
    const uint64_t prev_rev = previous ? revision_of(*previous) : 0;
    const uint64_t rev = prev_rev == UINT64_MAX ? prev_rev : prev_rev + 1;
    // The note file as it lies now, and how it stands to what was committed.
    std::error_code note_error;
    std::optional<std::string> current = files::read_within(vault, N, note_error);
    // A folder in the note's place is no note: the export cannot replace it
    // either and stays pending.
    if (note_error == std::errc::no_such_file_or_directory || note_error == std::errc::is_a_directory) current.reset();
    else if (note_error) return failed(write_failed("read", N, note_error));
    NoteState state = note_state(previous, current);
    if (state == NoteState::Changed && left_by_failed_placing(vault, id, *previous, *current)) state = NoteState::Own;
    const bool derived = source == NoteSource::Derived;
    // The file was written again after the note was derived from it.
    const bool moved_on = derived && current && (!derived_from || *current != *derived_from);
    // The sidecar is not the one this process placed last: another program
    // brought the pair (another device's revision through a sync client, an
    // older one checked out again). Both files are that program's, and both
    // are kept before this commit replaces them.
    const bool brought = previous && fence->placed && note_digest(*previous) != *fence->placed;
    const bool keep = (!derived && state != NoteState::Own) || moved_on || (brought && current);
    reached(CommitStep::SidecarRead);

    NoteMark mark{rev, note_digest(note), std::nullopt};
    // A note derived from a changed file holds its changes: it stays marked
    // as changed until the interface has taken them in.
    const auto base = derived_from ? std::optional<std::string>(*derived_from) : std::nullopt;
    if (derived && note_state(previous, base) == NoteState::Changed)
        mark.sha256 = note_mark_of(*previous)->sha256;
    // A note file that stays in place until the export replaces it: a reader
    // that finishes this commit later recognises it by this digest.
    if (current && !keep) mark.over = note_digest(*current);
    auto stamped = with_revision(sidecar, rev, &mark);
    if (!stamped) return failed(fail(stamped.error()));
    const fs::path staged_json = staged->file("json");
    if (auto e = files::write_synced(staged_json, *stamped)) return failed(write_failed("stage", staged_json, e));
    reached(CommitStep::SidecarStaged);

    const fs::path E = export_path(vault, id, rev);
    if (auto e = files::make_folders(E.parent_path())) return failed(write_failed("make", E.parent_path(), e));
    if (!files::Within(vault).holds(E.parent_path()))
        return failed(write_failed("make", E.parent_path(), files::leads_out()));
    reached(CommitStep::ExportFolder);
    if (auto e = files::rename(staged_md, E)) return failed(write_failed("stage", E, e));
    // The export must be on disk before the sidecar that makes it current.
    platform::sync_folder(E.parent_path());
    reached(CommitStep::NoteExported);

    // A note changed outside the Ossler, unreadable, or without a record is
    // kept before anything replaces it; when it cannot be kept, nothing is
    // committed.
    std::function<bool()> put_back;
    if (keep) {
        auto kept = keep_note(vault, id);
        if (!kept) {
            ::unlink(E.c_str());
            return failed(fail(kept.error()));
        }
        put_back = std::move(kept->put_back);
    }
    // A sidecar that is no JSON object counts as none, and the rename below
    // replaces it: it may be the one record of the session another program
    // left unreadable (a merge stopped at a conflict, a hand edit), so a copy
    // of it is kept first.
    if (previous && (brought || !raw_members(*previous))) {
        auto kept = keep_sidecar(vault, id, staged->file("kept"));
        if (!kept) {
            ::unlink(E.c_str());
            if (keep && !(put_back && put_back())) log_failure("keep", N, "stays kept, as it could not be put back");
            return failed(fail(kept.error()));
        }
        std::string line = "[vault] keep " + files::display(sidecar_path) + ": " +
                           (brought ? "written by another program" : "no JSON object") + ", copied to " +
                           files::display(*kept) + "\n";
        std::fputs(line.c_str(), stderr);
    }
    reached(CommitStep::NoteKept);

    if (auto placed = place_sidecar(vault, id, staged_json, sidecar_path, previous); !placed) {
        ::unlink(E.c_str());
        // Nothing is committed: the kept note goes back to its place.
        if (keep && !(put_back && put_back())) log_failure("keep", N, "stays kept, as it could not be put back");
        return failed(fail(placed.error()));
    }
    platform::sync_folder(sidecar_path.parent_path());
    fence->placed = note_digest(*stamped);
    reached(CommitStep::SidecarPlaced);
    note_change();

    if (generation) fence->value = *generation;
    reached(CommitStep::FenceRaised);

    for (const auto & other : pending_exports(vault, id)) {
        if (other.path != E) ::unlink(other.path.c_str());
    }
    reached(CommitStep::OthersRemoved);

    std::optional<std::string> expected;
    if (current && !keep) expected = note_digest(*current);
    std::optional<std::string> keep_failure;
    if (auto e = place_export(vault, id, E, N, expected, staged_md, keep_failure)) {
        if (keep_failure) return {CommitOutcome::NotePending, rev, std::move(*keep_failure)};
        Failure f = write_failed("place", N, e);
        return {CommitOutcome::NotePending, rev, std::move(f.message)};
    }
    platform::sync_folder(vault);
    reached(CommitStep::NotePlaced);
    return {CommitOutcome::Written, rev, {}};
}

namespace {

// Whether a pending export may replace the note file as it lies: nothing is
// there, or it is the note the commit replaced (or placed already). A file
// changed after the commit stopped is kept first. `expected` is set to the
// digest of the file the export is to replace (none when none is there).
bool may_place_over(const fs::path & vault, std::string_view id, const fs::path & N, const std::string & sidecar,
                    std::optional<std::string> & expected) {
    expected.reset();
    std::error_code e;
    const std::string current = files::read_within(vault, N, e);
    if (e) return true;
    const std::string d = note_digest(current);
    const auto mark = note_mark_of(sidecar);
    if (!mark || d == mark->sha256 || (mark->over && d == *mark->over)) {  // no mark: an older copy's commit
        expected = d;
        return true;
    }
    return keep_note(vault, id).ok();
}

}  // namespace

Session read_session(const fs::path & vault, std::string_view id, bool for_page) {
    const fs::path N = note_path(vault, id);
    FenceRef fence = fence_of(N);
    std::lock_guard<std::mutex> hold(fence->lock);

    Session out;
    std::error_code read_error;
    out.sidecar = committed_sidecar(vault, id, read_error);
    if (read_error) {
        log_failure("read", sidecar_file(vault, id), read_error.message());
        out.note = read_if_readable(vault, N);
        out.sidecar.reset();
        return out;
    }
    const std::optional<uint64_t> side_rev =
        out.sidecar ? std::optional<uint64_t>(revision_of(*out.sidecar)) : std::nullopt;
    for (const auto & x : pending_exports(vault, id)) {
        if (side_rev && x.rev == *side_rev) {
            // Left in place, the changed file reads as changed against this sidecar.
            std::optional<std::string> expected;
            if (!may_place_over(vault, id, N, *out.sidecar, expected)) continue;
            reached(testing::PlaceStep::NoteChecked);
            // Placed like a commit's own note: a file saved since it was
            // looked at is kept, never written over.
            auto staged = Staged::make(vault, id);
            const fs::path aside = staged ? staged->file("md") : fs::path();
            std::optional<std::string> keep_failure;
            if (auto e = place_export(vault, id, x.path, N, expected, aside, keep_failure, false)) {
                // The export stays pending, the file in place (another program kept saving it).
                if (keep_failure || e == std::errc::device_or_resource_busy) continue;
                log_failure("place", N, e.message());
                out.note = read_if_readable(vault, x.path);
            } else {
                // A commit stopped between placing the note and removing
                // the export leaves the two as links of one file, which
                // rename leaves both in place.
                ::unlink(x.path.c_str());
                platform::sync_folder(vault);
            }
        } else {
            ::unlink(x.path.c_str());
        }
    }
    if (!out.note) out.note = read_if_readable(vault, N);
    if (for_page && out.sidecar) fence->placed = note_digest(*out.sidecar);
    return out;
}

namespace {

bool has_files(const fs::path & vault, std::string_view id) {
    struct stat st {};
    return ::lstat(note_path(vault, id).c_str(), &st) == 0 || ::lstat(sidecar_file(vault, id).c_str(), &st) == 0;
}

}  // namespace

std::string file_id(const fs::path & vault, std::string_view id, std::optional<uint64_t> generation) {
    if (!safe(id) || has_files(vault, id) || !fence_admits(note_path(vault, id), generation)) return std::string(id);
    for (const std::string & other : {composed(id), decomposed(id)}) {
        if (other != id && session_safe(other) && has_files(vault, other)) return other;
    }
    return std::string(id);
}

namespace {

// The note with each line that embeds one of the session's recordings under
// the name `from` (a line the note's reader takes for such an embed) naming
// them under `to`, where they are; every other byte as it was.
std::string with_embeds_of(std::string_view note, std::string_view from, std::string_view to) {
    const std::string prefix = "![[" + std::string(from) + ".audio/";
    std::string out;
    out.reserve(note.size());
    for (size_t at = 0; at <= note.size();) {
        const size_t lf = note.find('\n', at);
        const std::string_view line = note.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
        const std::string_view end = line.substr(0, line.find_last_not_of(" \t\r\f\v") + 1);
        if (line.substr(0, prefix.size()) == prefix && end.size() >= prefix.size() + 2 && end.substr(end.size() - 2) == "]]") {
            out += "![[";
            out += to;
            out += line.substr(3 + from.size());
        } else {
            out += line;
        }
        if (lf == std::string_view::npos) break;
        out += '\n';
        at = lf + 1;
    }
    return out;
}

}  // namespace

Result<bool> vault_save(std::string_view id, std::string_view md, std::string_view sidecar,
                        std::optional<uint64_t> generation) {
    // The listing and the links find a session by the id in its sidecar: a
    // sidecar saved under another id would stand for that other session.
    if (safe(id) && !names_only(sidecar, id)) return fail(kOtherId);
    auto vault = vault_dir();
    if (!vault) return fail(vault.error());
    const std::string fid = file_id(*vault, id, generation);
    CommitOutcome c = commit_doc(*vault, fid, fid == id ? std::string(md) : with_embeds_of(md, id, fid), sidecar, generation);
    switch (c.kind) {
        case CommitOutcome::Written: return true;
        case CommitOutcome::Stale: return false;
        default: return fail(c.message);
    }
}

Result<Loaded> vault_load(std::string_view id) {
    if (!session_safe(id)) return fail(kInvalidId);
    auto folders = read_dirs();
    if (!folders) return fail(folders.error());
    for (const auto & v : *folders) {
        // A page that opened the session before its files were renamed to
        // the other form of the id reads them under its own.
        const std::string fid = file_id(v, id, std::nullopt);
        Session s = read_session(v, fid, true);
        if (!s.note && !s.sidecar) continue;
        // A sidecar edited by hand to name another session opens as the
        // session of its file: edits saved from it go back to this file and
        // never over the session it named.
        if (s.sidecar && !names_only(*s.sidecar, id))
            if (auto own = with_members_replaced(*s.sidecar, {"id"}, "\"id\":" + nlohmann::json(std::string(id)).dump()))
                s.sidecar = std::move(*own);
        // Recordings taken back from the Trash are linked again.
        Loaded out{del::with_recordings_back(v, fid, std::move(s))};
        out.note_state = note_state(out.session.sidecar, out.session.note);
        if (out.note_state != NoteState::Own) out.keeps_in_trash = note_can_go_to_trash(v, fid);
        return out;
    }
    return Loaded{};
}

}  // namespace vault
