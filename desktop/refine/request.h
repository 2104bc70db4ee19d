// What the interface asks of a refine job: the request record read from the
// command's `req` argument, and the checks of its values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/json.h"

namespace refine {

// A stretch of the meeting's time line, in seconds.
struct TimeRange {
    double from = 0.0;
    double to = 0.0;
};

// A section whose recording holds the audio of its ranges back to back.
struct RefineSectionInput {
    std::string sectionId;
    std::vector<TimeRange> ranges;
};

// Seconds within one section's recording and the meeting second at which
// they begin.
struct SplitSpan {
    std::string sectionId;
    double audioStart = 0.0;
    double audioEnd = 0.0;
    double meetingStart = 0.0;
};

struct MatchInput {
    std::vector<SplitSpan> phrases;
    std::vector<std::vector<SplitSpan>> groups;
};

struct RefineStartRequest {
    std::string sessionId;
    std::vector<std::string> steps;  // "words", "diarize", "split", "match"
    std::vector<RefineSectionInput> sections;
    std::string channel = "mono";  // "mic", "sys", "mono", "stereo"
    std::optional<uint32_t> maxVoices;
    std::optional<std::string> lang;
    std::optional<std::string> wordsPluginId;
    std::optional<std::vector<SplitSpan>> spans;
    std::optional<double> threshold;
    std::optional<MatchInput> match;
    bool live = false;
    std::map<std::string, uint64_t> audioGenerations;
};

// Reads the request from its JSON value. Unknown keys are ignored; keys
// that may be absent take their defaults, optional keys also accept null.
// A value of the wrong shape throws commands::TypeMismatch with the
// reader's message (e.g. "missing field `steps`").
RefineStartRequest request_from_json(const commands::Json & value);

// The first fault of the request as a fixed English sentence, or none.
std::optional<std::string> request_fault(const RefineStartRequest & req);

// The text as a double-quoted string with backslash escapes, for log lines.
std::string quoted(const std::string & text);

}  // namespace refine
