// The records every summary shares: the transcript line it is given, the
// answer, the refusal or failure, and their JSON forms on the command
// boundary.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/json.h"

namespace summarize {

// One transcript line handed to a summary.
struct Line {
    std::string speaker;           // display name; may be empty
    std::string text;              // what was said
    std::optional<std::string> t;  // time label as people see it ("3:07")
};

struct ActionOut {
    std::string text;
    bool done = false;
};

// The longest summary text and action text an engine's answer may hold, in
// bytes: a summary is kept with the session and shown whole, so one past
// these is refused rather than stored.
inline constexpr std::size_t kMaxSummaryBytes = std::size_t(256) << 10;
inline constexpr std::size_t kMaxActionBytes = std::size_t(4) << 10;

// The answer of every summary.
struct SummaryOut {
    std::string summary;  // markdown
    std::vector<ActionOut> actions;
    std::string engine;   // display name of the engine that wrote it
};

// The refusal or failure of a summary: code "planChanged", "cancelled" or
// "failed", and a user-facing message in the active locale. `logged` is what
// the log may say instead, when the message quotes what a model wrote (that
// retells the meeting, and a log keeps it past the session); empty: the
// message itself.
struct SummaryFault {
    std::string code;
    std::string error;
    std::string logged = {};

    const std::string & for_log() const { return logged.empty() ? error : logged; }
};

// A summary's answer: exactly one of the two is set.
struct Outcome {
    std::optional<SummaryOut> out;
    std::optional<SummaryFault> fault;

    static Outcome of(SummaryOut o) { return {std::move(o), std::nullopt}; }
    static Outcome of(SummaryFault f) { return {std::nullopt, std::move(f)}; }
    bool ok() const { return out.has_value(); }
};

// The faults every engine shares; messages come from the catalogue.
SummaryFault cancelled_fault();
SummaryFault failed(std::string message);
// The failure of a reply that holds no JSON summary: the catalogue text of
// `key` with the reply's excerpt as {output}; the log gets the text without it.
SummaryFault no_summary_in(const char * key, std::string_view reply);

// "[t] speaker: text", leaving out the parts that are empty or absent.
std::string line_text(const Line & line);
// Every line rendered, joined by one line feed (none at the end).
std::string transcript_text(const std::vector<Line> & lines);

// A failure when the answer's summary or one of its actions passes its
// limit above; nothing when the answer may be kept.
std::optional<SummaryFault> oversized(const SummaryOut & out);

// Model reply items become actions that are not done.
std::vector<ActionOut> open_actions(const std::vector<std::string> & items);

// JSON forms. `line_from_json` reads an object {speaker, text, t?} or an
// array [speaker, text] / [speaker, text, t]; it throws
// commands::TypeMismatch with the JSON reader's message for anything else.
Line line_from_json(const commands::Json & value);
std::vector<Line> lines_from_json(const commands::Json & value);
commands::Json to_json(const SummaryOut & out);
commands::Json to_json(const SummaryFault & fault);

}  // namespace summarize
