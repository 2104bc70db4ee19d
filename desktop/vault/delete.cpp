/*
 * Moves a session's files, or only its recordings, to the Trash and can put them back. A deletion
 * first raises floors and fences to its own stamp, then moves the files one at a time, noting what
 * each moved item was, and keeps that record in last_deletions under the session id. An undo takes
 * the record out, restores its items and, after a deletion of recordings, has note and sidecar
 * link them again. The records live only in memory, so an undo is not possible after a restart.
 * hooks_lock guards the installed busy check and clock, undo_lock the records.
 */
#include "vault/delete.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "i18n/i18n.h"
#include "vault/changes.h"
#include "vault/commit.h"
#include "vault/fence.h"
#include "vault/files.h"
#include "vault/folder.h"
#include "vault/ids.h"
#include "vault/raw_json.h"
#include "vault/recordings.h"
#include "vault/revision.h"
#include "vault/text.h"

namespace vault::del {

namespace {

std::mutex hooks_lock;
std::function<bool(const std::string &)> busy_check;
std::function<uint64_t()> clock_override;

// The override is called with hooks_lock held, and that mutex is not recursive: an override must
// not call set_clock, set_busy_check or anything else that takes the lock.
uint64_t now_ms() {
    {
        std::lock_guard<std::mutex> g(hooks_lock);
        if (clock_override) return clock_override();
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // A system clock set before 1970 gives a negative count, which would turn into a huge unsigned
    // stamp; it counts as 0 instead.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The check is copied under the lock and called after its release, so it may run long or install
// another check without blocking on hooks_lock. With no check installed the answer is false.
bool busy(const std::string & id) {
    std::function<bool(const std::string &)> check;
    {
        std::lock_guard<std::mutex> g(hooks_lock);
        check = busy_check;
    }
    return check && check(id);
}

// What the last deletion of each session put into the Trash, for
// vault_undelete. Entries older than kUndoFor are dropped on the next use.
struct Taken {
    fs::path original;
    platform::Trashed entry;
    platform::Identity moved;
};
// at_ms is the generation of the deletion, one ms past the clock at its start. vaults lists the
// folders that held the session, taken only the items found again in the Trash after their move.
struct LastDeletion {
    uint64_t at_ms = 0;
    Discard what = Discard::Session;
    std::vector<fs::path> vaults;
    std::vector<Taken> taken;
};

std::mutex undo_lock;
std::map<std::string, LastDeletion> last_deletions;

uint64_t undo_ms() { return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kUndoFor).count()); }

// Expiry is judged by the new deletion's stamp and covers the records of all sessions. A deletion
// that moved nothing which can be taken back stores no record, so an earlier one of the same
// session that is still in time stays usable.
void remember(const std::string & id, LastDeletion d) {
    std::lock_guard<std::mutex> g(undo_lock);
    std::erase_if(last_deletions, [&](const auto & kv) { return d.at_ms > kv.second.at_ms + undo_ms(); });
    if (!d.taken.empty()) last_deletions.insert_or_assign(id, std::move(d));
}

// The record leaves the map even when it turns out to be too old, so it can be used once. With
// at_ms 1000 and 120 s to undo, a call at 121000 still gets it and one at 121001 does not.
std::optional<LastDeletion> take_back(const std::string & id, uint64_t now) {
    std::lock_guard<std::mutex> g(undo_lock);
    auto it = last_deletions.find(id);
    if (it == last_deletions.end()) return std::nullopt;
    LastDeletion d = std::move(it->second);
    last_deletions.erase(it);
    if (now > d.at_ms + undo_ms()) return std::nullopt;
    return d;
}

// lstat looks at the name itself, so a link whose target is gone still counts as there and is
// moved like a file.
bool exists_no_follow(const fs::path & p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool holds_session(const fs::path & vault, std::string_view id) {
    return exists_no_follow(sidecar_file(vault, id)) || exists_no_follow(vault / (std::string(id) + ".md")) ||
           !pending_exports(vault, id).empty();
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t & y, unsigned & m, unsigned & d) {
    // Counts from 0000-03-01, so that a leap day is the last day of its year, in eras of 400 years
    // or 146097 days. For 2024-05-01, day 19844: z is 739312, era 5, doe 8827, yoe 24, doy 61 and
    // mp 2, which gives day 1, month 5 and year 24 + 2000. January and February have mp 10 and 11
    // and belong to the next civil year, hence the 1 added at the end.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

std::optional<Discard> discard_from(std::string_view text) {
    if (text == "session") return Discard::Session;
    if (text == "recording") return Discard::Recording;
    return std::nullopt;
}

const char * discard_name(Discard what) { return what == Discard::Session ? "session" : "recording"; }

void set_busy_check(std::function<bool(const std::string &)> check) {
    std::lock_guard<std::mutex> g(hooks_lock);
    busy_check = std::move(check);
}

void testing::set_clock(std::function<uint64_t()> now) {
    std::lock_guard<std::mutex> g(hooks_lock);
    clock_override = std::move(now);
}

std::string iso_utc(uint64_t seconds) {
    const int64_t days = static_cast<int64_t>(seconds / 86400);
    const uint64_t rest = seconds % 86400;
    int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), m, d,
                  static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                  static_cast<unsigned>(rest % 60));
    return buf;
}

namespace {

// A path with nothing at it is a success and is not counted, so callers can pass files that a
// session may not have. With a null record the move is made but cannot be taken back through
// vault_undelete.
Status discard_into(const fs::path & path, uint64_t & counter, LastDeletion * record) {
    if (!exists_no_follow(path)) return {};
    // Must be read before the move, because afterwards nothing stands at the path to read it from.
    const auto moved = platform::identity_of(path);
    if (auto error = platform::trash(path)) {
        std::string line = "[vault] move " + files::display(path) + " to the Trash: " + *error + "\n";
        std::fputs(line.c_str(), stderr);
        return catalogue("native.vault.trashFailed");
    }
    // Counts the move even when the item is then not found in the Trash, so the count can be
    // higher than what an undo is able to restore.
    ++counter;
    // Only the item itself can be taken back: found by what it was, never
    // by a record in the Trash, which others may have written.
    if (record && moved) {
        if (auto entry = platform::find_moved(path, *moved)) record->taken.push_back({path, *entry, *moved});
    }
    return {};
}

}  // namespace

Status discard(const fs::path & path, uint64_t & counter) { return discard_into(path, counter, nullptr); }

// Drops a line only when it starts with the prefix in its first column and ends in "]]", white
// space after that aside. With id s1, the lines "a", "![[s1.audio/x.m4a]]", "" and "b" become "a"
// and "b". Of two empty lines after an embed the second stays.
std::string without_recording_embeds(std::string_view note, std::string_view id) {
    const std::string prefix = "![[" + std::string(id) + ".audio/";
    std::vector<std::string_view> pieces;
    size_t from = 0;
    while (true) {
        size_t lf = note.find('\n', from);
        if (lf == std::string_view::npos) {
            pieces.push_back(note.substr(from));
            break;
        }
        pieces.push_back(note.substr(from, lf - from));
        from = lf + 1;
    }
    auto is_embed = [&](std::string_view line) {
        if (line.substr(0, prefix.size()) != prefix) return false;
        std::string trimmed = trim_white(line);  // the start is "!" already
        return trimmed.size() >= 2 && trimmed.compare(trimmed.size() - 2, 2, "]]") == 0;
    };
    std::string out;
    // A flag rather than a test for empty output: when the first kept line is itself empty, its
    // line break must still be written before the next one.
    bool first = true;
    bool skip_empty = false;
    for (std::string_view piece : pieces) {
        if (is_embed(piece)) {
            skip_empty = true;
            continue;
        }
        if (skip_empty && piece.empty()) {
            skip_empty = false;
            continue;
        }
        skip_empty = false;
        if (!first) out += '\n';
        out += piece;
        first = false;
    }
    return out;
}

// The time is put between quotes without escaping, so it must hold no quote, backslash or control
// character; the text from iso_utc fits.
Result<std::string> without_recordings(std::string_view sidecar, std::string_view when) {
    auto out = with_members_replaced(sidecar, {"recordingDeleted", "audioFormat", "audioFormats", "audio"},
                                     "\"recordingDeleted\":\"" + std::string(when) + "\"");
    if (!out) return fail(kInvalidDocument);
    return std::move(*out);
}

Result<Deleted> vault_delete(std::string_view id, Discard what) {
    auto folders = read_dirs();
    if (!folders) return fail(folders.error());
    if (!session_safe(id)) return fail(kInvalidId);
    const std::string sid(id);
    if (busy(sid)) return catalogue("native.vault.deleteBusy");
    std::vector<fs::path> kept;
    std::vector<std::string> named;  // by folder of `kept`: the form of the id its files have
    for (const auto & v : *folders) {
        const std::string fid = file_id(v, id, std::nullopt);
        if (holds_session(v, fid)) {
            kept.push_back(v);
            named.push_back(fid);
        }
    }
    if (kept.empty()) return catalogue("native.vault.noSession");

    // A fence admits a generation equal to its value. One past the clock therefore shuts out
    // writes stamped up to this very millisecond, while the deletion's own commit with g still
    // passes the floor it raised.
    const uint64_t g = now_ms() + 1;
    LastDeletion record{g, what, kept, {}};
    Deleted out{sid, what, 0};
    // Whatever went to the Trash can be taken back, also when a later step fails.
    const auto done = [&](Result<Deleted> r) {
        // Moves the record away, so this may run only once, as the last step before returning.
        // Each return after the first possible move has to go through it, or the files moved so
        // far could not be taken back.
        remember(sid, std::move(record));
        note_change();
        return r;
    };
    const auto trash_it = [&](const fs::path & path) { return discard_into(path, out.trashed, &record); };
    for (size_t i = 0; i < kept.size(); ++i) {
        const fs::path & V = kept[i];
        const std::string & fid = named[i];
        const fs::path note = V / (fid + ".md");
        const fs::path audio = audio_dir(V, fid);
        // A fence also starts from the floor of its parent folder, so the floor on the audio
        // folder covers recordings in it that have no fence yet.
        raise_floor(note, g);
        raise_floor(audio, g);
        // Late writes under the id as asked stay out too.
        if (fid != sid) {
            raise_floor(V / (sid + ".md"), g);
            raise_floor(audio_dir(V, id), g);
            FenceRef f = fence_of(V / (sid + ".md"));
            std::lock_guard<std::mutex> l(f->lock);
            f->value = std::max(f->value, g);
            for (const FenceRef & a : fences_in(audio_dir(V, id))) {
                std::lock_guard<std::mutex> al(a->lock);
                a->value = std::max(a->value, g);
            }
        }
        // Floors reach only fences made later, so those that exist are raised one by one. This
        // comes after raise_floor: a fence made in between already starts from the new floor, and
        // one made before is in the list.
        for (const FenceRef & f : fences_in(audio)) {
            std::lock_guard<std::mutex> l(f->lock);
            f->value = std::max(f->value, g);
        }
        if (auto gone = trash_it(audio); !gone) return done(fail(gone.error()));
        if (auto gone = trash_it(hidden_dir(V) / (fid + ".refine.json")); !gone) return done(fail(gone.error()));

        if (what == Discard::Recording) {
            Session s = read_session(V, fid);
            // Without a sidecar there is no pair to rewrite; the recordings are in the Trash
            // already and the note stays as it is.
            if (!s.sidecar) continue;
            // The note links them under the form of the name its files
            // have, or under the other one a page held when it wrote it.
            std::string new_note = s.note.value_or("");
            for (const std::string & form : {composed(fid), decomposed(fid)})
                new_note = without_recording_embeds(new_note, form);
            auto new_sidecar = without_recordings(*s.sidecar, iso_utc(g / 1000));
            if (!new_sidecar) return done(fail(new_sidecar.error()));
            // The recordings went first, so when this commit fails they are still in the record
            // that done keeps and can be restored.
            CommitOutcome c = commit_doc(V, fid, new_note, *new_sidecar, g, NoteSource::Derived, s.note);
            if (c.kind == CommitOutcome::Failed || c.kind == CommitOutcome::NotePending) return done(fail(c.message));
        } else {
            // The note's fence stays locked until exports, note and sidecar have been moved, so a
            // writer that takes the same lock cannot put one of them back in between.
            FenceRef f = fence_of(note);
            std::lock_guard<std::mutex> l(f->lock);
            f->value = std::max(f->value, g);
            for (const auto & x : pending_exports(V, fid)) {
                if (auto gone = trash_it(x.path); !gone) return done(fail(gone.error()));
            }
            if (auto gone = trash_it(note); !gone) return done(fail(gone.error()));
            // The sidecar goes last. When an earlier move fails it is still in place,
            // holds_session finds the session again, and the deletion can be repeated.
            if (auto gone = trash_it(sidecar_file(V, fid)); !gone) return done(fail(gone.error()));
        }
    }
    return done(out);
}

Result<Undeleted> vault_undelete(std::string_view id) {
    if (!safe(id)) return fail(kInvalidId);
    const std::string sid(id);
    auto record = take_back(sid, now_ms());
    if (!record) return catalogue("native.vault.undoGone");
    Undeleted out{sid, record->what, 0};
    std::optional<std::string> first_error;
    // One failure does not stop the others. If two of three items come back, the change is
    // announced and the answer is still an error, with the first reason; the record is used up by
    // then, so a second call finds nothing to undo.
    for (const Taken & t : record->taken) {
        if (auto error = platform::restore(t.entry, t.original, t.moved)) {
            std::string line = "[vault] take " + files::display(t.original) + " back from the Trash: " + *error + "\n";
            std::fputs(line.c_str(), stderr);
            if (!first_error) first_error = *error;
            continue;
        }
        ++out.restored;
    }
    // The restored files alone are not linked anywhere, since the deletion rewrote note and
    // sidecar without them. The pair is written again in each folder, and its outcome does not
    // change the answer.
    if (record->what == Discard::Recording) {
        for (const auto & V : record->vaults) {
            const std::string fid = file_id(V, id, std::nullopt);
            (void)with_recordings_back(V, fid, read_session(V, fid));
        }
    }
    if (out.restored) note_change();
    if (first_error) return fail(i18n::message("native.vault.undoFailed", {{"reason", *first_error}}));
    return out;
}

namespace {

// A section heading as it reads whatever form another app gave it: the text after "##",
// closing "#" run, the escape of an embed-like title and white space taken away, in one
// Unicode form and folded; nothing for a line that is no section heading.
std::optional<std::u32string> heading_key(std::string_view line) {
    if (line.rfind("##", 0) != 0) return std::nullopt;
    std::u32string text = utf8_decode(composed(line.substr(2)));
    // White space must follow the two signs, so "### x" is no section heading, while a bare "##"
    // gives an empty key.
    if (!text.empty() && !is_white(text.front())) return std::nullopt;
    text = trim_white(text);
    const size_t closer = text.find_last_not_of(U'#');
    // A closing run counts only after white space: "a   b ##" is cut to "a   b" and later joined
    // to "a b", but "c#" keeps its sign as part of the title.
    if (closer != std::u32string::npos && closer + 1 < text.size() && is_white(text[closer])) text = trim_white(text.substr(0, closer));
    if (text.rfind(U"\\![[", 0) == 0) text.erase(0, 1);
    std::u32string key;
    for (const auto & piece : split_white(std::u32string_view(folded(text)))) key += (key.empty() ? U"" : U" ") + piece;
    return key;
}

}  // namespace

// Splits at line feeds and joins the same way, so a note that gets no embed comes back byte for
// byte. For "## A", "> p", "", "text", the embed and an empty line go in before "text".
std::string with_recording_embeds(std::string_view note, std::string_view id, const std::vector<Embed> & embeds) {
    std::vector<std::string> lines;
    for (size_t from = 0;;) {
        const size_t lf = note.find('\n', from);
        lines.emplace_back(note.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from));
        if (lf == std::string_view::npos) break;
        from = lf + 1;
    }
    // Headings are looked for in order, each after the one found before it.
    size_t from = 0;
    for (const Embed & e : embeds) {
        // Taken anew for each section, because an insertion can invalidate iterators into lines.
        const auto start = lines.begin() + static_cast<std::ptrdiff_t>(from);
        auto heading = std::find(start, lines.end(), "## " + e.title);
        if (heading == lines.end()) {
            // As the note writes the title (on one line), or as another app rewrote its heading.
            const auto want = heading_key("## " + e.title);
            // A line that is no heading has no key and cannot equal want, which is built from a
            // heading and so has one.
            heading = std::find_if(start, lines.end(), [&](const std::string & l) { return heading_key(l) == want; });
        }
        if (heading == lines.end()) continue;
        size_t at = static_cast<size_t>(heading - lines.begin()) + 1;
        // The next search starts below this heading, so two sections with the same title get the
        // first and the second such heading. A title that is not found leaves the position alone,
        // and later sections can still match.
        from = at;
        while (at < lines.size() && lines[at].rfind("> ", 0) == 0) ++at;
        if (at < lines.size() && lines[at].empty()) ++at;
        const std::string embed = "![[" + std::string(id) + ".audio/" + e.section + "." + e.format + "]]";
        if (at < lines.size() && trim_white(lines[at]) == embed) continue;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), {embed, ""});
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

Session with_recordings_back(const fs::path & vault, std::string_view id, Session session) {
    // Most loads: nothing was deleted, and nothing needs to be parsed.
    if (!session.sidecar || !session.note || session.sidecar->find("\"recordingDeleted\"") == std::string::npos) return session;
    // Parses without exceptions; broken text gives a value that is no object. The quick search
    // above can also hit nested or quoted text, so the member is looked for at the top level here.
    const auto doc = nlohmann::json::parse(*session.sidecar, nullptr, false);
    if (!doc.is_object() || !doc.contains("recordingDeleted")) return session;

    // The recordings in the session's folder, by section: .m4a before .wav.
    std::map<std::string, std::string> formats;
    const fs::path folder = audio_dir(vault, id);
    const files::Within within(vault);
    std::error_code ec;
    // A missing or unreadable folder sets ec and ends the loop; with no recordings found, the
    // session is answered as it came.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path f = it->path();
        const std::string ext = f.extension().string(), section = f.stem().string();
        if ((ext != ".m4a" && ext != ".wav") || !safe(section) || !files::is_file(f) || !within.holds(f)) continue;
        // Folder entries come in no fixed order, so whichever of the two files is met first, the
        // section ends up with m4a.
        auto [slot, fresh] = formats.try_emplace(section, ext.substr(1));
        if (!fresh && ext == ".m4a") slot->second = "m4a";
    }
    std::vector<Embed> embeds;
    const auto sections = doc.find("sections");
    if (sections != doc.end() && sections->is_array()) {
        // Follows the order of the sidecar's sections, which with_recording_embeds relies on when
        // it searches headings downwards. A recording whose name matches no section is left out.
        for (const auto & sec : *sections) {
            if (!sec.is_object() || !sec.contains("id") || !sec["id"].is_string()) continue;
            const std::string sec_id = sec["id"].get<std::string>();
            auto f = formats.find(sec_id);
            if (f == formats.end()) continue;
            const std::string title = sec.contains("title") && sec["title"].is_string() ? sec["title"].get<std::string>() : "";
            embeds.push_back({sec_id, title, f->second});
        }
    }
    if (embeds.empty()) return session;

    size_t m4a = 0;
    for (const auto & e : embeds) m4a += e.format == "m4a";
    // The format of at least half of the recordings, m4a on a tie; only the others are listed one
    // by one. With s1 and s3 in m4a and s2 in wav, 4 >= 3 makes m4a common and audioFormats holds
    // only s2.
    const std::string common = 2 * m4a >= embeds.size() ? "m4a" : "wav";
    nlohmann::json audio = nlohmann::json::array(), differing = nlohmann::json::object();
    for (const auto & e : embeds) {
        audio.push_back(e.section);
        if (e.format != common) differing[e.section] = e.format;
    }
    std::string tail = "\"audio\":" + audio.dump() + ",\"audioFormat\":\"" + common + "\"";
    if (!differing.empty()) tail += ",\"audioFormats\":" + differing.dump();
    auto sidecar = with_members_replaced(*session.sidecar, {"recordingDeleted", "audioFormat", "audioFormats", "audio"}, tail);
    if (!sidecar) return session;
    const std::string note = with_recording_embeds(*session.note, id, embeds);
    // Stamped one past the clock like the deletion, so it reaches the floor which that deletion
    // raised unless the clock was set back.
    const CommitOutcome c = commit_doc(vault, id, note, *sidecar, now_ms() + 1, NoteSource::Derived, session.note);
    if (c.kind != CommitOutcome::Written && c.kind != CommitOutcome::NotePending) {
        std::string line = "[vault] link the recordings of " + std::string(id) + " again: " +
                           (c.kind == CommitOutcome::Stale ? std::string("a newer save came first") : c.message) + "\n";
        std::fputs(line.c_str(), stderr);
        return session;
    }
    return read_session(vault, id);
}

}  // namespace vault::del
