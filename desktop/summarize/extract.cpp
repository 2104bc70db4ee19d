/*
 * Builds a summary without a model: the first lines, joined and cut to length, become the summary,
 * and lines containing a cue phrase become its actions.
 */
#include "summarize/extract.h"

#include <string_view>

#include "platform/text.h"

namespace summarize {

namespace {

constexpr std::size_t kSummaryLines = 3;
constexpr std::size_t kSummaryChars = 280;
constexpr std::size_t kMaxActions = 5;

constexpr std::string_view kCues[] = {"will",     "i'll",      "we'll",    "should",  "need to",
                                      "todo",     "action",    "by mon",   "by tues", "by wednes",
                                      "by thurs", "by fri",    "next week"};

// Cues are searched as substrings of the lowered text, so each must be lower case; "by tues"
// matches "By Tuesday".
bool sounds_like_action(std::string_view text) {
    const std::string lower = platform::lower_unicode(text);
    for (const auto cue : kCues)
        if (lower.find(cue) != std::string::npos) return true;
    return false;
}

}  // namespace

SummaryOut heuristic(const std::vector<Line> & lines) {
    SummaryOut out;
    out.engine = kExtractEngine;
    std::string joined;
    for (std::size_t i = 0; i < lines.size() && i < kSummaryLines; ++i) {
        if (i) joined += ' ';
        joined += lines[i].text;
    }
    out.summary = platform::first_chars(joined, kSummaryChars);
    for (const auto & l : lines) {
        // Tested before each push, so the scan stops at five actions. No lines at all give an
        // empty summary without actions.
        if (out.actions.size() == kMaxActions) break;
        if (!sounds_like_action(l.text)) continue;
        out.actions.push_back({l.speaker.empty() ? l.text : l.speaker + ": " + l.text, false});
    }
    return out;
}

}  // namespace summarize
