// The body of a refine job: the request's steps in order.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "refine/jobs.h"

namespace refine {

// Runs each named step in the request's order (a name given twice runs
// twice). A failed step is marked on its record and the next step runs;
// the cancel flag, seen before a step or after a failed one, stops the job.
JobOutcome execute_job(const std::string & job_id, const std::vector<std::filesystem::path> & folders,
                       const RefineStartRequest & req, const CancelFlag & cancel);

}  // namespace refine
