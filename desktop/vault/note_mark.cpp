/*
 * Ties a session's Markdown note to its JSON sidecar by a SHA-256 digest and moves files aside
 * instead of deleting them. The mark is written into the sidecar as a JSON member, read back under
 * strict checks, and compared with a fresh digest of the note to tell whether the note has
 * changed. Files set aside go into a folder inside the vault under time-stamped names that replace
 * nothing; a note is first offered to the Trash and goes to that folder only when the Trash
 * refuses it.
 */
#include "vault/note_mark.h"

#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "i18n/i18n.h"
#include "platform/atomic_file.h"
#include "vault/delete.h"
#include "vault/files.h"
#include "vault/folder.h"
#include "vault/raw_json.h"
#include "vault/revision.h"
#include "vault/text.h"

namespace vault {

namespace {

// Accepts exactly 64 lowercase hex digits, the form note_digest returns. Uppercase is refused
// because digests are compared as plain strings.
bool is_digest(const nlohmann::json & v) {
    if (!v.is_string()) return false;
    const auto & s = v.get_ref<const std::string &>();
    if (s.size() != 2 * crypto_hash_sha256_BYTES) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Uses lstat so that a dangling symlink still counts as a taken name.
bool exists_no_follow(const fs::path & p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// 20240501T093000Z: sorts by time and is a plain file name everywhere.
std::string file_stamp() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge one; it becomes 0 instead.
    std::string iso = del::iso_utc(s < 0 ? 0 : static_cast<uint64_t>(s));  // 2024-05-01T09:30:00Z
    std::string out;
    for (char c : iso) {
        if (c != '-' && c != ':') out += c;
    }
    return out;
}

}  // namespace

std::string note_digest(std::string_view bytes) {
    // Hashing needs no random source, but the library wants to be started first.
    static const bool started = sodium_init() >= 0;
    (void)started;
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
    // 64 digits plus the terminating zero that sodium_bin2hex writes.
    char hex[2 * sizeof d + 1];
    return sodium_bin2hex(hex, sizeof hex, d, sizeof d);
}

// Answers a mark only when it is whole and current: with "rev" 7 in a sidecar now at revision 8 it
// answers nothing, just as for a missing or malformed mark.
std::optional<NoteMark> note_mark_of(std::string_view sidecar) {
    const auto members = raw_members(sidecar);
    if (!members) return std::nullopt;
    std::optional<std::string_view> raw;
    // Walks the raw members because an ordinary parse would hide a repeated key.
    for (const auto & m : *members) {
        if (m.key != "noteMark") continue;
        if (raw) return std::nullopt;  // given twice
        raw = m.value;
    }
    if (!raw) return std::nullopt;
    // Without exceptions, bad JSON gives a discarded value, which the object check then turns
    // away.
    const auto v = nlohmann::json::parse(*raw, nullptr, false);
    if (!v.is_object()) return std::nullopt;
    const auto rev = v.find("rev");
    const auto sha = v.find("sha256");
    if (rev == v.end() || !rev->is_number_unsigned() || sha == v.end() || !is_digest(*sha)) return std::nullopt;
    NoteMark mark{rev->get<uint64_t>(), sha->get<std::string>(), std::nullopt};
    // A mark carried over by a copy that did not write it belongs to an older revision.
    if (mark.rev == 0 || mark.rev != revision_of(sidecar)) return std::nullopt;
    // "over" may be absent, but a malformed one voids the whole mark.
    if (const auto over = v.find("over"); over != v.end()) {
        if (!is_digest(*over)) return std::nullopt;
        mark.over = over->get<std::string>();
    }
    return mark;
}

// The digests go in unescaped, so they must be plain hex. The rev must equal the revision of the
// sidecar that receives the member, or note_mark_of ignores it.
std::string note_mark_member(const NoteMark & mark) {
    std::string out = "\"noteMark\":{\"rev\":" + std::to_string(mark.rev) + ",\"sha256\":\"" + mark.sha256 + "\"";
    if (mark.over) out += ",\"over\":\"" + *mark.over + "\"";
    return out + "}";
}

// The order matters: bad UTF-8 is reported even when there is no readable sidecar. Without a valid
// mark there is nothing to compare with, so the note counts as Own; Changed needs a current mark
// whose digest differs.
NoteState note_state(const std::optional<std::string> & sidecar, const std::optional<std::string> & note) {
    if (!note) return NoteState::Own;
    if (!utf8_valid(*note)) return NoteState::Unreadable;
    if (!sidecar || !raw_members(*sidecar)) return NoteState::Alone;
    const auto mark = note_mark_of(*sidecar);
    if (!mark) return NoteState::Own;
    return note_digest(*note) == mark->sha256 ? NoteState::Own : NoteState::Changed;
}

const char * note_state_name(NoteState state) {
    switch (state) {
        case NoteState::Changed: return "changed";
        case NoteState::Unreadable: return "unreadable";
        case NoteState::Alone: return "alone";
        case NoteState::Own: break;
    }
    // Own has no name, so callers must expect a null pointer.
    return nullptr;
}

fs::path kept_dir(const fs::path & vault) { return hidden_dir(vault) / "kept"; }

bool note_can_go_to_trash(const fs::path & vault, std::string_view id) {
    return del::platform::can_trash(vault / (std::string(id) + ".md"));
}

// Flushes the file's content before the rename, so the kept name does not reach the disk ahead of
// its bytes. A flush or open error stops the move and leaves the file where it was.
Result<fs::path> keep_file(const fs::path & vault, std::string_view id, const fs::path & file, std::string_view extension) {
    const fs::path folder = kept_dir(vault);
    if (auto e = files::make_folders(folder)) return write_failed("make", folder, e);
    if (!files::Within(vault).holds(folder)) return write_failed("make", folder, files::leads_out());
    std::error_code synced;
    const int fd = files::open_regular(file, O_RDONLY, synced);
    if (fd >= 0) {
        // errno is saved before close can overwrite it.
        if (::fsync(fd) != 0) synced = {errno, std::generic_category()};
        ::close(fd);
    } else if (synced == std::errc::is_a_directory || synced == files::not_a_file()) {
        synced.clear();  // moved as it is, with nothing of its own to flush
    }
    if (synced) return write_failed("write", file, synced);
    const std::string stem = std::string(id) + "." + file_stamp();
    const std::string ext(extension);
    fs::path target = folder / (stem + ext);
    // The stamp counts whole seconds, so a second file within one second gets "-2", the next "-3".
    for (int n = 2; exists_no_follow(target); ++n) target = folder / (stem + "-" + std::to_string(n) + ext);
    if (auto e = files::rename(file, target)) return write_failed("place", target, e);
    platform::sync_folder(folder);
    return target;
}

// Keeps a copy, so the live sidecar stays in place; on success the scratch file itself has been
// moved away.
Result<fs::path> keep_sidecar(const fs::path & vault, std::string_view id, const fs::path & scratch) {
    const fs::path folder = kept_dir(vault);
    if (auto e = files::make_folders(folder)) return write_failed("make", folder, e);
    if (!files::Within(vault).holds(folder)) return write_failed("make", folder, files::leads_out());
    if (auto e = files::copy(sidecar_file(vault, id), scratch)) return write_failed("write", scratch, e);
    return keep_file(vault, id, scratch, ".json");
}

Result<KeptNote> keep_note(const fs::path & vault, std::string_view id) {
    const fs::path note = vault / (std::string(id) + ".md");
    // Taken before the move, since the path no longer leads to the note afterwards; it is what
    // finds the note again in the Trash.
    const auto moved = del::platform::identity_of(note);
    const auto trashed = del::platform::trash(note);
    if (!trashed) {
        KeptNote out{{}, true, {}};
        if (moved) {
            // When the entry cannot be found, put_back stays empty although the note was moved, so
            // test it before calling.
            if (auto entry = del::platform::find_moved(note, *moved)) {
                out.put_back = [note, entry = *entry, item = *moved] { return !del::platform::restore(entry, note, item); };
            }
        }
        return out;
    }
    std::string line = "[vault] move " + files::display(note) + " to the Trash: " + *trashed + "\n";
    std::fputs(line.c_str(), stderr);

    const fs::path folder = kept_dir(vault);
    const auto refused = [&](const std::string & reason) -> Result<KeptNote> {
        return fail(i18n::message("native.vault.keepFailed", {{"reason", reason}}));
    };
    if (auto e = files::make_folders(folder)) {
        log_failure("make", folder, e.message());
        return refused(e.message());
    }
    if (!files::Within(vault).holds(folder)) {
        log_failure("make", folder, files::leads_out().message());
        return refused(files::leads_out().message());
    }
    const std::string stem = std::string(id) + "." + file_stamp();
    fs::path target = folder / (stem + ".md");
    for (int n = 2; exists_no_follow(target); ++n) target = folder / (stem + "-" + std::to_string(n) + ".md");
    // The last step that can fail: every refusal up to here leaves the note in place.
    if (auto e = files::rename(note, target)) {
        log_failure("place", target, e.message());
        return refused(e.message());
    }
    // The rename changed two folders, so both are synced.
    platform::sync_folder(folder);
    platform::sync_folder(vault);
    return KeptNote{target, false, [target, note] {
                        // RENAME_NOREPLACE makes putting back fail rather than overwrite a note
                        // created at that path in the meantime.
                        if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, note.c_str(), RENAME_NOREPLACE) != 0) return false;
                        platform::sync_folder(note.parent_path());
                        return true;
                    }};
}

}  // namespace vault
