// The words step: word start and end times from the word-timing worker for
// every section of a job, placed on the meeting's time line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "refine/helper.h"
#include "refine/request.h"

namespace refine {

// The worker's language for the request's `lang`: a supported two-letter
// code or "auto"; none when the language is not supported.
std::optional<std::string> words_language(const std::optional<std::string> & lang);

// Share of the step's progress per section: start b_i and share s_i.
struct SectionShare {
    double start = 0.0;
    double share = 0.0;
};
std::vector<SectionShare> section_shares(const std::vector<RefineSectionInput> & sections);

// The step's progress for a worker's progress value p on channel k of n
// of a section with start b and share s.
double words_progress(double b, double s, double p, std::size_t k, std::size_t n);

// A time t of the recording placed on the meeting's time line through the
// section's ranges (t itself without ranges).
double place_time(double t, const std::vector<TimeRange> & ranges);

struct RawWord {
    std::string word;
    double start = 0.0;
    double end = 0.0;
};

// The worker's answer {"words": [...]}, or the reader's fault detail.
std::variant<std::vector<RawWord>, std::string> parse_words_output(std::string_view out);

// Runs the worker once and reads its words; a failure kind when it was
// cancelled or failed (including an answer that could not be read).
std::variant<std::vector<RawWord>, WorkerFailure> run_lexstamp(const std::filesystem::path & worker,
                                                               const std::vector<std::string> & args,
                                                               const std::string & job_id, const CancelFlag & cancel,
                                                               const ProgressHandler & progress);

// The step: nothing or its failure text.
std::optional<std::string> run_words_step(const std::string & job_id, const std::vector<std::filesystem::path> & folders,
                                          const RefineStartRequest & req, const CancelFlag & cancel);

}  // namespace refine
