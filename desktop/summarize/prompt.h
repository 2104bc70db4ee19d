// The prompt every model engine sends and the reading of a model's reply.
// The prompt texts are sent as they stand, in English; the model is told to
// answer in the language of the transcript.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "summarize/records.h"

namespace summarize {

// The default template of a section summary ({{title}}, {{prompt}}).
extern const std::string_view kSectionTemplate;
// The shape of the reply the model is asked for.
extern const std::string_view kReplyShape;
// The template of the notes of one part of a long section ({{title}}).
extern const std::string_view kPartNotesTemplate;
// Instructions (system message) for a whole section, and for part notes.
extern const std::string_view kSectionInstructions;
extern const std::string_view kPartInstructions;

// The prompt of one section: the template filled with title and note, the
// reply shape and the transcript, separated by blank lines. A template of
// only white space counts as none.
std::string build_prompt(std::string_view title, const std::optional<std::string> & note, const std::vector<Line> & lines,
                         const std::optional<std::string> & templ);

// The summary and action items of the JSON object in a reply (from its first
// "{" to its last "}"), or nothing when there is no readable object.
struct Reply {
    std::string summary;
    std::vector<std::string> actions;
};
std::optional<Reply> parse_json(std::string_view reply);

// A reply shown in an error: trimmed, its first 200 characters.
std::string output_excerpt(std::string_view reply);

// Transcript lines from plain text, one per non-empty line; "Name: text"
// gives a speaker when the name is short.
std::vector<Line> lines_from_text(std::string_view text);

// Replaces every occurrence of `marker` by `value` (plain text, one pass).
std::string replace_all(std::string_view text, std::string_view marker, std::string_view value);

}  // namespace summarize
