/*
 * Dispatches each step name to its step function and sums up the run as the latest failure plus a
 * cancelled flag.
 */
#include "refine/driver.h"

#include "refine/match.h"
#include "refine/speakers.h"
#include "refine/words.h"

namespace refine {

JobOutcome execute_job(const std::string & job_id, const std::vector<std::filesystem::path> & folders,
                       const RefineStartRequest & req, const CancelFlag & cancel) {
    // A null flag means the job cannot be cancelled.
    const auto is_cancelled = [&] { return cancel && cancel->load(); };
    std::optional<std::string> last_error;
    for (const std::string & step : req.steps) {
        if (is_cancelled()) return JobOutcome{last_error, true};
        std::optional<std::string> failure;
        if (step == "words") {
            failure = run_words_step(job_id, folders, req, cancel);
        } else if (step == "diarize" || step == "split") {
            failure = run_speakers_step(job_id, folders, req, cancel, step == "split");
        } else if (step == "match") {
            failure = run_match_step(job_id, folders, req, cancel);
        }
        if (!failure) continue;
        mark_step(job_id, step != "words", is_cancelled(), *failure);
        // A failure seen together with a cancel is marked on its step but not returned: if words
        // failed earlier and match stops on the cancel, the outcome still holds the words failure.
        if (is_cancelled()) return JobOutcome{last_error, true};
        last_error = std::move(failure);
    }
    return JobOutcome{last_error, false};
}

}  // namespace refine
