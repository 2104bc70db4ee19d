/*
 * Turns a meeting section into the text a model is asked with, and a model's free-form answer back
 * into a summary and actions. build_prompt fills a template through replace_all, then adds the
 * reply shape and the rendered transcript; parse_json later looks for an object of that same shape
 * in the answer. lines_from_text reads pasted plain text into the same Line records that
 * build_prompt renders. The functions share no changing state, so they can be called in any order.
 */
#include "summarize/prompt.h"

#include "commands/json.h"
#include "platform/text.h"

namespace summarize {

// The markers have to match those build_prompt replaces letter for letter; another spelling would
// reach the model as literal braces.
const std::string_view kSectionTemplate =
    "Summarize this section of a meeting. Section: \"{{title}}\". Guiding prompt: \"{{prompt}}\".\n"
    "Write the summary as markdown: 2-3 warm, concrete sentences for a short section;\n"
    "for longer ones use ### mini-headings and \"- \" bullet lists for decisions, themes,\n"
    "and open questions. Faithful to the transcript, same language as the transcript.\n"
    "Each transcript line starts with its [m:ss] timestamp, or [h:mm:ss] from the\n"
    "first hour on. When you reference a specific moment, decision, or quote, cite\n"
    "that timestamp as it is written: [m:ss] or [h:mm:ss].";

// parse_json looks up these two keys by name, so a key renamed here has to be renamed there as
// well.
const std::string_view kReplyShape =
    "Reply with ONLY a JSON object, no markdown fence, shaped exactly like:\n"
    "{\"summary\": \"markdown text\", \"actions\": [\"owner: action\", ...]}\n"
    "summary may use markdown (### headings, - lists, **bold**).\n"
    "actions lists concrete commitments or follow-ups only (may be empty).";

const std::string_view kPartNotesTemplate =
    "These transcript lines are one part of the meeting section \"{{title}}\". Write notes of this part only: what "
    "was said, decisions, open questions, and commitments with the name of the person. Keep the [m:ss] timestamp of "
    "each point. Write \"- \" bullets in the language of the transcript. Do not write JSON.";

const std::string_view kSectionInstructions = "You summarize meeting sections faithfully and concisely.";
const std::string_view kPartInstructions = "You take notes of one part of a meeting section, faithfully and concisely.";

// The search goes on in the source text behind the last marker, not in the output, so a value that
// itself holds the marker is copied once and not expanded again. The marker must not be empty,
// because its length is what moves the search forward.
std::string replace_all(std::string_view text, std::string_view marker, std::string_view value) {
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, from)) {
        out.append(text.substr(from, at - from));
        out.append(value);
        from = at + marker.size();
    }
    // Copies what follows the last marker, or the whole text when there was none.
    out.append(text.substr(from));
    return out;
}

std::string build_prompt(std::string_view title, const std::optional<std::string> & note, const std::vector<Line> & lines,
                         const std::optional<std::string> & templ) {
    std::string_view chosen = kSectionTemplate;
    if (templ) {
        // A view into the caller's template, which outlives this call, so chosen may point at it
        // without a copy.
        const std::string_view trimmed = platform::trim_white_space(*templ);
        if (!trimmed.empty()) chosen = trimmed;
    }
    std::string filled = replace_all(chosen, "{{title}}", title);
    // A missing note becomes empty text, so the default template then reads: Guiding prompt: "".
    filled = replace_all(filled, "{{prompt}}", note.value_or(""));
    filled += "\n\n";
    // Added after the replacements, so a custom template cannot drop the reply shape, and markers
    // spoken in the transcript stay as they are.
    filled += kReplyShape;
    filled += "\n\n";
    filled += transcript_text(lines);
    return filled;
}

std::optional<Reply> parse_json(std::string_view reply) {
    // Models like to put prose or a fence around the object. From 'Sure. {"summary": "x"} Done.'
    // the cut keeps just the braces and what is between them.
    const auto open = reply.find('{');
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = reply.rfind('}');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // next line tests.
    const commands::Json v = commands::Json::parse(reply.substr(open, close - open + 1), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    Reply out;
    // A key that is missing or of the wrong type is skipped, not refused. "{}" gives a Reply with
    // an empty summary and no actions, so callers have to test for an empty summary themselves.
    if (auto s = v.find("summary"); s != v.end() && s->is_string()) out.summary = s->get<std::string>();
    if (auto a = v.find("actions"); a != v.end() && a->is_array())
        for (const auto & item : *a)
            if (item.is_string()) out.actions.push_back(item.get<std::string>());
    return out;
}

std::string output_excerpt(std::string_view reply) {
    return platform::first_chars(platform::trim_white_space(reply), 200);
}

namespace {

// Counts runs of non-white-space.
std::size_t word_count(std::string_view s) {
    std::size_t words = 0, i = 0;
    bool in_word = false;
    while (i < s.size()) {
        // next_char moves i on; the loop has no other step.
        const bool space = platform::is_white_space(platform::next_char(s, i));
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

}  // namespace

std::vector<Line> lines_from_text(std::string_view text) {
    std::vector<Line> out;
    std::size_t from = 0;
    // With "<=" the empty rest after a final line feed gets one more pass and is skipped as empty.
    // At the end nl is the text size, so from becomes size + 1 and the loop stops.
    while (from <= text.size()) {
        auto nl = text.find('\n', from);
        if (nl == std::string_view::npos) nl = text.size();
        const std::string_view line = platform::trim_white_space(text.substr(from, nl - from));
        from = nl + 1;
        if (line.empty()) continue;
        Line l;
        const auto sep = line.find(": ");
        if (sep != std::string_view::npos && sep > 0) {
            const std::string_view before = line.substr(0, sep);
            const std::string_view after = platform::trim_white_space(line.substr(sep + 2));
            // "Ana Maria: hello" has two words before the colon and gives a speaker; "We agreed on
            // this: ship" has four and stays whole. Only the first ": " counts, so "Ana: plan:
            // ship" gives the text "plan: ship".
            if (platform::char_count(before) <= 40 && word_count(before) <= 3 && !after.empty()) {
                l.speaker = std::string(platform::trim_white_space(before));
                l.text = std::string(after);
                out.push_back(std::move(l));
                continue;
            }
        }
        l.text = std::string(line);
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace summarize
