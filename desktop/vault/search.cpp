#include "vault/search.h"

#include <algorithm>
#include <set>

#include <glib.h>

#include "vault/commit.h"
#include "vault/files.h"
#include "vault/ids.h"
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

// The first character of c's canonical decomposition (c when it has none).
char32_t first_decomposed(char32_t c) {
    gunichar d[G_UNICHAR_MAX_DECOMPOSITION_LENGTH];
    const gsize n = g_unichar_fully_decompose(static_cast<gunichar>(c), FALSE, d, G_N_ELEMENTS(d));
    return n > 0 ? static_cast<char32_t>(d[0]) : c;
}

// Below U+0300 every character is composed already and none composes with
// the one before it.
constexpr char32_t kFirstCombining = 0x300;
// A longer piece (a run of marks) is compared as it stands.
constexpr size_t kLongestPiece = 32;

// Text as search compares it: composed (NFC), so that "é" and "e" with a
// combining acute are one character, then folded; with the position in the
// original text of every character, for cutting snippets from the original.
struct Comparable {
    std::u32string text;
    std::vector<size_t> at;  // at[i]: where text[i] starts in the original; at[size] is its length
};

Comparable comparable(const std::u32string & original) {
    Comparable out;
    if (std::all_of(original.begin(), original.end(), [](char32_t c) { return c < kFirstCombining; })) {
        out.text = folded(std::u32string_view(original));
        out.at.resize(original.size() + 1);
        for (size_t i = 0; i <= original.size(); ++i) out.at[i] = i;
        return out;
    }
    // Composed piece by piece: a piece ends before a starter that does not
    // compose with the piece's last character, so each piece composes on
    // its own and every character of the result belongs to one piece.
    // (GLib composes a long text in time that grows faster than its length.)
    out.text.reserve(original.size());
    out.at.reserve(original.size() + 1);
    size_t from = 0;
    const auto piece = [&](size_t to) {
        const std::u32string_view p = std::u32string_view(original).substr(from, to - from);
        const bool as_is = p.size() > kLongestPiece || (p.size() == 1 && first_decomposed(p[0]) == p[0]);
        return as_is ? std::u32string(p) : utf8_decode(composed(utf8_encode(p)));
    };
    const auto emit = [&](const std::u32string & p) {
        for (char32_t c : p) {
            out.text += c;
            out.at.push_back(from);
        }
    };
    for (size_t i = 1; i < original.size(); ++i) {
        const auto c = static_cast<gunichar>(original[i]);
        if (c >= kFirstCombining) {
            const auto head = static_cast<gunichar>(first_decomposed(original[i]));
            if (g_unichar_combining_class(c) != 0 || g_unichar_combining_class(head) != 0) continue;
            const std::u32string p = piece(i);
            gunichar joined = 0;
            if (!p.empty() && g_unichar_compose(static_cast<gunichar>(p.back()), head, &joined)) continue;
            emit(p);
        } else {
            emit(piece(i));
        }
        from = i;
    }
    emit(piece(original.size()));
    out.text = folded(std::u32string_view(out.text));
    out.at.push_back(original.size());
    return out;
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
        std::u32string term = comparable(t).text;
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
        const size_t first = places.size();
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
        // A sync client or file system that stores names decomposed can
        // leave a note under both forms of its name: the composed one, the
        // form this program saves under, stands for the name.
        std::stable_partition(places.begin() + static_cast<std::ptrdiff_t>(first), places.end(),
                              [](const Place & x) { return id_key(x.id) == x.id; });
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
        const std::string key = id_key(place.id);
        if (seen.count(key)) continue;
        auto read = note_at(*place.folder, place.id);
        if (!read) continue;
        seen.insert(key);
        const Note & n = *read;
        const std::u32string original = utf8_decode(n.text);
        const Comparable note_text = comparable(original);
        const std::u32string & text = note_text.text;
        std::u32string hay = comparable(utf8_decode(n.title)).text;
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
        pos = pos == std::u32string::npos ? 0 : note_text.at[pos];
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

std::u32string searchable(std::string_view text) { return comparable(utf8_decode(text)).text; }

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
