// One summary from request to answer: the registry of running summaries
// with their cancellation (before and during a run, and at exit), the
// overall limit of 180 s, the consent check against the plan revision the
// caller was shown, the order of the engines and when to fall back.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "summarize/call.h"
#include "summarize/config.h"
#include "summarize/plan.h"
#include "summarize/records.h"

namespace summarize {

struct Request {
    std::string title;
    std::optional<std::string> prompt;  // the user's note for the section
    std::vector<Line> lines;
    std::optional<std::string> plan;    // the plan revision the caller showed the user
    std::optional<std::string> job;     // the caller's job id, used only to cancel
};

class Summaries {
public:
    struct Entry {
        std::uint64_t id;
        std::optional<std::string> job;
        harness::ControlRef control;
    };
    struct Jobs {
        std::vector<Entry> running;
        std::deque<std::string> cancelled_early;  // at most 64
        std::uint64_t next_id = 0;
        bool closed = false;
    };

    // The guard of one claimed summary; releasing it removes the entry.
    class Running {
    public:
        Running(Summaries & registry, harness::ControlRef control, std::uint64_t id)
            : registry_(registry), control_(std::move(control)), id_(id) {}
        Running(const Running &) = delete;
        Running & operator=(const Running &) = delete;
        ~Running();
        const harness::ControlRef & control() const { return control_; }
        std::uint64_t id() const { return id_; }

    private:
        Summaries & registry_;
        harness::ControlRef control_;
        std::uint64_t id_;
    };

    Running claim(const std::optional<std::string> & job);
    // Closes every running summary of the job, or remembers the job for its
    // first later claim when none runs.
    void cancel(const std::string & job);
    // Application exit: closes every running summary; later claims start closed.
    void shutdown();

    // A copy of the state (tests).
    Jobs snapshot() const;

private:
    mutable std::mutex m_;
    Jobs jobs_;
};

// The process-wide registry.
Summaries & SUMMARIES();

Outcome summarize(const Request & request);
// The agent endpoint's summary tool: settings already read, no job id; it
// also ends by the request's own deadline when that comes first.
Outcome summarize_under(const LlmConfig & config, const Request & request,
                        Clock::time_point not_after = Clock::time_point::max());
// The pipeline itself.
Outcome summarize_with(const LlmConfig & config, const Request & request, const Call & call);

void cancel(const std::string & job);
void shutdown();

}  // namespace summarize
