/*
 * Builds the JSON that the interface polls, from the job's status down to single words and turns.
 * The job's form calls the step, word and turn forms, and they share two helpers that turn missing
 * texts and non-finite numbers into null. The functions only read the status they are given and
 * keep no state.
 */
#include "refine/status.h"

#include <cmath>

namespace refine {

using commands::Json;

namespace {

// JSON has no form for NaN or infinity, so such a value is sent as null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json text_or_null(const std::optional<std::string> & v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json to_json(const StepState & s) {
    Json j = Json::object();
    j["status"] = s.status;
    j["progress"] = number(s.progress);
    j["error"] = text_or_null(s.error);
    j["detail"] = text_or_null(s.detail);
    j["pluginId"] = text_or_null(s.pluginId);
    j["pluginVersion"] = text_or_null(s.pluginVersion);
    // Left out while unset, unlike the texts above, which stay present as null. A count of 0 is
    // still written.
    if (s.sectionsDone) j["sectionsDone"] = *s.sectionsDone;
    if (s.sectionsTotal) j["sectionsTotal"] = *s.sectionsTotal;
    return j;
}

Json to_json(const TimedWord & w) {
    Json j = Json::object();
    j["word"] = w.word;
    j["start"] = number(w.start);
    j["end"] = number(w.end);
    j["sectionId"] = w.sectionId;
    j["channel"] = w.channel;
    return j;
}

Json to_json(const SpeakerTurn & t) {
    Json j = Json::object();
    j["start"] = number(t.start);
    j["end"] = number(t.end);
    j["voice"] = t.voice;
    j["channel"] = t.channel;
    return j;
}

Json to_json(const RefineJobStatus & s) {
    Json j = Json::object();
    j["jobId"] = s.jobId;
    j["sessionId"] = s.sessionId;
    j["state"] = s.state;
    j["cancelRequested"] = s.cancelRequested;
    // A step the job does not have appears as null, so the key is there either way.
    j["words"] = s.words ? to_json(*s.words) : Json(nullptr);
    j["speakers"] = s.speakers ? to_json(*s.speakers) : Json(nullptr);
    // Starts as an object, so a job without words sends {} and not null.
    Json words = Json::object();
    for (const auto & [id, list] : s.sectionWords) {
        Json arr = Json::array();
        for (const auto & w : list) arr.push_back(to_json(w));
        words[id] = std::move(arr);
    }
    j["sectionWords"] = std::move(words);
    Json errors = Json::object();
    for (const auto & [id, text] : s.sectionErrors) errors[id] = text;
    j["sectionErrors"] = std::move(errors);
    Json layout = Json::object();
    for (const auto & [id, text] : s.sectionLayout) layout[id] = text;
    j["sectionLayout"] = std::move(layout);
    Json turns = Json::array();
    for (const auto & t : s.turns) turns.push_back(to_json(t));
    j["turns"] = std::move(turns);
    j["voices"] = s.voices;
    if (s.scores) {
        Json rows = Json::array();
        for (const auto & row : *s.scores) {
            // A phrase without scores keeps its place as null; dropping it would shift the later
            // rows away from their phrases.
            if (!row) {
                rows.push_back(nullptr);
                continue;
            }
            Json r = Json::array();
            for (double v : *row) r.push_back(number(v));
            rows.push_back(std::move(r));
        }
        j["scores"] = std::move(rows);
    }
    j["error"] = text_or_null(s.error);
    return j;
}

}  // namespace refine
