/*
 * Builds the pages of the session list from the JSON sidecars in the vault's hidden folders.
 * vault_page() reads the folders that read_dirs() names, keeps one row per session name, filters
 * by title, sorts, and cuts out the page after the cursor. row_of() derives a row from a sidecar
 * and its optional refine record, with gist_of() shortening a summary to a preview line; to_json()
 * gives rows and pages their wire form. Nothing is cached between calls, so a cursor carries a
 * position in the sort order rather than an index.
 */
#include "vault/listing.h"

#include <algorithm>
#include <map>
#include <set>

#include "vault/files.h"
#include "vault/folder.h"
#include "vault/ids.h"
#include "vault/search.h"
#include "vault/text.h"

namespace vault {

const char * const kBadCursor = "The cursor is not from an earlier page of this list.";

namespace {

using json = nlohmann::json;

// Null both for a missing key and for a value that is no object, so lookups can be chained through
// malformed sidecars without throwing. A key holding JSON null still gives a pointer. The pointer
// leads into `obj` and must not outlive it.
const json * member(const json & obj, const char * name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_of(const json & obj, const char * name) {
    auto * v = member(obj, name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::string string_or_empty(const json * v) { return v != nullptr && v->is_string() ? v->get<std::string>() : ""; }

// A step that is missing or has no status text counts as not open.
bool status_open(const json & record, const char * step) {
    auto * s = member(record, step);
    if (s == nullptr) return false;
    auto status = string_of(*s, "status");
    return status && (*status == "pending" || *status == "failed");
}

bool non_empty_container(const json * v) {
    return v != nullptr && (v->is_array() || v->is_object()) && !v->empty();
}

// Open steps and section errors mean pending at once. Otherwise, turns or section words in the
// record are pending until the sidecar's refinement carries the same "results" text: "r2" against
// "r1" is pending, "r2" against "r2" is not. Two missing values compare as equal empty strings,
// but a missing refinement object is pending.
bool refine_pending(const json & record, const json & sidecar) {
    if (status_open(record, "words") || status_open(record, "speakers")) return true;
    if (auto * e = member(record, "sectionErrors"); e && e->is_object() && !e->empty()) return true;
    if (non_empty_container(member(record, "turns")) || non_empty_container(member(record, "sectionWords"))) {
        auto * refinement = member(sidecar, "refinement");
        if (refinement == nullptr || !refinement->is_object()) return true;
        return string_or_empty(member(record, "results")) != string_or_empty(member(*refinement, "results"));
    }
    return false;
}

// Calls `f` for the entries of all sections in document order, passing over sections whose shape
// is wrong.
template <class F>
void each_entry(const json & sidecar, F f) {
    auto * sections = member(sidecar, "sections");
    if (sections == nullptr || !sections->is_array()) return;
    for (const auto & s : *sections) {
        auto * entries = member(s, "entries");
        if (entries == nullptr || !entries->is_array()) continue;
        for (const auto & e : *entries) f(e);
    }
}

std::u32string trim_start(std::u32string s) {
    size_t i = 0;
    while (i < s.size() && is_white(s[i])) ++i;
    return s.substr(i);
}

bool starts_with(const std::u32string & s, std::u32string_view p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

// Drops headings and list marks, joins the remaining words with single spaces and shortens the
// result. "# Notes", "- [ ] Call **Ann**" and "2. Ship it" on three lines give "Call Ann Ship it".
// Nothing is returned when no text remains.
std::optional<std::string> gist_of(std::string_view summary) {
    std::vector<std::u32string> words;
    size_t from = 0;
    // The bound includes the end, so an empty summary or a final line feed gives one last empty
    // line; the missing line feed then ends the loop.
    while (from <= summary.size()) {
        size_t lf = summary.find('\n', from);
        std::string_view raw = summary.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from);
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        std::u32string line = trim_white(std::u32string_view(utf8_decode(raw)));
        if (!line.empty() && line[0] != U'#') {
            if (starts_with(line, U"- [ ] ") || starts_with(line, U"- [x] ")) line = line.substr(6);
            // Markers are tried once each, in this order, so "- > quote" loses both. One must
            // stand alone or be followed by a space: "-5 degrees" and "**bold**" stay whole here.
            for (char32_t marker : {U'-', U'*', U'+', U'>'}) {
                if (!line.empty() && line[0] == marker && (line.size() == 1 || line[1] == U' ')) {
                    line = trim_start(line.substr(1));
                }
            }
            size_t digits = 0;
            while (digits < line.size() && line[digits] >= U'0' && line[digits] <= U'9') ++digits;
            // Digits go only when a full stop and a space follow: "12. Budget" becomes "Budget",
            // while "3.5 hours" and "2024 plans" stay.
            if (digits > 0 && line.compare(digits, 2, U". ") == 0) line = line.substr(digits + 2);
            for (auto & w : split_white(std::u32string_view(line))) words.push_back(std::move(w));
        }
        if (lf == std::string_view::npos) break;
        from = lf + 1;
    }
    std::u32string text;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i) text += U' ';
        text += words[i];
    }
    for (std::u32string_view cut : {U"**", U"__", U"`"}) {
        // The search resumes where the mark was erased, so marks standing side by side are all
        // found.
        for (size_t at = text.find(cut); at != std::u32string::npos; at = text.find(cut, at)) text.erase(at, cut.size());
    }
    text = trim_white(std::u32string_view(text));
    if (text.empty()) return std::nullopt;
    // Counted in code points, not bytes, so that text in other scripts gets the same length and no
    // character is split.
    if (text.size() <= 180) return utf8_encode(text);
    std::u32string head = text.substr(0, 180);
    const std::string head_bytes = utf8_encode(head);
    const size_t space = head_bytes.rfind(' ');
    // From here positions are bytes. The cut goes back to the last space if that lies at byte 91
    // or later; otherwise one long word would cost too much of the preview, and all 180 code
    // points stay. A space byte is never part of a longer UTF-8 sequence, so cutting there keeps
    // the text valid.
    std::string out = space != std::string::npos && space >= 91 ? head_bytes.substr(0, space) : head_bytes;
    // Removes what would look odd before the ellipsis: "the plan, " ends as "the plan…".
    while (!out.empty() && (out.back() == ' ' || out.back() == ',' || out.back() == '.' || out.back() == ':' ||
                            out.back() == ';')) {
        out.pop_back();
    }
    return out + "\u2026";
}

// Only a text "id" is required; other fields with a wrong type fall back to a default, so a
// damaged sidecar still gets a row. A null `record` means there is no refine record to judge.
std::optional<Meta> row_of(const json & s, const json * record) {
    auto id = string_of(s, "id");
    if (!id) return std::nullopt;
    Meta m;
    m.id = *id;
    m.title = string_of(s, "title").value_or("Meeting");
    m.createdAt = string_of(s, "createdAt").value_or("");
    m.updatedAt = string_of(s, "updatedAt").value_or(m.createdAt);
    // This is the sort key of the list, hence the fallback to the update time when no creation
    // time is stored.
    m.meetingAt = !m.createdAt.empty() ? m.createdAt : m.updatedAt;
    m.phase = string_of(s, "phase").value_or("done");
    if (auto * e = member(s, "elapsed"); e && e->is_number()) m.elapsed = e->get<double>();

    // Ids of the speakers flagged "auto". They count as unnamed voices below and are left out of
    // the people.
    std::set<std::string> autos;
    if (auto * sp = member(s, "speakers"); sp && sp->is_array()) {
        for (const auto & p : *sp) {
            auto * a = member(p, "auto");
            auto pid = string_of(p, "id");
            if (a && a->is_boolean() && a->get<bool>() && pid) autos.insert(*pid);
        }
    }
    // Sets, so a speaker counts once however many entries they have: entries by auto speakers A, A
    // and B give two unnamed voices. Entries with the source "seed" count towards `unnamed` but
    // not as having spoken.
    std::set<std::string> unnamed, spoke;
    each_entry(s, [&](const json & e) {
        const auto src = string_of(e, "src");
        if (src && *src == "room") m.attached = true;
        auto sid = string_of(e, "speakerId");
        if (!sid) return;
        if (autos.count(*sid)) unnamed.insert(*sid);
        if (!src || *src != "seed") spoke.insert(*sid);
    });
    if (!autos.empty()) m.unnamedVoices = static_cast<uint32_t>(unnamed.size());

    if (record != nullptr && refine_pending(*record, s)) m.refinePending = true;
    if (auto * a = member(s, "audio"); a && a->is_array() && !a->empty()) m.hasRecording = true;
    if (auto * secs = member(s, "sections"); secs && secs->is_array()) {
        for (const auto & sec : *secs) {
            auto t = string_of(sec, "title");
            // A missing title is kept as an empty string, so that positions here match those of
            // the sections.
            m.sectionTitles.push_back(t ? trim_white(std::string_view(*t)) : "");
        }
    }
    if (auto * sp = member(s, "speakers"); sp && sp->is_array()) {
        for (const auto & p : *sp) {
            auto * a = member(p, "auto");
            if (a && a->is_boolean() && a->get<bool>()) continue;
            auto pid = string_of(p, "id");
            auto name = string_of(p, "name");
            // Relies on `spoke`, which the pass over the entries above has filled: a named speaker
            // without an entry of their own is not listed.
            if (!pid || !spoke.count(*pid) || !name) continue;
            std::string trimmed = trim_white(std::string_view(*name));
            if (!trimmed.empty()) m.people.push_back(trimmed);
        }
    }
    if (auto * a = member(s, "attached"); a && a->is_boolean() && a->get<bool>()) m.attached = true;

    if (auto * secs = member(s, "sections"); secs && secs->is_array()) {
        for (const auto & sec : *secs) {
            auto * summary = member(sec, "summary");
            if (summary == nullptr) continue;
            auto text = string_of(*summary, "text");
            if (!text || trim_white(std::string_view(*text)).empty()) continue;
            // The first section with a non-blank summary decides, even when that summary holds
            // only headings and so gives no gist.
            m.gist = gist_of(*text);
            break;
        }
    }
    return m;
}

// Fields at their default are left out, so a reader must take a missing key as zero, false or
// empty. The ordered type writes the keys in the order they are set here.
nlohmann::ordered_json to_json(const Meta & m) {
    nlohmann::ordered_json r;
    r["id"] = m.id;
    r["title"] = m.title;
    r["createdAt"] = m.createdAt;
    r["updatedAt"] = m.updatedAt;
    r["meetingAt"] = m.meetingAt;
    r["phase"] = m.phase;
    r["elapsed"] = m.elapsed;
    if (m.unnamedVoices > 0) r["unnamedVoices"] = m.unnamedVoices;
    if (m.refinePending) r["refinePending"] = true;
    if (m.hasRecording) r["hasRecording"] = true;
    if (!m.sectionTitles.empty()) r["sectionTitles"] = m.sectionTitles;
    if (!m.people.empty()) {
        auto people = nlohmann::ordered_json::array();
        for (const auto & n : m.people) people.push_back({{"name", n}});
        r["people"] = people;
    }
    if (m.attached) r["attached"] = true;
    if (m.gist) r["gist"] = *m.gist;
    return r;
}

nlohmann::ordered_json to_json(const VaultPage & page) {
    auto items = nlohmann::ordered_json::array();
    for (const auto & m : page.items) items.push_back(to_json(m));
    nlohmann::ordered_json r;
    r["items"] = std::move(items);
    // Always present, unlike a row's optional fields: null tells the reader that this is the last
    // page.
    r["next"] = page.next ? nlohmann::ordered_json(*page.next) : nlohmann::ordered_json(nullptr);
    r["total"] = page.total;
    return r;
}

Result<VaultPage> vault_page(std::optional<std::string_view> q, std::optional<std::string_view> after,
                             std::optional<uint64_t> limit) {
    uint64_t size = limit.value_or(30);
    // A limit of 0 gives one row and 500 gives 100. The lower bound keeps paging moving, as an
    // empty page would carry no cursor.
    size = std::clamp<uint64_t>(size, 1, 100);

    std::optional<std::pair<std::string, std::string>> cursor;
    if (after && !after->empty()) {
        // A row's time is whatever its sidecar holds, the separator
        // included; an id that passes the rule never holds one.
        const size_t sep = after->rfind('\x1f');
        if (sep == std::string_view::npos) return fail(kBadCursor);
        std::string at(after->substr(0, sep)), id(after->substr(sep + 1));
        // The id part must pass the same rule as the listed ids, or the cursor cannot have come
        // from a row.
        if (!safe(id)) return fail(kBadCursor);
        cursor = std::make_pair(std::move(at), std::move(id));
    }
    std::vector<std::u32string> terms;
    // Terms and titles go through the same searchable() form, so that they can be compared
    // directly.
    for (const auto & t : split_white(q.value_or(""))) terms.push_back(searchable(t));

    auto folders = read_dirs();
    if (!folders) return fail(folders.error());

    std::vector<Meta> rows;
    std::set<std::string> seen;  // names listed from earlier folders
    for (const auto & V : *folders) {
        // One row per name: a sync client or file system that stores names
        // decomposed can leave a session's files under both forms of its id.
        // The composed form, the one this program saves under, stands for
        // the name; the other form's files are left as they are.
        std::map<std::string, Meta> here;
        std::error_code e;
        const files::Within within(V);
        fs::directory_iterator it(hidden_dir(V), e);
        // A hidden folder that cannot be opened is passed over, and the other folders are still
        // listed.
        if (e) continue;
        for (; it != fs::directory_iterator(); it.increment(e)) {
            if (e) break;
            const fs::path p = it->path();
            std::error_code le;
            // Only entries that are links need resolving. The hidden folder itself was checked
            // against the vault when read_dirs() chose the folders.
            if (it->is_symlink(le) && !within.holds(p)) continue;  // a link out of the vault
            const std::string name = p.filename().native();
            if (p.extension() != ".json") continue;
            // Refine records lie beside the sidecars and also end in ".json". The length test
            // comes first because the subtraction would wrap around for a shorter name.
            if (name.size() >= 12 && name.compare(name.size() - 12, 12, ".refine.json") == 0) continue;
            std::error_code re;
            std::string text = files::read_regular(p, re);
            if (re) continue;
            // With exceptions turned off, broken JSON gives a discarded value, and the file is
            // skipped instead of ending the whole listing.
            json doc = json::parse(text, nullptr, false);
            if (doc.is_discarded() || !string_of(doc, "id")) continue;
            // The row stands for the file it was read from: a sidecar edited
            // to name another id still lists (and opens) as its own session,
            // and never hides the session it names.
            const std::string id = p.stem().native();
            if (!safe(id)) continue;
            const std::string key = id_key(id);
            // An earlier folder already lists this name, in either form, so its row stands.
            if (seen.count(key)) continue;
            // Makes the choice independent of the order in which the directory is read: the
            // composed form replaces whatever is there, and between two other forms the smaller id
            // wins.
            if (auto had = here.find(key);
                had != here.end() && id != key && (had->second.id == key || had->second.id < id))
                continue;
            // Read only once the row is known to be wanted. A record that is absent, unreadable or
            // broken leaves the session listed without a pending mark.
            std::optional<json> record;
            {
                std::error_code fe;
                std::string rtext = files::read_within(V, hidden_dir(V) / (id + ".refine.json"), fe);
                if (!fe) {
                    json r = json::parse(rtext, nullptr, false);
                    if (!r.is_discarded()) record = std::move(r);
                }
            }
            auto row = row_of(doc, record ? &*record : nullptr);
            if (!row) continue;
            row->id = id;
            here.insert_or_assign(key, std::move(*row));
        }
        // Names enter `seen` only after the whole folder is read. Added earlier, they would block
        // the second form of an id before the preference above could choose between the two.
        for (auto & [key, row] : here) {
            seen.insert(key);
            rows.push_back(std::move(row));
        }
    }

    std::vector<Meta> passing;
    for (auto & r : rows) {
        const std::u32string title = searchable(r.title);
        bool ok = true;
        // All terms must occur in the title, in any order and also inside words. Without terms
        // every row passes.
        for (const auto & t : terms) {
            if (title.find(t) == std::u32string::npos) {
                ok = false;
                break;
            }
        }
        if (ok) passing.push_back(std::move(r));
    }
    // Newest first, with times compared as text; the id settles ties, so that the order is total.
    // The cursor test below must follow this same order, or pages would repeat or skip rows.
    std::stable_sort(passing.begin(), passing.end(), [](const Meta & a, const Meta & b) {
        if (a.meetingAt != b.meetingAt) return a.meetingAt > b.meetingAt;
        return a.id < b.id;
    });

    VaultPage page;
    // Counts the matches of all pages, not just those from the cursor on.
    page.total = passing.size();
    size_t start = 0;
    if (cursor) {
        // Starts at the first row that sorts after the cursor, so paging goes on even when the
        // cursor's own session is gone. With rows (T3, a), (T2, b), (T2, c) and the cursor (T2,
        // b), it starts at index 2. When no row sorts after it, the page is empty.
        start = passing.size();
        for (size_t i = 0; i < passing.size(); ++i) {
            const Meta & r = passing[i];
            if (r.meetingAt < cursor->first || (r.meetingAt == cursor->first && r.id > cursor->second)) {
                start = i;
                break;
            }
        }
    }
    const size_t end = std::min<size_t>(passing.size(), start + size);
    for (size_t i = start; i < end; ++i) page.items.push_back(passing[i]);
    // A cursor is given only when rows remain: of 45 matches at size 30, the first page ends at 30
    // and gets one, the second ends at 45 and gets none.
    if (!page.items.empty() && end < passing.size()) {
        page.next = page.items.back().meetingAt + "\x1f" + page.items.back().id;
    }
    return page;
}

}  // namespace vault
