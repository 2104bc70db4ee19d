#include "vault/delete.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>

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

uint64_t now_ms() {
    {
        std::lock_guard<std::mutex> g(hooks_lock);
        if (clock_override) return clock_override();
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

bool busy(const std::string & id) {
    std::function<bool(const std::string &)> check;
    {
        std::lock_guard<std::mutex> g(hooks_lock);
        check = busy_check;
    }
    return check && check(id);
}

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

Status discard(const fs::path & path, uint64_t & counter) {
    if (!exists_no_follow(path)) return {};
    if (auto error = platform::trash(path)) {
        std::string line = "[vault] move " + files::display(path) + " to the Trash: " + *error + "\n";
        std::fputs(line.c_str(), stderr);
        return catalogue("native.vault.trashFailed");
    }
    ++counter;
    return {};
}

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

Result<std::string> without_recordings(std::string_view sidecar, std::string_view when) {
    auto out = with_members_replaced(sidecar, {"recordingDeleted", "audioFormat", "audioFormats", "audio"},
                                     "\"recordingDeleted\":\"" + std::string(when) + "\"");
    if (!out) return fail(kInvalidDocument);
    return std::move(*out);
}

Result<Deleted> vault_delete(std::string_view id, Discard what) {
    auto folders = read_dirs();
    if (!folders) return fail(folders.error());
    if (!safe(id)) return fail(kInvalidId);
    const std::string sid(id);
    if (busy(sid)) return catalogue("native.vault.deleteBusy");
    std::vector<fs::path> kept;
    for (const auto & v : *folders) {
        if (holds_session(v, id)) kept.push_back(v);
    }
    if (kept.empty()) return catalogue("native.vault.noSession");

    const uint64_t g = now_ms() + 1;
    Deleted out{sid, what, 0};
    for (const auto & V : kept) {
        const fs::path note = V / (sid + ".md");
        const fs::path audio = audio_dir(V, id);
        raise_floor(note, g);
        raise_floor(audio, g);
        for (const FenceRef & f : fences_in(audio)) {
            std::lock_guard<std::mutex> l(f->lock);
            f->value = std::max(f->value, g);
        }
        if (auto gone = discard(audio, out.trashed); !gone) return fail(gone.error());
        if (auto gone = discard(hidden_dir(V) / (sid + ".refine.json"), out.trashed); !gone) return fail(gone.error());

        if (what == Discard::Recording) {
            Session s = read_session(V, id);
            if (!s.sidecar) continue;
            std::string new_note = without_recording_embeds(s.note.value_or(""), id);
            auto new_sidecar = without_recordings(*s.sidecar, iso_utc(g / 1000));
            if (!new_sidecar) return fail(new_sidecar.error());
            CommitOutcome c = commit_doc(V, id, new_note, *new_sidecar, g);
            if (c.kind == CommitOutcome::Failed || c.kind == CommitOutcome::NotePending) return fail(c.message);
        } else {
            FenceRef f = fence_of(note);
            std::lock_guard<std::mutex> l(f->lock);
            f->value = std::max(f->value, g);
            for (const auto & x : pending_exports(V, id)) {
                if (auto gone = discard(x.path, out.trashed); !gone) return fail(gone.error());
            }
            if (auto gone = discard(note, out.trashed); !gone) return fail(gone.error());
            if (auto gone = discard(sidecar_file(V, id), out.trashed); !gone) return fail(gone.error());
        }
    }
    note_change();
    return out;
}

}  // namespace vault::del
