#include "format_checker.h"

#include <glib.h>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace vaultcheck {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string read_file(const fs::path & p, bool & ok) {
    std::ifstream in(p, std::ios::binary);
    ok = static_cast<bool>(in);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool is_iso_utc(const json & v) {
    static const std::regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z$)");
    return v.is_string() && std::regex_match(v.get<std::string>(), re);
}

bool id_rule(std::string_view id) {
    if (id.empty() || id.find("..") != std::string_view::npos) return false;
    if (!g_utf8_validate(id.data(), static_cast<gssize>(id.size()), nullptr)) return false;
    for (const char * p = id.data(); p < id.data() + id.size(); p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c == '-' || c == '.' || c == '_') continue;
        switch (g_unichar_type(c)) {
            case G_UNICODE_UPPERCASE_LETTER: case G_UNICODE_LOWERCASE_LETTER: case G_UNICODE_TITLECASE_LETTER:
            case G_UNICODE_MODIFIER_LETTER: case G_UNICODE_OTHER_LETTER: case G_UNICODE_DECIMAL_NUMBER:
            case G_UNICODE_LETTER_NUMBER: case G_UNICODE_OTHER_NUMBER: case G_UNICODE_SPACING_MARK:
            case G_UNICODE_NON_SPACING_MARK:
                continue;
            default:
                return false;
        }
    }
    return true;
}

std::string trim(std::string_view s) {
    const char * ws = " \t\n\r\f\v";
    size_t a = s.find_first_not_of(ws);
    if (a == std::string_view::npos) return "";
    size_t b = s.find_last_not_of(ws);
    return std::string(s.substr(a, b - a + 1));
}

// Whitespace outside strings (the stored JSON files are compact).
bool is_hex_digest(const json & v) {
    static const std::regex re("^[0-9a-f]{64}$");
    return v.is_string() && std::regex_match(v.get<std::string>(), re);
}

std::string sha256_hex(std::string_view bytes) {
    gchar * hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(bytes.data()), bytes.size());
    std::string out(hex);
    g_free(hex);
    return out;
}

bool compact(std::string_view text) {
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            return false;
        }
    }
    return true;
}

// Checks the members of an object against a table of allowed keys.
class Shape {
public:
    Shape(Report & r, std::string where, const json & obj) : r_(r), where_(std::move(where)), obj_(obj) {
        if (!obj.is_object()) r_.add(where_ + ": not an object");
    }
    const json * get(const char * key, bool required) {
        seen_.insert(key);
        if (!obj_.is_object()) return nullptr;
        auto it = obj_.find(key);
        if (it == obj_.end()) {
            if (required) r_.add(where_ + ": \"" + key + "\" is missing");
            return nullptr;
        }
        if (!required && it->is_null()) {
            r_.add(where_ + ": \"" + key + "\" is null (absent keys are left out)");
            return nullptr;
        }
        return &*it;
    }
    void string(const char * key, bool required, std::initializer_list<const char *> allowed = {}) {
        auto * v = get(key, required);
        if (v == nullptr) return;
        if (!v->is_string()) return bad(key, "a string");
        if (allowed.size() == 0) return;
        for (const char * a : allowed) {
            if (v->get<std::string>() == a) return;
        }
        bad(key, "one of the allowed values");
    }
    void number(const char * key, bool required) {
        auto * v = get(key, required);
        if (v != nullptr && !v->is_number()) bad(key, "a number");
    }
    void integer(const char * key, bool required) {
        auto * v = get(key, required);
        if (v != nullptr && !v->is_number_integer()) bad(key, "an integer");
    }
    void boolean(const char * key, bool required) {
        auto * v = get(key, required);
        if (v != nullptr && !v->is_boolean()) bad(key, "a boolean");
    }
    void only_true(const char * key) {
        auto * v = get(key, false);
        if (v != nullptr && !(v->is_boolean() && v->get<bool>())) bad(key, "true (it is left out otherwise)");
    }
    void bad(const char * key, const char * what) { r_.add(where_ + ": \"" + key + "\" must be " + what); }
    void no_others() {
        if (!obj_.is_object()) return;
        for (auto it = obj_.begin(); it != obj_.end(); ++it) {
            if (!seen_.count(it.key())) r_.add(where_ + ": unknown key \"" + it.key() + "\"");
        }
    }

private:
    Report & r_;
    std::string where_;
    const json & obj_;
    std::set<std::string> seen_;
};

const char * const kChannels[] = {"mic", "sys", "mono"};

std::string str(const json & obj, const char * key);

void check_speaker(Report & r, const std::string & where, const json & s) {
    Shape sh(r, where, s);
    sh.string("id", true);
    sh.string("name", true);
    sh.integer("seed", true);
    sh.only_true("auto");
    sh.string("channel", false, {kChannels[0], kChannels[1], kChannels[2]});
    sh.no_others();
}

void check_summary(Report & r, const std::string & where, const json & s) {
    Shape sh(r, where, s);
    sh.string("text", true);
    if (auto * a = sh.get("actions", true)) {
        if (!a->is_array()) {
            sh.bad("actions", "an array");
        } else {
            for (size_t i = 0; i < a->size(); ++i) {
                Shape ah(r, where + ".actions[" + std::to_string(i) + "]", (*a)[i]);
                ah.string("text", true);
                ah.boolean("done", true);
                ah.no_others();
            }
        }
    }
    sh.string("engine", false);
    if (auto * n = sh.get("names", false)) {
        bool ok = n->is_array();
        if (ok) {
            for (const auto & x : *n) ok = ok && x.is_string();
        }
        if (!ok) sh.bad("names", "an array of strings");
    }
    sh.only_true("edited");
    sh.no_others();
}

void check_entry(Report & r, const std::string & where, const json & e, std::set<int64_t> & ids) {
    Shape sh(r, where, e);
    if (auto * id = sh.get("id", true)) {
        if (!id->is_number_integer()) {
            sh.bad("id", "an integer");
        } else if (!ids.insert(id->get<int64_t>()).second) {
            r.add(where + ": entry id " + std::to_string(id->get<int64_t>()) + " is used twice in the session");
        }
    }
    sh.string("speakerId", true);
    if (auto * t = sh.get("text", true)) {
        if (!t->is_string()) sh.bad("text", "a string");
        // Seed lines are free text of the note (blank ones included).
        else if (str(e, "src") != "seed" && trim(t->get<std::string>()) != t->get<std::string>()) {
            sh.bad("text", "trimmed");
        }
    }
    sh.number("at", true);
    sh.string("src", false, {"mic", "sys", "room", "seed", "refine", "redo"});
    if (auto * w = sh.get("words", false)) {
        if (!w->is_array()) {
            sh.bad("words", "an array");
        } else {
            for (size_t i = 0; i < w->size(); ++i) {
                Shape wh(r, where + ".words[" + std::to_string(i) + "]", (*w)[i]);
                wh.string("w", true);
                wh.number("t", true);
                wh.no_others();
            }
        }
    }
    sh.string("ch", false, {"mic", "sys"});
    sh.string("diar", false);
    sh.only_true("edited");
    sh.no_others();
}

void check_range(Report & r, const std::string & where, const json & x) {
    Shape sh(r, where, x);
    sh.number("from", true);
    sh.number("to", true);
    sh.no_others();
}

void check_refinement(Report & r, const json & x) {
    Shape sh(r, "refinement", x);
    sh.string("results", true);
    if (auto * t = sh.get("turns", true)) {
        if (!t->is_array()) {
            sh.bad("turns", "an array");
        } else {
            for (size_t i = 0; i < t->size(); ++i) {
                Shape th(r, "refinement.turns[" + std::to_string(i) + "]", (*t)[i]);
                th.number("start", true);
                th.number("end", true);
                th.string("voice", true);
                th.string("channel", true, {kChannels[0], kChannels[1], kChannels[2]});
                th.no_others();
            }
        }
    }
    sh.string("turnsFrom", true);
    if (auto * v = sh.get("voices", true)) {
        bool ok = v->is_object();
        if (ok) {
            for (auto & [k, labels] : v->items()) {
                ok = ok && labels.is_array();
                if (ok) {
                    for (const auto & l : labels) ok = ok && l.is_string();
                }
            }
        }
        if (!ok) sh.bad("voices", "an object of arrays of labels");
    }
    if (auto * s = sh.get("suggestions", false)) {
        if (!s->is_object() || s->empty()) {
            sh.bad("suggestions", "a non-empty object");
        } else {
            for (auto & [k, v] : s->items()) {
                Shape vh(r, "refinement.suggestions." + k, v);
                vh.string("speakerId", true);
                vh.string("name", true);
                vh.no_others();
            }
        }
    }
    if (auto * o = sh.get("oldSummaries", false)) {
        bool ok = o->is_array() && !o->empty();
        if (ok) {
            for (const auto & x2 : *o) ok = ok && x2.is_string();
        }
        if (!ok) sh.bad("oldSummaries", "a non-empty array of section ids");
    }
    sh.no_others();
}

// The top-level keys of a JSON object in document order, or nothing.
std::optional<std::vector<std::string>> top_keys(std::string_view text) {
    std::vector<std::string> keys;
    bool ok = true;
    json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json & parsed) {
        if (ev == json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
        return true;
    };
    json j = json::parse(text, cb, false);
    if (j.is_discarded() || !j.is_object()) ok = false;
    if (!ok) return std::nullopt;
    return keys;
}

std::string format_clock(double seconds) {
    long long s = seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0;
    char buf[48];
    if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    }
    return buf;
}

std::string str(const json & obj, const char * key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

const json & arr(const json & obj, const char * key) {
    static const json empty = json::array();
    if (!obj.is_object()) return empty;
    auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? *it : empty;
}

bool blank(std::string_view s) { return trim(s).empty(); }

// "##" before a leading run of one to four "#" that white space follows.
std::string seed_heading(const std::string & text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && text[j] == '#') ++j;
    size_t run = j - i;
    if (run >= 1 && run <= 4 && j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) {
        return text.substr(0, i) + "##" + text.substr(i);
    }
    return text;
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (true) {
        size_t lf = text.find('\n', from);
        if (lf == std::string_view::npos) {
            out.emplace_back(text.substr(from));
            return out;
        }
        out.emplace_back(text.substr(from, lf - from));
        from = lf + 1;
    }
}

}  // namespace

void Report::merge(const Report & other, std::string_view prefix) {
    for (const auto & p : other.problems) problems.push_back(std::string(prefix) + p);
}

std::string Report::text() const {
    std::string out;
    for (const auto & p : problems) out += p + "\n";
    return out;
}

std::string render_note(const json & doc, std::string_view locale) {
    const bool de = locale.substr(0, 2) == "de";
    const std::string room = de ? "Raum" : "Room";
    const std::string all_actions = de ? "Alle Aufgaben" : "All actions";
    std::vector<std::string> lines;
    auto last_empty = [&] { return !lines.empty() && lines.back().empty(); };

    std::string names;
    for (const auto & sp : arr(doc, "speakers")) {
        if (!names.empty()) names += ", ";
        names += str(sp, "name");
    }
    double elapsed = doc.contains("elapsed") && doc["elapsed"].is_number() ? doc["elapsed"].get<double>() : 0;
    const std::string id = str(doc, "id"), title = str(doc, "title");
    for (std::string l : {std::string("---"), std::string("tavelle: ossler/v1"), "id: " + id, "title: " + title,
                          "date: " + str(doc, "createdAt"), "duration: " + format_clock(elapsed),
                          "phase: " + str(doc, "phase"), "speakers: " + names, std::string("---"), std::string(),
                          "# " + title, std::string()}) {
        lines.push_back(l);
    }
    std::set<std::string> audio;
    for (const auto & a : arr(doc, "audio")) {
        if (a.is_string()) audio.insert(a.get<std::string>());
    }
    std::string format = str(doc, "audioFormat");
    if (format.empty()) format = "m4a";
    auto label = [&](const std::string & speaker) -> std::string {
        if (speaker.empty()) return room;
        for (const auto & sp : arr(doc, "speakers")) {
            if (str(sp, "id") == speaker) return str(sp, "name");
        }
        return "?";
    };
    auto action_line = [](const json & a) {
        bool done = a.contains("done") && a["done"].is_boolean() && a["done"].get<bool>();
        return std::string("- [") + (done ? "x" : " ") + "] " + str(a, "text");
    };
    std::vector<std::string> every_action;
    for (const auto & sec : arr(doc, "sections")) {
        lines.push_back("## " + str(sec, "title"));
        if (!str(sec, "prompt").empty()) lines.push_back("> " + str(sec, "prompt"));
        lines.push_back("");
        if (audio.count(str(sec, "id"))) {
            // A section stored in another format than the first one names it
            // in "audioFormats".
            std::string own = format;
            if (doc.contains("audioFormats") && doc["audioFormats"].is_object()) {
                own = str(doc["audioFormats"], str(sec, "id").c_str());
                if (own.empty()) own = format;
            }
            lines.push_back("![[" + id + ".audio/" + str(sec, "id") + "." + own + "]]");
            lines.push_back("");
        }
        const json & entries = arr(sec, "entries");
        for (const auto & e : entries) {
            const std::string text = str(e, "text");
            if (str(e, "src") == "seed") {
                if (!blank(text)) lines.push_back(seed_heading(text));
                else if (!last_empty()) lines.push_back("");
            } else {
                double at = e.contains("at") && e["at"].is_number() ? e["at"].get<double>() : 0;
                lines.push_back("**" + label(str(e, "speakerId")) + "** (" + format_clock(at) + "): " + text);
            }
        }
        if (!entries.empty() && !last_empty()) lines.push_back("");
        if (sec.contains("summary") && sec["summary"].is_object()) {
            const json & sum = sec["summary"];
            const json & actions = arr(sum, "actions");
            if (!str(sum, "text").empty()) {
                lines.push_back("> [!summary]");
                for (const auto & l : split_lines(str(sum, "text"))) lines.push_back("> " + l);
                lines.push_back("");
                for (const auto & a : actions) lines.push_back(action_line(a));
                if (!actions.empty()) lines.push_back("");
            }
            for (const auto & a : actions) every_action.push_back(action_line(a));
        }
    }
    if (!every_action.empty()) {
        lines.push_back("## " + all_actions);
        lines.push_back("");
        for (auto & a : every_action) lines.push_back(a);
        lines.push_back("");
    }
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

Report check_note(std::string_view note, const json & doc) {
    Report r;
    if (note.substr(0, 23) != "---\ntavelle: ossler/v1\n") {
        r.add("note: does not open with the front matter and the marker line \"tavelle: ossler/v1\"");
    }
    if (note.empty() || note.back() != '\n') r.add("note: does not end with a line feed");
    const std::string en = render_note(doc, "en");
    const std::string de = render_note(doc, "de");
    if (note == en || note == de) return r;
    // Report the first line that differs from the English rendering.
    auto got = split_lines(note), want = split_lines(en);
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        std::string g = i < got.size() ? got[i] : "<end of note>";
        std::string w = i < want.size() ? want[i] : "<end of note>";
        if (g != w) {
            r.add("note: line " + std::to_string(i + 1) + " is \"" + g + "\" where the session document gives \"" +
                  w + "\"");
            break;
        }
    }
    return r;
}

Report check_sidecar(std::string_view text, std::string_view file_id) {
    Report r;
    auto keys = top_keys(text);
    if (!keys) {
        r.add("sidecar: not one JSON object");
        return r;
    }
    if (!compact(text)) r.add("sidecar: white space outside strings (the sidecar is compact JSON)");
    std::set<std::string> unique;
    for (const auto & k : *keys) {
        if (!unique.insert(k).second) r.add("sidecar: key \"" + k + "\" appears more than once");
    }
    if (keys->empty() || keys->back() != "rev") r.add("sidecar: \"rev\" is not the last key");
    const json doc = json::parse(text);
    Shape sh(r, "sidecar", doc);
    if (auto * rev = sh.get("rev", true)) {
        if (!rev->is_number_unsigned() || rev->get<uint64_t>() < 1) sh.bad("rev", "an integer of at least 1");
    }
    if (auto * id = sh.get("id", true)) {
        if (!id->is_string() || !id_rule(id->get<std::string>())) {
            sh.bad("id", "an id of letters, digits, \"-\", \".\" and \"_\" without \"..\"");
        } else if (!file_id.empty() && id->get<std::string>() != file_id) {
            r.add("sidecar: \"id\" is \"" + id->get<std::string>() + "\" in the file of session \"" +
                  std::string(file_id) + "\"");
        }
    }
    sh.string("title", true);
    for (const char * k : {"createdAt", "updatedAt"}) {
        if (auto * v = sh.get(k, true); v && !is_iso_utc(*v)) sh.bad(k, "an ISO-8601 UTC time");
    }
    sh.string("phase", true, {"live", "done"});
    if (auto * e = sh.get("elapsed", true); e && !(e->is_number_integer() && e->get<int64_t>() >= 0)) {
        sh.bad("elapsed", "a whole number of seconds");
    }
    sh.string("mode", true, {"call", "room"});
    sh.string("lang", true);

    std::set<std::string> speaker_ids;
    if (auto * sp = sh.get("speakers", true)) {
        if (!sp->is_array()) sh.bad("speakers", "an array");
        else {
            for (size_t i = 0; i < sp->size(); ++i) {
                const std::string where = "speakers[" + std::to_string(i) + "]";
                check_speaker(r, where, (*sp)[i]);
                const std::string sid = str((*sp)[i], "id");
                if (!speaker_ids.insert(sid).second) r.add(where + ": speaker id \"" + sid + "\" is used twice");
            }
        }
    }
    std::set<std::string> section_ids;
    if (auto * secs = sh.get("sections", true)) {
        if (!secs->is_array()) sh.bad("sections", "an array");
        else {
            std::set<int64_t> entry_ids;
            for (size_t i = 0; i < secs->size(); ++i) {
                const std::string where = "sections[" + std::to_string(i) + "]";
                const json & sec = (*secs)[i];
                Shape ss(r, where, sec);
                ss.string("id", true);
                section_ids.insert(str(sec, "id"));
                ss.string("title", true);
                ss.string("kind", false);
                ss.string("prompt", false);
                if (auto * es = ss.get("entries", true)) {
                    if (!es->is_array()) ss.bad("entries", "an array");
                    else {
                        for (size_t k = 0; k < es->size(); ++k) {
                            check_entry(r, where + ".entries[" + std::to_string(k) + "]", (*es)[k], entry_ids);
                        }
                    }
                }
                if (auto * s = ss.get("summary", false)) check_summary(r, where + ".summary", *s);
                ss.no_others();
            }
        }
    }
    if (auto * segs = sh.get("segments", true)) {
        if (!segs->is_array()) sh.bad("segments", "an array");
        else {
            for (size_t i = 0; i < segs->size(); ++i) {
                const std::string where = "segments[" + std::to_string(i) + "]";
                Shape gs(r, where, (*segs)[i]);
                gs.number("from", true);
                if (auto * to = gs.get("to", true)) {
                    if (to->is_null() && i + 1 != segs->size()) r.add(where + ": only the last segment may be open");
                    else if (!to->is_null() && !to->is_number()) gs.bad("to", "a number or null");
                }
                gs.string("sectionId", true);
                gs.string("speakerId", true);
                gs.boolean("tapped", true);
                gs.no_others();
            }
        }
    }
    if (auto * act = sh.get("activity", true)) {
        if (!act->is_array()) sh.bad("activity", "an array");
        else {
            if (act->size() > 8000) r.add("sidecar: \"activity\" holds more than 8000 points");
            for (size_t i = 0; i < act->size(); ++i) {
                const std::string where = "activity[" + std::to_string(i) + "]";
                Shape ls(r, where, (*act)[i]);
                ls.number("t", true);
                if (auto * v = ls.get("v", true)) {
                    if (!v->is_number() || v->get<double>() < 0 || v->get<double>() > 1) ls.bad("v", "from 0 to 1");
                }
                ls.string("src", true, {"mic", "sys"});
                ls.no_others();
            }
        }
    }
    const bool deleted = doc.is_object() && doc.contains("recordingDeleted");
    if (auto * audio = sh.get("audio", !deleted)) {
        std::set<std::string> seen;
        if (!audio->is_array()) sh.bad("audio", "an array");
        else {
            for (const auto & a : *audio) {
                if (!a.is_string()) sh.bad("audio", "an array of section ids");
                else if (!seen.insert(a.get<std::string>()).second) {
                    r.add("sidecar: \"audio\" names section \"" + a.get<std::string>() + "\" twice");
                }
            }
            if (!audio->empty() && !doc.contains("audioFormat")) {
                r.add("sidecar: \"audioFormat\" is missing although recordings were stored");
            }
        }
    }
    sh.string("audioFormat", false, {"m4a", "wav"});
    if (auto * formats = sh.get("audioFormats", false)) {
        if (!formats->is_object()) sh.bad("audioFormats", "an object");
        else {
            for (auto & [sec, f] : formats->items()) {
                if (!f.is_string() || (f != "m4a" && f != "wav")) {
                    r.add("audioFormats." + sec + ": not \"m4a\" or \"wav\"");
                }
            }
        }
    }
    if (auto * ranges = sh.get("audioRanges", false)) {
        if (!ranges->is_object()) sh.bad("audioRanges", "an object");
        else {
            for (auto & [sec, list] : ranges->items()) {
                if (!list.is_array()) {
                    r.add("audioRanges." + sec + ": not an array");
                    continue;
                }
                for (size_t i = 0; i < list.size(); ++i) {
                    check_range(r, "audioRanges." + sec + "[" + std::to_string(i) + "]", list[i]);
                }
            }
        }
    }
    // The vault's mark of the note it placed with this revision.
    if (auto * mark = sh.get("noteMark", false)) {
        Shape ms(r, "sidecar.noteMark", *mark);
        if (auto * mr = ms.get("rev", true); mr && !(mr->is_number_unsigned() && doc.contains("rev") && *mr == doc["rev"]))
            ms.bad("rev", "the sidecar's own \"rev\"");
        for (const char * k : {"sha256", "over"}) {
            if (auto * d = ms.get(k, std::string_view(k) == "sha256"); d && !is_hex_digest(*d)) ms.bad(k, "a SHA-256 in lower-case hex");
        }
        ms.no_others();
    }
    sh.only_true("attached");
    sh.only_true("voicesNamed");
    if (auto * ref = sh.get("refinement", false)) check_refinement(r, *ref);
    if (auto * d = sh.get("recordingDeleted", false); d && !is_iso_utc(*d)) {
        sh.bad("recordingDeleted", "an ISO-8601 UTC time");
    }
    sh.no_others();
    return r;
}

Report check_refine_record(std::string_view text) {
    Report r;
    json rec = json::parse(text, nullptr, false);
    if (rec.is_discarded() || !rec.is_object()) {
        r.add("refine record: not one JSON object");
        return r;
    }
    if (rec.dump() != text) {
        r.add("refine record: not compact JSON with keys sorted in byte order");
    }
    auto scalar = [](const json & v) { return v.is_boolean() || v.is_number() || v.is_string(); };
    auto scalars_only = [&](const std::string & where, const json & obj, std::set<std::string> allowed) {
        if (!obj.is_object()) {
            r.add(where + ": not an object");
            return;
        }
        for (auto & [k, v] : obj.items()) {
            if (!allowed.count(k)) r.add(where + ": unknown key \"" + k + "\"");
            else if (!scalar(v)) r.add(where + ": \"" + k + "\" is not a boolean, number or string");
        }
    };
    auto strings_only = [&](const std::string & where, const json & obj) {
        if (!obj.is_object()) {
            r.add(where + ": not an object");
            return;
        }
        for (auto & [k, v] : obj.items()) {
            if (!v.is_string()) r.add(where + ": \"" + k + "\" is not a string");
        }
    };
    const std::set<std::string> step = {"status", "progress", "error", "detail", "pluginId", "pluginVersion"};
    for (auto & [k, v] : rec.items()) {
        const std::string where = "refine record." + k;
        if (k == "version") {
            if (!(v.is_number_integer() && v.get<int64_t>() == 1)) r.add(where + ": must be 1");
        } else if (k == "words" || k == "speakers") {
            scalars_only(where, v, step);
        } else if (k == "sectionWords") {
            if (!v.is_object()) {
                r.add(where + ": not an object");
                continue;
            }
            for (auto & [sec, words] : v.items()) {
                if (!words.is_array()) {
                    r.add(where + "." + sec + ": not an array");
                    continue;
                }
                for (size_t i = 0; i < words.size(); ++i) {
                    scalars_only(where + "." + sec + "[" + std::to_string(i) + "]", words[i],
                                 {"word", "start", "end", "sectionId", "channel"});
                }
            }
        } else if (k == "sectionAudioKey" || k == "sectionErrors" || k == "sectionLayout") {
            strings_only(where, v);
        } else if (k == "turns") {
            if (!v.is_array()) {
                r.add(where + ": not an array");
                continue;
            }
            for (size_t i = 0; i < v.size(); ++i) {
                scalars_only(where + "[" + std::to_string(i) + "]", v[i], {"start", "end", "voice", "channel"});
            }
        } else if (k == "results" || k == "turnsId" || k == "turnsAudioKey") {
            if (!v.is_string()) r.add(where + ": not a string");
        } else if (k == "voices") {
            if (!v.is_number()) r.add(where + ": not a number");
        } else {
            r.add("refine record: unknown key \"" + k + "\"");
        }
    }
    for (const char * k : {"version", "sectionWords", "sectionAudioKey", "sectionErrors", "turns"}) {
        if (!rec.contains(k)) r.add(std::string("refine record: \"") + k + "\" is missing");
    }
    return r;
}

Report check_session(const fs::path & vault, std::string_view id) {
    Report r;
    const std::string sid(id);
    if (!id_rule(id)) {
        r.add("\"" + sid + "\" is not a valid session id");
        return r;
    }
    bool have_sidecar = false, have_note = false;
    const std::string sidecar = read_file(vault / ".tavelle" / (sid + ".json"), have_sidecar);
    const std::string note = read_file(vault / (sid + ".md"), have_note);
    if (!have_sidecar) r.add("sidecar: .tavelle/" + sid + ".json cannot be read");
    if (!have_note) r.add("note: " + sid + ".md cannot be read");
    json doc;
    if (have_sidecar) {
        Report s = check_sidecar(sidecar, id);
        r.merge(s, "");
        doc = json::parse(sidecar, nullptr, false);
    }
    if (have_note && have_sidecar && !doc.is_discarded()) r.merge(check_note(note, doc), "");
    if (have_note && doc.is_object() && doc.contains("noteMark") && doc["noteMark"].is_object()) {
        const json & mark = doc["noteMark"];
        if (mark.value("sha256", std::string()) != sha256_hex(note)) {
            r.add("note: its SHA-256 is not the one \"noteMark\" holds (the note changed after the vault placed it)");
        }
    }

    bool have_refine = false;
    const std::string refine = read_file(vault / ".tavelle" / (sid + ".refine.json"), have_refine);
    if (have_refine) r.merge(check_refine_record(refine), "");

    std::error_code e;
    for (fs::directory_iterator it(vault / ".tavelle" / "export", e); !e && it != fs::directory_iterator();
         it.increment(e)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(sid + ".r", 0) == 0 && name.size() > 3 && name.substr(name.size() - 3) == ".md") {
            r.add("export: .tavelle/export/" + name + " waits to replace the note (an interrupted commit)");
        }
    }

    const fs::path audio_dir = vault / (sid + ".audio");
    if (!doc.is_discarded() && doc.is_object()) {
        if (doc.contains("recordingDeleted") && !doc.contains("audio") && fs::exists(audio_dir, e)) {
            r.add("recordings: " + sid + ".audio is still there after the recordings were deleted");
        }
        for (const auto & a : arr(doc, "audio")) {
            if (!a.is_string()) continue;
            const std::string sec = a.get<std::string>();
            const fs::path m4a = audio_dir / (sec + ".m4a"), wav = audio_dir / (sec + ".wav");
            const bool has_m4a = fs::is_regular_file(m4a, e), has_wav = fs::is_regular_file(wav, e);
            if (!has_m4a && !has_wav) r.add("recordings: section \"" + sec + "\" has no recording");
            if (has_m4a && has_wav) r.add("recordings: section \"" + sec + "\" has both an m4a and a wav file");
            if (has_m4a) {
                bool ok = false;
                std::string bytes = read_file(m4a, ok);
                if (!ok || bytes.size() < 12 || bytes.compare(4, 4, "ftyp") != 0) {
                    r.add("recordings: " + sec + ".m4a is not an MPEG-4 file");
                }
            }
        }
    }
    return r;
}

}  // namespace vaultcheck
