/*
 * Builds, checks and converts the records that pass between the command boundary and the summary
 * engines. Transcript lines come in as JSON through lines_from_json and are rendered to prompt
 * text by transcript_text; an answer or a fault leaves through to_json. Input of the wrong shape
 * throws TypeMismatch, while trouble with a model's answer is returned as a SummaryFault.
 */
#include "summarize/records.h"

#include "commands/call.h"
#include "i18n/i18n.h"
#include "summarize/prompt.h"

namespace summarize {

using commands::Json;
using commands::TypeMismatch;

SummaryFault cancelled_fault() { return {"cancelled", i18n::text("native.summarize.cancelled")}; }

SummaryFault failed(std::string message) { return {"failed", std::move(message)}; }

SummaryFault no_summary_in(const char * key, std::string_view reply) {
    // The same catalogue text is filled twice: with the excerpt for the user, and with an ellipsis
    // for the log, so the model's words stay out of the log.
    SummaryFault f = failed(i18n::message(key, {{"output", output_excerpt(reply)}}));
    f.logged = i18n::message(key, {{"output", "\u2026"}});
    return f;
}

std::string line_text(const Line & l) {
    std::string out;
    if (l.t) out += "[" + *l.t + "] ";
    if (!l.speaker.empty()) out += l.speaker + ": ";
    return out + l.text;
}

std::string transcript_text(const std::vector<Line> & lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The separator goes before each line but the first, so an empty list gives empty text.
        if (i) out += '\n';
        out += line_text(lines[i]);
    }
    return out;
}

std::optional<SummaryFault> oversized(const SummaryOut & out) {
    // Sizes are in bytes, not characters, and the limit itself still passes: 262144 bytes are
    // accepted, 262145 are not. The shift turns the limit back into the 256 shown to the user.
    if (out.summary.size() > kMaxSummaryBytes)
        return failed(i18n::message("native.summarize.summaryTooLong", {{"kb", std::to_string(kMaxSummaryBytes >> 10)}}));
    // The first action past 4096 bytes decides; later ones are not looked at.
    for (const auto & action : out.actions)
        if (action.text.size() > kMaxActionBytes)
            return failed(i18n::message("native.summarize.actionTooLong", {{"kb", std::to_string(kMaxActionBytes >> 10)}}));
    return std::nullopt;
}

std::vector<ActionOut> open_actions(const std::vector<std::string> & items) {
    std::vector<ActionOut> out;
    out.reserve(items.size());
    for (const auto & text : items) out.push_back({text, false});
    return out;
}

using commands::as_opt_string;
using commands::as_string;

Line line_from_json(const Json & v) {
    Line line;
    if (v.is_array()) {
        // Checked before the elements are read, so v[0] and v[1] exist below.
        if (v.size() < 2 || v.size() > 3)
            throw TypeMismatch("invalid length " + std::to_string(v.size()) + ", expected 2 or 3 elements in a line");
        line.speaker = as_string(v[0]);
        line.text = as_string(v[1]);
        if (v.size() == 3) line.t = as_opt_string(v[2]);
        return line;
    }
    if (!v.is_object()) throw TypeMismatch(commands::invalid_type(v, "struct Line"));
    auto speaker = v.find("speaker");
    // speaker has to be present even when nobody is named; an empty string is accepted, a missing
    // key is not.
    if (speaker == v.end()) throw TypeMismatch("missing field `speaker`");
    line.speaker = as_string(*speaker);
    auto text = v.find("text");
    if (text == v.end()) throw TypeMismatch("missing field `text`");
    line.text = as_string(*text);
    // Without the key the time label stays unset. Other keys in the object are ignored.
    if (auto t = v.find("t"); t != v.end()) line.t = as_opt_string(*t);
    return line;
}

std::vector<Line> lines_from_json(const Json & v) {
    if (!v.is_array()) throw TypeMismatch(commands::invalid_type(v, "a sequence"));
    std::vector<Line> out;
    out.reserve(v.size());
    // One bad line throws out of the whole call, so a caller gets all lines or none.
    for (const auto & item : v) out.push_back(line_from_json(item));
    return out;
}

Json to_json(const SummaryOut & out) {
    // Starts as an array so that an answer without actions is written as [] and not as null.
    Json actions = Json::array();
    for (const auto & a : out.actions) actions.push_back(Json{{"text", a.text}, {"done", a.done}});
    return Json{{"summary", out.summary}, {"actions", std::move(actions)}, {"engine", out.engine}};
}

// logged is left out here; it is meant for the log, through for_log.
Json to_json(const SummaryFault & f) { return Json{{"code", f.code}, {"error", f.error}}; }

}  // namespace summarize
