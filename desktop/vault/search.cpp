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

std::vector<Hit> search(const std::vector<fs::path> & folders, std::string_view query, size_t limit) {
    std::vector<std::u32string> terms;
    for (auto & t : split_white(std::u32string_view(utf8_decode(query)))) terms.push_back(folded(t));
    if (terms.empty()) return {};

    std::vector<Note> notes;
    std::set<std::string> seen;
    auto collect = [&](const fs::path & V, const std::string & id) {
        if (seen.count(id)) return;
        if (auto n = note_at(V, id)) {
            seen.insert(id);
            notes.push_back(std::move(*n));
        }
    };
    for (const auto & V : folders) {
        std::error_code e;
        fs::directory_iterator it(V, e);
        if (!e) {
            for (; it != fs::directory_iterator(); it.increment(e)) {
                if (e) break;
                const fs::path p = it->path();
                if (p.extension() != ".md") continue;
                const std::string stem = p.stem().native();
                if (!utf8_valid(stem)) continue;
                collect(V, stem);
            }
        }
        for (const auto & x : exports(V)) collect(V, x.id);
    }

    struct Scored {
        Hit hit;
        std::string order_time;
    };
    std::vector<Scored> hits;
    for (const auto & n : notes) {
        const std::u32string text = folded(n.text);
        std::u32string hay = folded(n.title);
        hay += U'\n';
        hay += text;
        uint64_t matches = 0;
        bool all = true;
        for (const auto & t : terms) {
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
