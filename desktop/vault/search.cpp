#include "vault/search.h"

#include <algorithm>
#include <set>

#include "vault/commit.h"
#include "vault/files.h"
#include "vault/revision.h"
#include "vault/text.h"

namespace vault {

namespace {

using json = nlohmann::json;

std::string title_from_heading(std::string_view text, std::string_view id) {
    size_t from = 0;
    while (from <= text.size()) {
        size_t lf = text.find('\n', from);
        std::string_view line = text.substr(from, lf == std::string_view::npos ? std::string_view::npos : lf - from);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= 2 && line[0] == '#' && line[1] == ' ') {
            std::string rest = trim_white(line.substr(2));
            return rest.empty() ? std::string(id) : rest;
        }
        if (lf == std::string_view::npos) break;
        from = lf + 1;
    }
    return std::string(id);
}

// Occurrences of needle in hay, overlapping ones included.
uint64_t count_all(const std::u32string & hay, const std::u32string & needle) {
    uint64_t n = 0;
    for (size_t at = hay.find(needle); at != std::u32string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace

std::optional<Note> note_at(const fs::path & vault, std::string_view id) {
    Note n;
    n.id = std::string(id);
    n.path = vault / (std::string(id) + ".md");
    Session s = read_session(vault, id);
    if (!s.note) return std::nullopt;
    n.text = utf8_lossy(*s.note);
    std::optional<std::string> title;
    if (s.sidecar) {
        json doc = json::parse(utf8_lossy(*s.sidecar), nullptr, false);
        if (!doc.is_discarded()) {
            auto str = [&](const char * k) -> std::optional<std::string> {
                if (!doc.is_object()) return std::nullopt;
                auto it = doc.find(k);
                if (it == doc.end() || !it->is_string()) return std::nullopt;
                return it->get<std::string>();
            };
            n.createdAt = str("createdAt").value_or("");
            auto updated = str("updatedAt");
            n.updatedAt = updated && !updated->empty() ? *updated : n.createdAt;
            if (auto t = str("title"); t && !t->empty()) title = *t;
        }
    }
    n.title = title ? *title : title_from_heading(n.text, id);
    return n;
}

Result<std::vector<Hit>> search(const std::vector<fs::path> & folders, std::string_view query, size_t limit,
                                Clock::time_point deadline, const std::function<Clock::time_point()> & now) {
    // Each different word once: a word given again finds the same notes.
    std::vector<std::u32string> terms;
    for (auto & t : split_white(std::u32string_view(utf8_decode(query)))) {
        std::u32string term = folded(t);
        if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
    }
    if (terms.empty()) return std::vector<Hit>{};
    if (terms.size() > kMostSearchWords)
        return fail("The search has " + std::to_string(terms.size()) + " different words, over its limit of " +
                    std::to_string(kMostSearchWords) + ". Search with fewer words.");
    const auto late = [&] { return now() >= deadline; };
    const auto out_of_time = [] {
        return fail("The search ran out of time before it had read every note. Search with fewer words, or try again.");
    };

    // Where the notes are, in order; a note id found in an earlier folder
    // hides the same id further on.
    struct Place {
        const fs::path * folder;
        std::string id;
    };
    std::vector<Place> places;
    for (const auto & V : folders) {
        std::error_code e;
        fs::directory_iterator it(V, e);
        if (!e) {
            for (; it != fs::directory_iterator(); it.increment(e)) {
                if (e) break;
                if (late()) return out_of_time();
                const fs::path p = it->path();
                if (p.extension() != ".md") continue;
                std::string stem = p.stem().native();
                if (!utf8_valid(stem)) continue;
                places.push_back({&V, std::move(stem)});
            }
        }
        for (auto & x : exports(V)) places.push_back({&V, std::move(x.id)});
    }

    struct Scored {
        Hit hit;
        std::string order_time;
    };
    std::vector<Scored> hits;
    std::set<std::string> seen;
    // One note in memory at a time; each word is looked for once per note.
    for (const auto & place : places) {
        if (late()) return out_of_time();
        if (seen.count(place.id)) continue;
        auto read = note_at(*place.folder, place.id);
        if (!read) continue;
        seen.insert(place.id);
        const Note & n = *read;
        const std::u32string text = folded(n.text);
        std::u32string hay = folded(n.title);
        hay += U'\n';
        hay += text;
        uint64_t matches = 0;
        bool all = true;
        for (const auto & t : terms) {
            if (late()) return out_of_time();
            uint64_t c = count_all(hay, t);
            if (c == 0) {
                all = false;
                break;
            }
            matches += c;
        }
        if (!all) continue;
        size_t pos = std::u32string::npos;
        for (const auto & t : terms) pos = std::min(pos, text.find(t));
        if (pos == std::u32string::npos) pos = 0;
        const std::u32string original = utf8_decode(n.text);
        const size_t start = pos > 90 ? pos - 90 : 0;
        const size_t end = std::min(original.size(), pos + 240);
        std::u32string snippet;
        for (const auto & w : split_white(std::u32string_view(original).substr(start, end - start))) {
            if (!snippet.empty()) snippet += U' ';
            snippet += w;
        }
        if (start > 0) snippet.insert(snippet.begin(), U'\u2026');
        if (end < original.size()) snippet += U'\u2026';
        Hit h{n.id, n.title, n.createdAt, n.updatedAt, files::display(n.path), utf8_encode(snippet), matches};
        hits.push_back({std::move(h), n.createdAt.empty() ? n.updatedAt : n.createdAt});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Scored & a, const Scored & b) {
        if (a.hit.matches != b.hit.matches) return a.hit.matches > b.hit.matches;
        return a.order_time > b.order_time;
    });
    std::vector<Hit> out;
    for (size_t i = 0; i < hits.size() && i < limit; ++i) out.push_back(std::move(hits[i].hit));
    return out;
}

nlohmann::ordered_json to_json(const Hit & h) {
    nlohmann::ordered_json r;
    r["id"] = h.id;
    r["title"] = h.title;
    r["createdAt"] = h.createdAt;
    r["updatedAt"] = h.updatedAt;
    r["path"] = h.path;
    r["snippet"] = h.snippet;
    r["matches"] = h.matches;
    return r;
}

}  // namespace vault
