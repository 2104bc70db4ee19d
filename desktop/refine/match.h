// The match step: short phrases scored against the known voices of a
// session by the speaker separator's comparison mode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "refine/speakers.h"

namespace refine {

// Where a span lies in the joined recording, seconds rounded to the ms.
struct Place {
    double start = 0.0;
    double end = 0.0;
};

struct MatchPlan {
    std::vector<int16_t> samples;
    std::vector<std::optional<Place>> phrases;  // one per request phrase
    std::vector<std::vector<Place>> groups;     // per group, its spans that have a place
};

// The stretches to cut: the spans of one section that touch in the
// recording and share one offset become one run.
std::vector<SplitSpan> match_cover(const MatchInput & match);

// The place of one span in the joined recording: the first piece that
// overlaps it on the meeting's time line by 0.3 s or more.
std::optional<Place> plan_match(const SplitSpan & span, const std::vector<JoinedPiece> & pieces);

// The places of every phrase and group span against the joined pieces.
MatchPlan plan_all(const MatchInput & match, Joined joined);

// The compact JSON text of "match.json".
std::string match_file(const MatchPlan & plan);

// One null per phrase when no phrase has a place; none otherwise.
std::optional<std::vector<ScoreRow>> scores_with_no_phrase(const std::vector<std::optional<Place>> & phrases);

// The worker's arguments for a comparison.
std::vector<std::string> match_args(const std::filesystem::path & models, const std::filesystem::path & wav,
                                    const std::filesystem::path & request);

// The worker's scores spread over the request's phrases, or none (the
// reason went to standard error).
std::optional<std::vector<ScoreRow>> parse_match_output(std::string_view out, const MatchPlan & plan,
                                                        std::size_t groups);

// The step: nothing or its failure text.
std::optional<std::string> run_match_step(const std::string & job_id, const std::vector<std::filesystem::path> & folders,
                                          const RefineStartRequest & req, const CancelFlag & cancel);

namespace testing {
// The comparison's time limit from the step's start (none: 120 s).
void set_match_limit(std::optional<std::chrono::milliseconds> limit);
}  // namespace testing

}  // namespace refine
