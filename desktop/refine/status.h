// The polled state of a refine job and of its steps, with the JSON form the
// interface reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/json.h"

namespace refine {

// One step of a job: "pending", "running", "done", "skipped" or "failed".
struct StepState {
    std::string status = "pending";
    double progress = 0.0;
    std::optional<std::string> error;
    std::optional<std::string> detail;
    std::optional<std::string> pluginId;
    std::optional<std::string> pluginVersion;
    std::optional<uint32_t> sectionsDone;
    std::optional<uint32_t> sectionsTotal;
};

// A word with times in seconds on the meeting's time line.
struct TimedWord {
    std::string word;
    double start = 0.0;
    double end = 0.0;
    std::string sectionId;
    std::string channel;  // "mic", "sys" or "mono"
};

// A stretch of one voice on the meeting's time line; voice "m:v<n>".
struct SpeakerTurn {
    double start = 0.0;
    double end = 0.0;
    std::string voice;
    std::string channel;
};

// One phrase's scores (one per group), or none when it had no place.
using ScoreRow = std::optional<std::vector<double>>;

struct RefineJobStatus {
    std::string jobId;
    std::string sessionId;
    std::string state = "running";  // "running", "done", "failed", "cancelled"
    bool cancelRequested = false;
    std::optional<StepState> words;
    std::optional<StepState> speakers;
    std::map<std::string, std::vector<TimedWord>> sectionWords;
    std::map<std::string, std::string> sectionErrors;
    std::map<std::string, std::string> sectionLayout;  // "mono" or "stereo"
    std::vector<SpeakerTurn> turns;
    uint32_t voices = 0;
    std::optional<std::vector<ScoreRow>> scores;
    std::optional<std::string> error;
};

// JSON forms: keys in a fixed order; times and scores in their shortest
// round-trip decimal form, a value that is not finite as null; "scores",
// "sectionsDone" and "sectionsTotal" left out while unset.
commands::Json to_json(const StepState & s);
commands::Json to_json(const TimedWord & w);
commands::Json to_json(const SpeakerTurn & t);
commands::Json to_json(const RefineJobStatus & s);

}  // namespace refine
