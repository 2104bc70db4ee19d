/*
 * Checks the stored files of a session against the rules of their format and collects every
 * deviation as a line of text. check_session reads the files and merges the reports on the
 * sidecar, the note and the refine record, then looks at leftover exports and recordings. The note
 * is checked by rendering it again from the sidecar's document and comparing the body line by
 * line, first with English and then with German labels. Its front matter is parsed as YAML and
 * compared value by value. The text helpers model what a reader would take a line for, so that the
 * rendering adds a backslash just where reading would change the text.
 */
#include "format_checker.h"

#include <glib.h>
#include <yaml.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace vaultcheck {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// An unreadable file and an empty one both give an empty text, so callers have to look at `ok` to
// tell them apart. Binary mode keeps the bytes as stored, which the digest and the comparison of
// line ends rely on.
std::string read_file(const fs::path & p, bool & ok) {
    std::ifstream in(p, std::ios::binary);
    ok = static_cast<bool>(in);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Tests the shape and not the calendar. "2024-01-02T03:04:05Z" and the same with ".678" before the
// "Z" pass, while an offset such as "+01:00" fails because the final "Z" is required.
bool is_iso_utc(const json & v) {
    static const std::regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z$)");
    return v.is_string() && std::regex_match(v.get<std::string>(), re);
}

// The id becomes part of file names, so path separators and ".." are refused. "a.b" passes, "a..b"
// and "a/b" do not.
bool id_rule(std::string_view id) {
    if (id.empty() || id.find("..") != std::string_view::npos) return false;
    // Has to come before the loop, since the GLib functions that step through characters expect
    // valid UTF-8. With a given length it also refuses zero bytes.
    if (!g_utf8_validate(id.data(), static_cast<gssize>(id.size()), nullptr)) return false;
    for (const char * p = id.data(); p < id.data() + id.size(); p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c == '-' || c == '.' || c == '_') continue;
        // Combining marks are accepted next to letters and numbers, so an id in decomposed form, a
        // letter followed by its accent, is as valid as the composed one.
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

// Strips ASCII white space only, unlike text_trim, which also knows the Unicode spaces. A
// transcript text that ends in a no-break space therefore counts as trimmed here.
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

// GLib returns the digest as lower-case hex, the form is_hex_digest asks for, in memory that the
// caller must release with g_free. The copy is made before that.
std::string sha256_hex(std::string_view bytes) {
    gchar * hex = g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar *>(bytes.data()), bytes.size());
    std::string out(hex);
    g_free(hex);
    return out;
}

// Scans once and remembers only whether it is inside a string. It does not check that the text is
// JSON; check_sidecar has it parsed first.
bool compact(std::string_view text) {
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Skips the character after a backslash, so an escaped quote does not end the string.
            // In {"a":"x\" y"} the blank before y is still inside it.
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
    // A value that is not an object is reported once, here. After that get returns nullptr and
    // no_others does nothing, so one wrong value does not bring a list of missing keys with it.
    // The report and the value are held by reference and must outlive the Shape.
    Shape(Report & r, std::string where, const json & obj) : r_(r), where_(std::move(where)), obj_(obj) {
        if (!obj.is_object()) r_.add(where_ + ": not an object");
    }
    // Marks the key as known even when it is absent, which no_others depends on. A null under an
    // optional key is a problem of its own, but a null under a required key is handed to the
    // caller, because some keys, such as a segment's "to", may hold one. The pointer leads into
    // the checked object.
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
    // An empty list of allowed values accepts any string. Otherwise the value must equal one of
    // them exactly, including case.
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
    // For flags that are written only when set: true passes, a missing key passes, and false is
    // reported because the key should then have been left out.
    void only_true(const char * key) {
        auto * v = get(key, false);
        if (v != nullptr && !(v->is_boolean() && v->get<bool>())) bad(key, "true (it is left out otherwise)");
    }
    void bad(const char * key, const char * what) { r_.add(where_ + ": \"" + key + "\" must be " + what); }
    // Call this last. It compares the object's keys with those asked for so far, so a key that is
    // asked for later would be reported as unknown.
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

// Used for speakers and for refined turns. A transcript entry's "ch" takes a shorter list without
// "mono", so the two must not be merged.
const char * const kChannels[] = {"mic", "sys", "mono"};

// Declared ahead of its definition because check_entry needs it to look at an entry's "src".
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

// The checkbox of an action has two independent parts: "done" is required, while "mark" is an
// optional sign from a fixed list that the note shows in the box of an open action.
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
                ah.string("mark", false, {"/", "-", ">", "<", "!", "?", "*"});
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

// The set of ids belongs to the caller, which passes the same one for all sections. An id is
// therefore unique in the whole session and not just within its section.
void check_entry(Report & r, const std::string & where, const json & e, std::set<int64_t> & ids) {
    Shape sh(r, where, e);
    if (auto * id = sh.get("id", true)) {
        // The type is tested first because reading an int64_t from a string would throw. Ids of
        // the wrong type do not enter the set.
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
    // The flag folds all nested tests into one, so a wrong label reports the whole "voices" member
    // once. When an item is not an array, its labels are not looked at.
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
    // Being optional and never empty means that "no suggestions" has one form, the missing key. An
    // empty object is reported, and "oldSummaries" below follows the same rule.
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
    // The parsed object keeps one member per name, so repeated keys have to be noted while
    // parsing. Depth 1 is the level of the outer object's keys: {"a":{"b":1},"rev":2} gives "a"
    // and "rev". Returning true keeps every value in the result.
    json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json & parsed) {
        if (ev == json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
        return true;
    };
    // The last argument turns exceptions off; a text that does not parse comes back as a discarded
    // value.
    json j = json::parse(text, cb, false);
    if (j.is_discarded() || !j.is_object()) ok = false;
    if (!ok) return std::nullopt;
    return keys;
}

std::string format_clock(double seconds) {
    // Zero, negative values and NaN all fail the comparison and give 0:00. Fractions are cut and
    // not rounded, so 59.9 gives 0:59. From 3600 seconds on an hour part appears: 3599 gives 59:59
    // and 3661 gives 1:01:01.
    long long s = seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0;
    char buf[48];
    if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    }
    return buf;
}

// A missing key, a value of another type and an empty string look the same to the caller. That
// lets the rendering go on with a damaged document, whose types are reported elsewhere.
std::string str(const json & obj, const char * key) {
    if (!obj.is_object()) return "";
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns a reference either into `obj` or to one shared empty array, so a loop needs no test for
// a missing list. The object has to live as long as the reference is used.
const json & arr(const json & obj, const char * key) {
    static const json empty = json::array();
    if (!obj.is_object()) return empty;
    auto it = obj.find(key);
    return it != obj.end() && it->is_array() ? *it : empty;
}

// White space as the interface's text functions count it (trim, \s): ASCII
// white space and the Unicode spaces.
bool text_space(gunichar c) {
    return (c >= 9 && c <= 13) || c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Bytes of white space at s[from] (line feeds too unless keep_lf).
size_t space_run(std::string_view s, size_t from = 0, bool keep_lf = false) {
    size_t i = from;
    while (i < s.size()) {
        const gunichar c = g_utf8_get_char_validated(s.data() + i, static_cast<gssize>(s.size() - i));
        // Invalid or cut-off UTF-8 is reported by GLib as -1 or -2 and ends the run, so broken
        // bytes count as text and are not skipped.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || !text_space(c) || (keep_lf && c == '\n'))
            break;
        i = static_cast<size_t>(g_utf8_next_char(s.data() + i) - s.data());
    }
    return i - from;
}

std::string text_trim(std::string_view s) {
    const size_t a = space_run(s);
    size_t b = s.size();
    // The bound `a` keeps the backward scan out of the white space already counted at the front.
    // For a text of white space only, `a` equals the size, the loop does not run and the result is
    // empty.
    while (b > a) {
        const char * start = g_utf8_find_prev_char(s.data(), s.data() + b);
        if (start == nullptr || !text_space(g_utf8_get_char(start))) break;
        b = static_cast<size_t>(start - s.data());
    }
    return std::string(s.substr(a, b - a));
}

bool blank(std::string_view s) { return text_trim(s).empty(); }

// A text shorter than the prefix is simply unequal, since substr shortens the length to what is
// there. No size test is needed before a call.
bool starts(std::string_view s, std::string_view with) { return s.substr(0, with.size()) == with; }

// A value kept on one line: every run of line breaks becomes one space.
std::string one_line(std::string_view s) {
    std::string out;
    bool in_break = false;
    for (size_t i = 0; i < s.size();) {
        size_t n = 1;
        bool brk = s[i] == '\n' || s[i] == '\r';
        // The Unicode line and paragraph separators take three bytes in UTF-8, so all three are
        // stepped over. Other characters are copied byte by byte, which leaves longer sequences
        // intact. "a\r\n\nb" becomes "a b".
        if (!brk && (starts(s.substr(i), "\u2028") || starts(s.substr(i), "\u2029"))) brk = true, n = 3;
        if (brk) {
            if (!in_break) out += ' ';
        } else {
            out.append(s.substr(i, n));
        }
        in_break = brk;
        i += n;
    }
    return out;
}

// "##" before a leading run of one to four "#" that white space follows
// (only the first line's leading white space counts).
std::string seed_heading(const std::string & text) {
    // Stops at a line feed, so a heading after a leading empty line is not touched.
    const size_t i = space_run(text, 0, true);
    size_t j = i;
    while (j < text.size() && text[j] == '#') ++j;
    // "# Plan" becomes "### Plan" and "#### x" becomes "###### x"; five or more signs stay, as
    // does "#tag" with no space. The white space after the run may also be the line feed that ends
    // the line.
    if (j - i >= 1 && j - i <= 4 && space_run(text, j, false) > 0) return text.substr(0, i) + "##" + text.substr(i);
    return text;
}

// A transcript line's parts: "**<label>** (m:ss): <text>"; nothing when the
// line has not that shape. The label ends at the first "**" that a time
// follows.
struct SpeechParts {
    std::string label, text;
};
std::optional<SpeechParts> speech_parts(std::string_view line) {
    if (!starts(line, "**")) return std::nullopt;
    auto digits = [&](size_t & i) {
        const size_t from = i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
        return i - from;
    };
    // k is where the closing "**" may stand, and starting at 3 asks for at least one byte of
    // label. When no time follows, the search goes on, so "**a** b** (1:02): hi" has the label
    // "a** b" and the text "hi".
    for (size_t k = 3; k + 1 < line.size(); ++k) {
        if (line[k] != '*' || line[k + 1] != '*') continue;
        size_t i = k + 2;
        i += space_run(line, i);
        if (i >= line.size() || line[i++] != '(') continue;
        // The first number may have any count of digits, the second exactly two. A third group of
        // two is optional, so both "1:02" and "1:01:01" are times. The size tests come before each
        // access because the line may end anywhere.
        if (digits(i) == 0 || i >= line.size() || line[i++] != ':' || digits(i) != 2) continue;
        if (i < line.size() && line[i] == ':') {
            ++i;
            if (digits(i) != 2) continue;
        }
        if (i >= line.size() || line[i++] != ')') continue;
        i += space_run(line, i);
        if (i >= line.size() || line[i++] != ':') continue;
        i += space_run(line, i);
        return SpeechParts{std::string(line.substr(2, k - 2)), std::string(line.substr(i))};
    }
    return std::nullopt;
}

std::string unescape_label(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A backslash is dropped only before another backslash or a star. In "a\b" it stays, and
        // so does a single one at the end of the label.
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '*')) ++i;
        out += s[i];
    }
    return out;
}

// A speaker label between "**": as it stands when it reads back as itself,
// else with "\" and "*" escaped.
std::string written_label(const std::string & label) {
    // Writes the label into a sample line and reads it back. "Ann" returns unchanged and stays as
    // it is. "a** (1:00): b" would be cut to "a", so its stars are escaped. A label holding "\*"
    // would lose the backslash and is escaped as well.
    auto back = speech_parts("**" + label + "** (0:00): x");
    if (back && unescape_label(text_trim(back->label)) == text_trim(label) && back->text == "x") return label;
    std::string out;
    for (char c : label) {
        if (c == '\\' || c == '*') out += '\\';
        out += c;
    }
    return out;
}

// Whether a line made only of `mark` and blanks (at least `least` marks) starts with it.
bool only_marks(std::string_view t, char mark, size_t least) {
    if (t.empty() || t[0] != mark) return false;
    size_t n = 0;
    for (char c : t) {
        if (c == mark) ++n;
        else if (c != ' ' && c != '\t') return false;
    }
    // Blanks and tabs between the marks do not count, so "* * *" has three marks and passes with a
    // minimum of three, while "* *" does not.
    return n >= least;
}

// Where the user's text would start a markdown structure of its own on a
// line (heading, quote or callout, list item, rule or heading underline,
// code fence, embed): earlier notes escaped every one of these, and reading
// still takes their backslash away.
bool starts_structure(std::string_view t) {
    size_t hashes = 0;
    while (hashes < t.size() && t[hashes] == '#') ++hashes;
    const auto blank_or_end = [&](size_t i) { return i == t.size() || t[i] == ' ' || t[i] == '\t'; };
    // Without a blank or the end of the line after the signs it is no heading, so "#tag" and seven
    // signs in a row are left alone.
    if (hashes >= 1 && hashes <= 6 && blank_or_end(hashes)) return true;
    if (starts(t, ">")) return true;
    if (!t.empty() && (t[0] == '-' || t[0] == '+' || t[0] == '*') && blank_or_end(1)) return true;
    if (only_marks(t, '-', 1) || only_marks(t, '*', 3) || only_marks(t, '_', 3)) return true;
    if (!t.empty() && t[0] == '=') {
        size_t i = 0;
        while (i < t.size() && t[i] == '=') ++i;
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
        if (i == t.size()) return true;
    }
    return starts(t, "```") || starts(t, "~~~") || starts(t, "![[");
}

// The place of a text decides what a reader could take it for: on a line of its own, after the ">
// " of a quote, or after the signs of a heading. The escape rules below differ by this value.
enum class LineAt { Own, Quoted, Heading };

// Whether a line with a backslash before `text` (after leading white space)
// was escaped by the writer of an earlier note. Leading backslashes are
// looked through.
bool escaped_earlier(std::string_view text, LineAt at) {
    std::string_view t = text.substr(space_run(text));
    // Drops one backslash and asks again, so a text behind several backslashes gets the same
    // answer as the text without them. The recursion ends because the text gets shorter at every
    // step.
    if (starts(t, "\\")) return escaped_earlier(t.substr(1), at);
    if (at == LineAt::Heading) return starts(t, "![[");
    if (starts_structure(t)) return true;
    if (at == LineAt::Own && speech_parts(t)) return true;
    return at == LineAt::Quoted && starts(t, "[!");
}

// A recording embed, which the reader skips.
bool embed_line(std::string_view t) {
    if (!starts(t, "![[") || t.find(".audio/") == std::string_view::npos) return false;
    const std::string trimmed = text_trim(t);  // the start is "!" already
    // The size is tested first because compare throws when its start position lies past the end of
    // the text.
    return trimmed.size() >= 2 && trimmed.compare(trimmed.size() - 2, 2, "]]") == 0;
}

// The composed form (NFC) of UTF-8 text; other bytes as they are.
std::string nfc(std::string_view t) {
    gchar * n = g_utf8_normalize(t.data(), static_cast<gssize>(t.size()), G_NORMALIZE_NFC);
    // GLib returns null for bytes that are not valid UTF-8. Comparing such ids byte by byte is
    // then all that is left.
    if (n == nullptr) return std::string(t);
    std::string out(n);
    g_free(n);
    return out;
}

// Whether an embed line names a recording of the session `session` (either
// Unicode form of its id).
bool embeds_own(std::string_view t, std::string_view session) {
    const size_t audio = t.find(".audio/");
    // The text must start with "![[", which misread makes sure of by asking embed_line first. From
    // "![[d1.audio/s0.m4a]]" it takes "d1". Both sides are normalized, so an accented id matches
    // in composed and decomposed form.
    return audio != std::string_view::npos && nfc(t.substr(3, audio - 3)) == nfc(session);
}

// Whether the note's reader would take the written text for something else:
// on a line of its own a section heading ("## " and a title, or "##" alone),
// the summary, the prompt (while the section can still take one), an embed
// of one of the session's recordings, a transcript line; after "> " the
// summary; in a heading an embed. A task box and an embed of another
// session's recording stay as typed: only a summary takes actions, a
// section's lines come before it, and only the session's own embeds are the
// note's.
bool misread(std::string_view t, LineAt at, bool prompt_open, std::string_view session) {
    if (at == LineAt::Heading) return starts(t.substr(space_run(t)), "![[");
    if (at == LineAt::Quoted) return starts(t, "[!summary]");
    // Two signs followed by nothing but blanks. "###" does not count, because its third sign is
    // not a blank.
    const bool bare_heading = starts(t, "##") && t.find_first_not_of(" \t", 2) == std::string_view::npos;
    if (starts(t, "## ") || bare_heading || starts(t, "> [!summary]") || (prompt_open && starts(t, "> "))) return true;
    return (embed_line(t) && embeds_own(t, session)) || speech_parts(t).has_value();
}

// A user's text on a line: as typed, or with a backslash after its leading
// white space where the reader would misread it or would take away a
// backslash the text starts with.
std::string escaped_line(const std::string & text, LineAt at, bool prompt_open = false, bool force = false,
                         std::string_view session = {}) {
    const size_t lead = space_run(text);
    // A backslash the user typed would vanish when the rest looks like an escaped structure, so it
    // gets a second one: "\# a" is written as "\\# a". "\hello" stays, because reading would not
    // touch it.
    const bool unescapes = lead < text.size() && text[lead] == '\\' && escaped_earlier(text.substr(lead + 1), at);
    if (!force && !misread(text, at, prompt_open, session) && !unescapes) return text;
    // The backslash goes behind the leading white space, so the indentation stays as typed. On a
    // line of its own "## Plan" becomes "\## Plan".
    return text.substr(0, lead) + "\\" + text.substr(lead);
}

// The lines of a text after its first one, each as a line of its own;
// `prompt_open` tells whether the section can still take its prompt there.
std::string further_lines(const std::string & text, std::string_view session, bool prompt_open = false) {
    std::string out;
    // A text without a line feed gives an empty result. Otherwise every further line brings its
    // line feed in front, so the result can be appended directly to the first line.
    size_t lf = text.find('\n');
    while (lf != std::string::npos) {
        const size_t next = text.find('\n', lf + 1);
        const std::string line = escaped_line(text.substr(lf + 1, next == std::string::npos ? std::string::npos : next - lf - 1),
                                              LineAt::Own, prompt_open, false, session);
        // The first line that is not blank settles whether the section can still take a prompt.
        // The parameter is a copy, so the caller has to keep track of its own flag.
        if (!blank(line)) prompt_open = false;
        out += '\n';
        out += line;
        lf = next;
    }
    return out;
}

// Whether reading would take two "#" off the text's start: a run of three to
// six after leading white space, then white space.
bool reads_unheaded(const std::string & text) {
    const size_t i = space_run(text, 0, true);
    size_t j = i;
    while (j < text.size() && text[j] == '#') ++j;
    // seed_heading has already handled runs of up to four signs, so in note_text this matters for
    // five and six: "##### a" would be read as "### a".
    return j - i >= 3 && j - i <= 6 && space_run(text, j, false) > 0;
}

// Whether the text, after its leading white space, is backslashes before
// five or six "#" and white space.
bool unheaded_behind_backslashes(std::string_view text) {
    const std::string_view t = text.substr(space_run(text, 0, true));
    // Looks through any number of backslashes in the same way as escaped_earlier, with the run of
    // five or six signs as the thing searched for.
    if (starts(t, "\\")) return unheaded_behind_backslashes(t.substr(1));
    size_t j = 0;
    while (j < t.size() && t[j] == '#') ++j;
    return (j == 5 || j == 6) && space_run(t, j, false) > 0;
}

// Whether the text starts with a backslash that reading takes away before
// such a run (so the writer puts one more before it).
bool unheaded_after_backslash(std::string_view text) {
    const size_t lead = space_run(text, 0, true);
    return lead < text.size() && text[lead] == '\\' && unheaded_behind_backslashes(text.substr(lead + 1));
}

// A text with every carriage return (alone or before a line feed) as the
// line feed the writer puts there.
std::string as_lines(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r') {
            out += s[i];
            continue;
        }
        out += '\n';
        // Steps over the line feed of a CR LF pair so that it does not count twice. "a\r\nb\rc"
        // becomes three lines.
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
    return out;
}

// A note line (free text): the seed heading rule for its first line, else
// the line escape; its further lines escaped.
std::string note_text(const std::string & text, std::string_view session, bool prompt_open = false) {
    const std::string first = text.substr(0, text.find('\n'));
    // Takes the whole text and not just the first line, because the white space that makes a
    // heading may be the line feed itself. The cut at the first line feed below then removes the
    // rest, which further_lines adds again with its escapes.
    const std::string heading = seed_heading(text);
    // Has an effect only where seed_heading changed nothing. "##### a" gets a backslash in front,
    // and a typed "\##### a" gets a second one, so both read back as typed.
    const bool force = reads_unheaded(text) || unheaded_after_backslash(text);
    const std::string head = heading != text ? heading.substr(0, heading.find('\n'))
                                             : escaped_line(first, LineAt::Own, prompt_open, force, session);
    // The first line ends the chance for a prompt unless it is blank, and the lines after it have
    // to know that.
    return head + further_lines(text, session, prompt_open && blank(head));
}

// ---------------------------------------------------------------- YAML
// The front matter as a YAML 1.2 reader takes it: libyaml reads the
// structure and decodes quoted scalars; plain scalars are typed below by the
// core schema.

struct YNode {
    enum Kind { Scalar, Seq, Map } kind = Scalar;
    std::string value;  // a scalar's text, escapes decoded
    // Only an unquoted scalar can read as a number, a boolean or null. The same characters in
    // quotes are a text.
    bool plain = false;
    bool tagged = false;
    bool flow = false;
    size_t first_line = 0, last_line = 0;  // 0-based lines of the source
    std::vector<YNode> items;              // a sequence's items; a mapping's keys and values in turn
};

// Turns libyaml's stream of events into a tree of YNode values. One event is held at a time and
// freed before the next is fetched, so node copies what it needs at once. The parser reads from
// the caller's text, which must stay alive, and it can go through that text only once.
class YamlReader {
public:
    explicit YamlReader(std::string_view text) {
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    }
    ~YamlReader() {
        if (have_) yaml_event_delete(&event_);
        yaml_parser_delete(&parser_);
    }
    // A copy would free the same parser and event a second time.
    YamlReader(const YamlReader &) = delete;
    YamlReader & operator=(const YamlReader &) = delete;

    // The one document's root; an empty text reads as a plain empty scalar.
    std::optional<YNode> read(std::string & error) {
        // Follows the fixed order of events: stream start, document start, one node, document end,
        // stream end. A stream that ends at once, such as one holding only comments, takes the
        // short way out with the empty scalar.
        if (!next(error) || event_.type != YAML_STREAM_START_EVENT || !next(error)) return std::nullopt;
        YNode root;
        root.plain = true;
        if (event_.type == YAML_STREAM_END_EVENT) return root;
        if (event_.type != YAML_DOCUMENT_START_EVENT || !next(error) || !node(root, 0, error)) return std::nullopt;
        if (!next(error)) return std::nullopt;
        if (event_.type != YAML_DOCUMENT_END_EVENT || !next(error)) return std::nullopt;
        if (event_.type != YAML_STREAM_END_EVENT) {
            error = "a second document starts on line " + std::to_string(event_.start_mark.line + 1);
            return std::nullopt;
        }
        return root;
    }

private:
    bool next(std::string & error) {
        if (have_) yaml_event_delete(&event_);
        // have_ records whether event_ holds something to free. After a failed parse there is
        // nothing, and the destructor must not free it again.
        have_ = yaml_parser_parse(&parser_, &event_) != 0;
        if (!have_) {
            // libyaml counts lines from 0 and people count from 1, hence the added one.
            error = std::string(parser_.problem != nullptr ? parser_.problem : "not YAML") + " on line " +
                    std::to_string(parser_.problem_mark.line + 1);
        }
        return have_;
    }

    // Expects the node's first event as the current one. On success it leaves the node's last
    // event current, so the caller fetches the next one itself.
    bool node(YNode & out, int depth, std::string & error) {
        // The function calls itself for each level, so the limit keeps a deeply nested text from
        // using up the stack.
        if (depth > 64) {
            error = "nested too deeply";
            return false;
        }
        out.first_line = event_.start_mark.line;
        out.last_line = event_.end_mark.line;
        switch (event_.type) {
            case YAML_SCALAR_EVENT:
                out.kind = YNode::Scalar;
                out.value.assign(reinterpret_cast<const char *>(event_.data.scalar.value), event_.data.scalar.length);
                out.plain = event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
                out.tagged = event_.data.scalar.tag != nullptr;
                return true;
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                const bool seq = event_.type == YAML_SEQUENCE_START_EVENT;
                out.kind = seq ? YNode::Seq : YNode::Map;
                out.flow = seq ? event_.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                               : event_.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
                out.tagged = (seq ? event_.data.sequence_start.tag : event_.data.mapping_start.tag) != nullptr;
                const yaml_event_type_t end = seq ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT;
                while (true) {
                    if (!next(error)) return false;
                    if (event_.type == end) {
                        out.last_line = event_.end_mark.line;
                        return true;
                    }
                    out.items.emplace_back();
                    // The reference to the last item stays valid during the call, because the
                    // nested call adds to the item's own list and not to this one.
                    if (!node(out.items.back(), depth + 1, error)) return false;
                }
            }
            case YAML_ALIAS_EVENT:
                // The tree has no way to point at another node, so an alias is refused and its
                // line is named.
                error = "an alias on line " + std::to_string(event_.start_mark.line + 1);
                return false;
            default:
                error = "unexpected YAML on line " + std::to_string(event_.start_mark.line + 1);
                return false;
        }
    }

    yaml_parser_t parser_;
    yaml_event_t event_{};
    bool have_ = false;
};

std::optional<YNode> read_yaml(std::string_view text, std::string & error) { return YamlReader(text).read(error); }

// What the core schema takes a plain scalar for; nullptr for a text.
const char * plain_reading(const std::string & v) {
    static const std::regex null_re("^(~|null|Null|NULL|)$");
    static const std::regex bool_re("^(true|True|TRUE|false|False|FALSE)$");
    static const std::regex int_re("^([-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)$");
    static const std::regex float_re(
        R"(^([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))$)");
    // Only signs, digits, points and the letters of hex, exponent, "inf" and
    // "nan" can make a number (long texts skip the patterns).
    if (v.find_first_not_of("0123456789+-.eEoxabcdfABCDFinINa") != std::string::npos && v.size() > 8) return nullptr;
    // The empty text counts as null, so it never passes as a plain text. Words such as "yes" and
    // "on" are texts in the core schema and give nullptr; ordinary deals with readers that see
    // them differently.
    if (std::regex_match(v, null_re)) return "null";
    if (std::regex_match(v, bool_re)) return "a boolean";
    if (std::regex_match(v, int_re) || std::regex_match(v, float_re)) return "a number";
    return nullptr;
}

// Whether `text` written plain after "key: " reads back as that text.
bool plain_reads_back(const std::string & text) {
    if (text.empty() || text.find_first_of("\n\r") != std::string::npos) return false;
    std::string error;
    // Asking the parser avoids a second copy of YAML's quoting rules. "a: b" fails to parse, "x
    // #y" comes back as "x" without its comment, and "12" comes back unchanged but reads as a
    // number. All three have to be quoted.
    const auto root = read_yaml("k: " + text + "\n", error);
    if (!root || root->kind != YNode::Map || root->items.size() != 2) return false;
    const YNode & v = root->items[1];
    return v.kind == YNode::Scalar && v.plain && !v.tagged && v.value == text && plain_reading(v.value) == nullptr;
}

// A title or name that every YAML reader, older ones too, reads plain as
// itself: a letter, then letters, digits, marks, blanks and a few signs,
// and none of the words older readers take for a boolean or null. The
// interface writes such values plain, as notes always had them.
bool ordinary(const std::string & v) {
    static const std::set<std::string> words = {"y",    "Y",    "yes",  "Yes",   "YES",   "n",     "N",   "no",
                                                "No",   "NO",   "true", "True",  "TRUE",  "false", "False", "FALSE",
                                                "on",   "On",   "ON",   "off",   "Off",   "OFF",   "null", "Null",
                                                "NULL"};
    // A blank at the end would be lost in a plain scalar. A leading one needs no test, because the
    // first character has to be a letter.
    if (v.empty() || words.count(v) || v.back() == ' ' || !g_utf8_validate(v.data(), static_cast<gssize>(v.size()), nullptr))
        return false;
    bool first = true;
    for (const char * p = v.data(); p < v.data() + v.size(); p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        // The search in the list of signs would also match a zero character, as it finds the end
        // of the list. None can arrive here, since the validation above refuses zero bytes.
        const bool ok = first ? g_unichar_isalpha(c)
                              : g_unichar_isalnum(c) || g_unichar_ismark(c) || (c < 128 && std::strchr(" .-'()&", static_cast<int>(c)) != nullptr);
        if (!ok) return false;
        first = false;
    }
    return plain_reads_back(v);
}

// A double-quoted YAML scalar on one line.
std::string yaml_quoted(const std::string & v) {
    std::string out = "\"";
    char buf[8];
    for (size_t i = 0; i < v.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        const std::string_view rest(v.data() + i, v.size() - i);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else if (c == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(v[i + 1]) <= 0x9F) {
            // The control characters U+0080 to U+009F are written in UTF-8 as C2 and a second byte
            // equal to the code itself, so that byte can be printed directly: C2 85 gives \x85.
            // The second byte is then skipped.
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(v[i + 1]));
            out += buf;
            ++i;
        } else if (starts(rest, "\u2028") || starts(rest, "\u2029") || starts(rest, "\uFEFF")) {
            out += starts(rest, "\u2028") ? "\\L" : starts(rest, "\u2029") ? "\\P" : "\\uFEFF";
            // These characters are three bytes long; two are skipped here and the loop steps over
            // the third.
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The order is part of the format. check_front_matter uses a key's position in this list as the
// line it must stand on, and the properties a session keeps follow after the last key.
const char * const kOwnKeys[] = {"tavelle", "id", "title", "date", "duration", "phase", "speakers"};

bool own_key(const std::string & k) {
    for (const char * o : kOwnKeys) {
        // Trimming makes a quoted key with blanks around it, such as " id ", count as the note's
        // own key too.
        if (text_trim(k) == o) return true;
    }
    return false;
}

// The properties a session keeps from its note (tags, aliases, ...): the
// lines written after "speakers", or a problem that keeps them out.
std::vector<std::string> property_lines(const json & doc, std::string * problem = nullptr) {
    // Blank properties and refused ones both give an empty list. Only the text put into `problem`
    // tells them apart, and the rendering, which passes no pointer, just leaves refused properties
    // out.
    auto say = [&](std::string p) {
        if (problem != nullptr) *problem = std::move(p);
        return std::vector<std::string>{};
    };
    const std::string text = str(doc, "properties");
    if (blank(text)) return {};
    std::string error;
    const auto root = read_yaml(text, error);
    if (!root) return say("is not YAML: " + error);
    if (root->kind != YNode::Map) return say("is not YAML properties (key: value)");
    // Keys stand at the even positions and their values right after them, so the loop moves in
    // steps of two.
    for (size_t i = 0; i < root->items.size(); i += 2) {
        const YNode & key = root->items[i];
        if (key.kind == YNode::Scalar && own_key(key.value)) {
            return say("holds \"" + text_trim(key.value) + "\", which the note writes itself");
        }
    }
    std::string lines_text = text;
    while (!lines_text.empty() && lines_text.back() == '\n') lines_text.pop_back();
    std::vector<std::string> lines;
    size_t from = 0;
    while (true) {
        const size_t lf = lines_text.find('\n', from);
        lines.push_back(lines_text.substr(from, lf == std::string::npos ? std::string::npos : lf - from));
        // A line starting with "---" or "..." ends a YAML document, so the rest of the properties
        // would fall out of the front matter. This drops the lines collected so far as well.
        if (starts(lines.back(), "---") || starts(lines.back(), "...")) return say("holds a line that would end the front matter");
        if (lf == std::string::npos) return lines;
        from = lf + 1;
    }
}

std::vector<std::string> speaker_names(const json & doc) {
    std::vector<std::string> names;
    for (const auto & sp : arr(doc, "speakers")) names.push_back(str(sp, "name"));
    return names;
}

// Names are written as one text joined with ", " unless a name holds the
// separator or is blank or padded; then as a flow list.
bool names_joinable(const std::vector<std::string> & names) {
    for (const auto & n : names) {
        // Any comma rules the joined form out, not just one followed by a blank, because the text
        // could no longer be split into the same names.
        if (n.empty() || text_trim(n) != n || n.find(',') != std::string::npos) return false;
    }
    return true;
}

std::string join_names(const std::vector<std::string> & names) {
    std::string out;
    // The separator depends on the result being non-empty, so an empty first name would lose it.
    // names_joinable, which callers ask first, refuses empty names.
    for (const auto & n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

bool all_ordinary(const std::vector<std::string> & names) {
    for (const auto & n : names) {
        if (!ordinary(n)) return false;
    }
    return !names.empty();
}

std::string front_value(const std::string & v, bool typed) {
    // The title goes by the stricter rule. "yes" as a title is quoted, although the core schema
    // takes it for a text, while ids, dates and clock values stay plain whenever the parser gives
    // them back unchanged.
    return (typed ? ordinary(v) : plain_reads_back(v)) ? v : yaml_quoted(v);
}

std::string front_speakers(const std::vector<std::string> & names) {
    if (names.empty()) return "";
    if (names_joinable(names)) {
        const std::string joined = join_names(names);
        // The joined text is tested as well as the single names, since it is the joined text that
        // stands in the note. Ann and Bo give the plain value Ann, Bo.
        return all_ordinary(names) && plain_reads_back(joined) ? joined : yaml_quoted(joined);
    }
    std::string out = "[";
    // A size above 1 means that something follows the opening bracket already. The names "Smith,
    // J" and Bo give ["Smith, J", Bo].
    for (const auto & n : names) out += (out.size() > 1 ? ", " : "") + (ordinary(n) ? n : yaml_quoted(n));
    return out + "]";
}

// A line feed at the end yields one more empty line, and an empty text yields one empty line, so
// joining the result with line feeds restores the text exactly.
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

// Copies the other report's problems behind the own ones in their order, each with the prefix in
// front. An empty prefix leaves them as they are.
void Report::merge(const Report & other, std::string_view prefix) {
    for (const auto & p : other.problems) problems.push_back(std::string(prefix) + p);
}

std::string Report::text() const {
    std::string out;
    for (const auto & p : problems) out += p + "\n";
    return out;
}

// Builds the note a session document should have. Any locale beginning with "de" gets German
// labels and every other one English; these are the label of an entry without a speaker and the
// heading of the closing list of actions. An element of `lines` may hold several lines itself,
// when a text contains line feeds.
std::string render_note(const json & doc, std::string_view locale) {
    const bool de = locale.substr(0, 2) == "de";
    const std::string room = de ? "Raum" : "Room";
    const std::string all_actions = de ? "Alle Aufgaben" : "All actions";
    std::vector<std::string> lines;
    auto last_empty = [&] { return !lines.empty() && lines.back().empty(); };

    double elapsed = doc.contains("elapsed") && doc["elapsed"].is_number() ? doc["elapsed"].get<double>() : 0;
    const std::string id = str(doc, "id"), title = str(doc, "title");
    for (std::string l : {std::string("---"), std::string("tavelle: ossler/v1"), "id: " + front_value(id, false),
                          "title: " + front_value(title, true), "date: " + front_value(str(doc, "createdAt"), false),
                          "duration: " + front_value(format_clock(elapsed), false),
                          "phase: " + front_value(str(doc, "phase"), false),
                          "speakers: " + front_speakers(speaker_names(doc))}) {
        lines.push_back(l);
    }
    // Kept properties stand between "speakers" and the closing "---". Refused ones add no line
    // here and are reported by check_sidecar.
    for (auto & l : property_lines(doc)) lines.push_back(l);
    for (std::string l : {std::string("---"), std::string(), "# " + escaped_line(one_line(title), LineAt::Heading),
                          std::string()}) {
        lines.push_back(l);
    }
    std::set<std::string> audio;
    for (const auto & a : arr(doc, "audio")) {
        if (a.is_string()) audio.insert(a.get<std::string>());
    }
    std::string format = str(doc, "audioFormat");
    if (format.empty()) format = "m4a";
    // An entry without a speaker id gets the room's label. An id that matches no speaker gives
    // "?", so a damaged reference shows up in the rendering and does not stop it.
    auto label = [&](const std::string & speaker) -> std::string {
        if (speaker.empty()) return room;
        for (const auto & sp : arr(doc, "speakers")) {
            if (str(sp, "id") == speaker) return one_line(str(sp, "name"));
        }
        return "?";
    };
    auto action_line = [](const json & a) {
        bool done = a.contains("done") && a["done"].is_boolean() && a["done"].get<bool>();
        // An open action keeps the state another app wrote in its box.
        const std::string mark = a.contains("mark") && a["mark"].is_string() ? a["mark"].get<std::string>() : " ";
        // A finished action shows "x" even when it carries a mark. An open one shows its mark or a
        // blank, so the mark "/" gives "- [/] " and the text.
        return std::string("- [") + (done ? "x" : mark) + "] " + one_line(str(a, "text"));
    };
    std::vector<std::string> every_action;
    for (const auto & sec : arr(doc, "sections")) {
        lines.push_back("## " + escaped_line(one_line(str(sec, "title")), LineAt::Heading));
        if (!str(sec, "prompt").empty()) lines.push_back("> " + escaped_line(one_line(str(sec, "prompt")), LineAt::Quoted));
        lines.push_back("");
        if (audio.count(str(sec, "id"))) {
            // A section stored in another format than the first one names it
            // in "audioFormats".
            std::string own = format;
            if (doc.contains("audioFormats") && doc["audioFormats"].is_object()) {
                own = str(doc["audioFormats"], str(sec, "id").c_str());
                // A section without an entry in "audioFormats" falls back to the common format,
                // which is "m4a" if the document names none.
                if (own.empty()) own = format;
            }
            lines.push_back("![[" + id + ".audio/" + str(sec, "id") + "." + own + "]]");
            lines.push_back("");
        }
        const json & entries = arr(sec, "entries");
        // A quoted line before any other line of the section reads as its prompt.
        bool prompt_open = str(sec, "prompt").empty();
        for (const auto & e : entries) {
            const std::string text = as_lines(str(e, "text"));
            if (str(e, "src") == "seed") {
                // Blank seed lines are reduced to a single empty line, and to none at all if the
                // line before is already empty.
                if (!blank(text)) {
                    const std::string written = note_text(text, id, prompt_open);
                    // Goes through all lines of the written text, because one element can span
                    // several. The first line with content closes the prompt for the rest of the
                    // section.
                    for (const auto & l : split_lines(written)) prompt_open = prompt_open && blank(l);
                    lines.push_back(written);
                } else if (!last_empty()) lines.push_back("");
            } else {
                prompt_open = false;
                double at = e.contains("at") && e["at"].is_number() ? e["at"].get<double>() : 0;
                // The first line of a spoken text follows the label as it stands. Its further
                // lines stand on their own and need the line escapes, but the prompt is closed by
                // now.
                lines.push_back("**" + written_label(label(str(e, "speakerId"))) + "** (" + format_clock(at) +
                                "): " + text.substr(0, text.find('\n')) + further_lines(text, id));
            }
        }
        if (!entries.empty() && !last_empty()) lines.push_back("");
        if (sec.contains("summary") && sec["summary"].is_object()) {
            const json & sum = sec["summary"];
            const json & actions = arr(sum, "actions");
            // Without a summary text neither the quoted block nor the section's own action list is
            // written.
            if (!str(sum, "text").empty()) {
                lines.push_back("> [!summary]");
                for (const auto & l : split_lines(as_lines(str(sum, "text")))) lines.push_back("> " + l);
                lines.push_back("");
                for (const auto & a : actions) lines.push_back(action_line(a));
                if (!actions.empty()) lines.push_back("");
            }
            // Stands outside the test for a summary text, so actions of a section without one
            // still appear in the closing list.
            for (const auto & a : actions) every_action.push_back(action_line(a));
        }
    }
    if (!every_action.empty()) {
        lines.push_back("## " + all_actions);
        lines.push_back("");
        for (auto & a : every_action) lines.push_back(a);
        lines.push_back("");
    }
    // Line feeds go between the elements and not after the last one. Since every path above ends
    // by leaving an empty line, the note still ends with a line feed, as check_note requires.
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    return out;
}

namespace {

// One value of the front matter against the text the session holds: a plain
// scalar must read as that text, a quoted one decode to it, and a value
// that reads the same plain stays plain.
void check_value(Report & r, const std::string & what, const YNode & v, const std::string & want, bool plain_reads) {
    if (v.kind != YNode::Scalar) {
        r.add("note: front matter " + what + " is not a single value");
        return;
    }
    if (v.tagged) {
        r.add("note: front matter " + what + " carries a YAML tag");
        return;
    }
    // A type is looked for only in plain scalars, because quotes make a text of anything. The
    // tests form a chain, so one value gives at most one problem: the wrong type comes first, then
    // other content, and needless quotes last.
    const char * reading = v.plain ? plain_reading(v.value) : nullptr;
    if (reading != nullptr) {
        r.add("note: front matter " + what + " reads as " + reading + " where the session holds \"" + want + "\"");
    } else if (v.value != want) {
        r.add("note: front matter " + what + " reads as \"" + v.value + "\" where the session holds \"" + want + "\"");
    } else if (!v.plain && plain_reads) {
        r.add("note: front matter " + what + " is quoted although it reads the same plain");
    }
}

void check_front_matter(Report & r, const std::vector<std::string> & lines, size_t closing, const json & doc) {
    std::string source;
    for (size_t i = 1; i < closing; ++i) source += lines[i] + "\n";
    std::string error;
    const auto root = read_yaml(source, error);
    if (!root) {
        r.add("note: the front matter is not YAML (" + error + " of the front matter)");
        return;
    }
    // Braces around the properties are valid YAML but would not put each key on its own line.
    if (root->kind != YNode::Map || root->flow) {
        r.add("note: the front matter is not YAML properties (key: value)");
        return;
    }
    const size_t own = std::size(kOwnKeys);
    const auto & items = root->items;
    for (size_t k = 0; k < own; ++k) {
        const std::string key = kOwnKeys[k];
        const size_t line = k + 2;  // in the note, from 1
        // The size comes first, as the list may hold fewer pairs than expected. The check gives up
        // at the first key out of place, because the later ones would all be shifted too.
        if (2 * k + 1 >= items.size() || items[2 * k].kind != YNode::Scalar || items[2 * k].value != key ||
            items[2 * k].first_line != k) {
            r.add("note: line " + std::to_string(line) + " does not hold the front matter's \"" + key + "\"");
            return;
        }
        const YNode & v = items[2 * k + 1];
        // YAML allows a value to run over several lines; the note's format keeps each of its own
        // values on one.
        if (v.first_line != k || v.last_line != k) {
            r.add("note: front matter \"" + key + "\" does not stand on line " + std::to_string(line) + " alone");
            return;
        }
    }
    double elapsed = doc.contains("elapsed") && doc["elapsed"].is_number() ? doc["elapsed"].get<double>() : 0;
    const struct {
        const char * key;
        std::string want;
        bool typed;
    } values[] = {{"tavelle", "ossler/v1", false},     {"id", str(doc, "id"), false},
                  {"title", str(doc, "title"), true},  {"date", str(doc, "createdAt"), false},
                  {"duration", format_clock(elapsed), false}, {"phase", str(doc, "phase"), false}};
    // The rows follow the order of kOwnKeys, because k selects both the wanted value and the pair
    // in the YAML. "speakers" is left out, as its form depends on the names.
    for (size_t k = 0; k < std::size(values); ++k) {
        const auto & w = values[k];
        check_value(r, std::string("\"") + w.key + "\"", items[2 * k + 1], w.want,
                    w.typed ? ordinary(w.want) : plain_reads_back(w.want));
    }

    const auto names = speaker_names(doc);
    const YNode & sp = items[2 * (own - 1) + 1];
    if (names.empty()) {
        // Compares the raw line, since the parser would give the same empty value without the
        // blank after the colon.
        if (lines[own] != "speakers: ") r.add("note: line " + std::to_string(own + 1) + " is not \"speakers: \" (the session has no speakers)");
    } else if (names_joinable(names)) {
        const std::string joined = join_names(names);
        check_value(r, "\"speakers\"", sp, joined, all_ordinary(names) && plain_reads_back(joined));
    } else if (sp.kind != YNode::Seq || !sp.flow) {
        r.add("note: front matter \"speakers\" is not a list on one line although a name holds \",\" or is blank or padded");
    } else if (sp.items.size() != names.size()) {
        r.add("note: front matter \"speakers\" lists " + std::to_string(sp.items.size()) + " names where the session has " +
              std::to_string(names.size()));
    } else {
        for (size_t i = 0; i < names.size(); ++i) {
            check_value(r, "\"speakers\" name " + std::to_string(i + 1), sp.items[i], names[i], ordinary(names[i]));
        }
    }

    // After the Ossler's own keys: the properties the session keeps, as they stand.
    for (size_t i = 2 * own; i + 1 < items.size(); i += 2) {
        if (items[i].kind == YNode::Scalar && own_key(items[i].value)) {
            r.add("note: front matter \"" + text_trim(items[i].value) + "\" is there twice");
        }
    }
    const auto props = property_lines(doc);
    const size_t first = own + 1;  // index of the first line after "speakers"
    // Reads the closing "---" as the filler on both sides, so a missing line and an extra one both
    // show up as a difference. The subtraction cannot wrap: the own keys were found on the lines
    // before `first`, so `closing` is at least that large.
    for (size_t i = 0; i < std::max(props.size(), closing - first); ++i) {
        const std::string got = first + i < closing ? lines[first + i] : "---";
        const std::string want = i < props.size() ? props[i] : "---";
        if (got != want) {
            r.add("note: line " + std::to_string(first + i + 1) + " is \"" + got +
                  "\" where the properties the session keeps give \"" + want + "\"");
            break;
        }
    }
}

}  // namespace

Report check_note(std::string_view note, const json & doc) {
    Report r;
    // The opening is 23 bytes long: 4 for "---" with its line feed and 19 for the marker line with
    // its own.
    if (note.substr(0, 23) != "---\ntavelle: ossler/v1\n") {
        r.add("note: does not open with the front matter and the marker line \"tavelle: ossler/v1\"");
    }
    if (note.empty() || note.back() != '\n') r.add("note: does not end with a line feed");
    const auto got = split_lines(note);
    size_t closing = 1;
    while (closing < got.size() && got[closing] != "---") ++closing;
    if (got.empty() || got[0] != "---" || closing >= got.size()) {
        r.add("note: the front matter has no closing \"---\" line");
        // Without the closing line there is no telling where the front matter stops and the body
        // starts, so nothing further is compared.
        return r;
    }
    check_front_matter(r, got, closing, doc);
    // The body, line for line: English or German labels.
    std::vector<std::string> body(got.begin() + static_cast<std::ptrdiff_t>(closing) + 1, got.end());
    auto body_of = [](const std::string & text) {
        auto lines = split_lines(text);
        size_t c = 1;
        while (c < lines.size() && lines[c] != "---") ++c;
        // Cuts the rendering's front matter off, because check_front_matter judges those values by
        // their meaning. The minimum keeps the start within the list if no closing line is found.
        return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(c + 1, lines.size())), lines.end());
    };
    const auto en = body_of(render_note(doc, "en"));
    // A note may use either language, but has to use the same one throughout.
    if (body == en || body == body_of(render_note(doc, "de"))) return r;
    // Report the first line that differs from the English rendering.
    for (size_t i = 0; i < std::max(body.size(), en.size()); ++i) {
        std::string g = i < body.size() ? body[i] : "<end of note>";
        std::string w = i < en.size() ? en[i] : "<end of note>";
        if (g != w) {
            // body[0] is the line after the closing "---", which is line closing + 2 of the note
            // when counted from 1. A German note with a wrong line is also shown against the
            // English text, so the first difference named may be just a label.
            r.add("note: line " + std::to_string(closing + i + 2) + " is \"" + g + "\" where the session document gives \"" +
                  w + "\"");
            break;
        }
    }
    return r;
}

// Goes through the sidecar key by key and continues after a problem, so one run lists as many as
// it can. An empty `file_id` skips the comparison with the file's name.
Report check_sidecar(std::string_view text, std::string_view file_id) {
    Report r;
    auto keys = top_keys(text);
    if (!keys) {
        r.add("sidecar: not one JSON object");
        // Leaving here also protects the parse below, which would throw on a text that is not
        // JSON.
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
        // Whole numbers without a sign are stored as unsigned by the parser, so -1 and 1.0 both
        // fail the type test, and 0 fails the range.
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
            // Lives outside the loop so that entry ids are compared across all sections.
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
                // The key has to be there, but null is allowed as the mark of an open segment.
                // Only the last one may be open: with three segments a null in the second is
                // reported.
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
            // Going over the limit adds one problem, and the points are still checked one by one.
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
    // Once the recordings were deleted, the "audio" list may be missing. If it is there all the
    // same, it has to meet the usual rules.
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
        // The mark belongs to one revision, so its "rev" must equal the sidecar's own. A mark left
        // from an earlier revision is reported.
        if (auto * mr = ms.get("rev", true); mr && !(mr->is_number_unsigned() && doc.contains("rev") && *mr == doc["rev"]))
            ms.bad("rev", "the sidecar's own \"rev\"");
        for (const char * k : {"sha256", "over"}) {
            // "sha256" is required and "over" is optional. The string_view makes the comparison go
            // by characters, as two pointers could differ for the same text.
            if (auto * d = ms.get(k, std::string_view(k) == "sha256"); d && !is_hex_digest(*d)) ms.bad(k, "a SHA-256 in lower-case hex");
        }
        ms.no_others();
    }
    if (auto * props = sh.get("properties", false)) {
        // An empty list alone does not mean a problem, because blank properties give one as well.
        // The text in `problem` decides.
        std::string problem;
        if (!props->is_string()) sh.bad("properties", "a string (YAML properties)");
        else if (property_lines(doc, &problem).empty() && !problem.empty()) r.add("sidecar: \"properties\" " + problem);
    }
    sh.only_true("attached");
    sh.only_true("voicesNamed");
    if (auto * ref = sh.get("refinement", false)) check_refinement(r, *ref);
    if (auto * d = sh.get("recordingDeleted", false); d && !is_iso_utc(*d)) {
        sh.bad("recordingDeleted", "an ISO-8601 UTC time");
    }
    // Has to stay behind all the calls that ask for a key of the sidecar, or those keys would be
    // reported as unknown.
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
    // The parsed object sorts its keys and writes itself without white space, so one comparison
    // covers blanks, key order and repeated keys. {"b":1,"a":2} is written back as {"a":2,"b":1}
    // and therefore reported.
    if (rec.dump() != text) {
        r.add("refine record: not compact JSON with keys sorted in byte order");
    }
    auto scalar = [](const json & v) { return v.is_boolean() || v.is_number() || v.is_string(); };
    // Checks which keys may appear and that their values are simple, but asks for none of them.
    // Null counts as a wrong value, like an array or an object.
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
    // Judges the keys that are there. A wrong member is reported and the loop goes on, and the
    // keys that must exist are looked for afterwards.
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
    // These keys are required even when their content is empty. The other known keys, such as
    // "voices" or "results", may be left out.
    for (const char * k : {"version", "sectionWords", "sectionAudioKey", "sectionErrors", "turns"}) {
        if (!rec.contains(k)) r.add(std::string("refine record: \"") + k + "\" is missing");
    }
    return r;
}

Report check_session(const fs::path & vault, std::string_view id) {
    Report r;
    const std::string sid(id);
    // Comes before any path is built, so an id with a separator or ".." cannot lead out of the
    // vault folder.
    if (!id_rule(id)) {
        r.add("\"" + sid + "\" is not a valid session id");
        return r;
    }
    bool have_sidecar = false, have_note = false;
    const std::string sidecar = read_file(vault / ".tavelle" / (sid + ".json"), have_sidecar);
    const std::string note = read_file(vault / (sid + ".md"), have_note);
    if (!have_sidecar) r.add("sidecar: .tavelle/" + sid + ".json cannot be read");
    if (!have_note) r.add("note: " + sid + ".md cannot be read");
    // Stays null when the sidecar cannot be read and is marked as discarded when it does not
    // parse. The checks below test for both before they use it.
    json doc;
    if (have_sidecar) {
        Report s = check_sidecar(sidecar, id);
        r.merge(s, "");
        // Parses a second time without exceptions, because check_sidecar returns only its report
        // and has already named a text that is not JSON.
        doc = json::parse(sidecar, nullptr, false);
    }
    if (have_note && have_sidecar && !doc.is_discarded()) r.merge(check_note(note, doc), "");
    // The digest covers the bytes of the note as they were read, so even a changed line end makes
    // it differ.
    if (have_note && doc.is_object() && doc.contains("noteMark") && doc["noteMark"].is_object()) {
        const json & mark = doc["noteMark"];
        if (mark.value("sha256", std::string()) != sha256_hex(note)) {
            r.add("note: its SHA-256 is not the one \"noteMark\" holds (the note changed after the vault placed it)");
        }
    }

    bool have_refine = false;
    const std::string refine = read_file(vault / ".tavelle" / (sid + ".refine.json"), have_refine);
    // The refine record is optional. A session without one is complete, so its absence is not
    // reported.
    if (have_refine) r.merge(check_refine_record(refine), "");

    std::error_code e;
    // With the error code, a missing export folder ends the loop before it starts and no exception
    // is thrown.
    for (fs::directory_iterator it(vault / ".tavelle" / "export", e); !e && it != fs::directory_iterator();
         it.increment(e)) {
        const std::string name = it->path().filename().string();
        // Finding the text at position 0 tests for a prefix. For session d1 a name such as
        // "d1.r5.md" matches, while "d1.md" does not.
        if (name.rfind(sid + ".r", 0) == 0 && name.size() > 3 && name.substr(name.size() - 3) == ".md") {
            r.add("export: .tavelle/export/" + name + " waits to replace the note (an interrupted commit)");
        }
    }

    const fs::path audio_dir = vault / (sid + ".audio");
    if (!doc.is_discarded() && doc.is_object()) {
        // Applies only while no "audio" list exists, so a session that lists recordings again
        // after a deletion may have the folder.
        if (doc.contains("recordingDeleted") && !doc.contains("audio") && fs::exists(audio_dir, e)) {
            r.add("recordings: " + sid + ".audio is still there after the recordings were deleted");
        }
        for (const auto & a : arr(doc, "audio")) {
            if (!a.is_string()) continue;
            const std::string sec = a.get<std::string>();
            const fs::path m4a = audio_dir / (sec + ".m4a"), wav = audio_dir / (sec + ".wav");
            const bool has_m4a = fs::is_regular_file(m4a, e), has_wav = fs::is_regular_file(wav, e);
            // A listed section needs exactly one file: none and both are different problems. With
            // the error code a missing file just gives false.
            if (!has_m4a && !has_wav) r.add("recordings: section \"" + sec + "\" has no recording");
            if (has_m4a && has_wav) r.add("recordings: section \"" + sec + "\" has both an m4a and a wav file");
            if (has_m4a) {
                bool ok = false;
                std::string bytes = read_file(m4a, ok);
                // An MPEG-4 file begins with a four-byte box size followed by the type "ftyp", so
                // the name is looked for at offset 4. The size test comes first, so a short file
                // is reported and not compared. The content of wav files is not examined.
                if (!ok || bytes.size() < 12 || bytes.compare(4, 4, "ftyp") != 0) {
                    r.add("recordings: " + sec + ".m4a is not an MPEG-4 file");
                }
            }
        }
    }
    return r;
}

}  // namespace vaultcheck
