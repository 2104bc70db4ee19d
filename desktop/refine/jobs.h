// The process-wide registry of refine jobs: ids, status records, cancel
// flags and the worker process group each job runs now. Every change to a
// job happens under one lock, on the entry found by its id, and not at all
// once the id is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/result.h"
#include "refine/request.h"
#include "refine/status.h"

namespace refine {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using MonoClock = std::chrono::steady_clock;

struct JobEntry {
    RefineJobStatus status;
    std::optional<pid_t> group;               // the worker's process group now
    std::optional<MonoClock::time_point> finished;
    CancelFlag cancel;
};

// What the job driver hands back: the last failure text, and whether the
// cancel flag stopped it.
struct JobOutcome {
    std::optional<std::string> error;
    bool cancelled = false;
};

// The body of a job: id, vault folders, request, cancel flag.
using Driver = std::function<JobOutcome(const std::string &, const std::vector<std::filesystem::path> &,
                                        const RefineStartRequest &, const CancelFlag &)>;

// refine_start: the vault folders to read, then start_job.
platform::Result<std::string> refine_start(const RefineStartRequest & req);

// Checks the request, registers the job as "running" and starts its
// thread; the job id ("refine-<n>") or the refusal text.
platform::Result<std::string> start_job(const std::vector<std::filesystem::path> & folders,
                                        const RefineStartRequest & req);

// A copy of the job's status, or the text of "native.refine.unknownJob".
platform::Result<RefineJobStatus> get_status(const std::string & job_id);

// Sets the cancel flag of a running job and kills its recorded worker
// group; answers the status after that (unchanged for a finished job).
platform::Result<RefineJobStatus> cancel_job(const std::string & job_id);

// True while a job of that session has not ended.
bool running_for(const std::string & session_id);

// Sets every job's cancel flag and kills every recorded worker group and
// every running conversion of a recording, then waits (for a bounded time)
// until the job threads have ended, so that their temporary folders, which
// hold copies of the meeting's audio, are gone before the program is. From
// then on no job starts: start_job refuses, and a job registered all the
// same is cancelled at once (the program is about to end, and a worker
// started now would outlive it).
void shutdown();

// True once shutdown began.
bool closed();

// A conversion of a recording runs in its own process group (the id of the
// converter) from conversion_started until conversion_ended, which comes
// before the converter is reaped; shutdown kills the group. False when
// shutdown began already: the caller then ends the group itself.
bool conversion_started(pid_t group);
void conversion_ended(pid_t group);

// A job thread counts from before it is started until its driver has
// returned (and with it every temporary folder of the job is gone);
// shutdown waits for the count to reach zero.
void job_thread_began();
void job_thread_ended();

// Runs the change on the job's status under the registry lock; an unknown
// id is ignored.
void update_job(const std::string & job_id, const std::function<void(RefineJobStatus &)> & change);

// Records (or clears, with none) the worker process group of a job.
void set_group(const std::string & job_id, std::optional<pid_t> group);

// The failure mark of the driver: a present step becomes "skipped" or
// "failed" with the text as its error; an absent step stays absent.
void mark_step(const std::string & job_id, bool speakers, bool skipped, const std::string & text);

// The body of a job's thread: runs the driver and settles the end state.
void run_job(const std::string & job_id, const std::vector<std::filesystem::path> & folders,
             const RefineStartRequest & req, const CancelFlag & cancel, const Driver & driver);

// Registers a checked request under a new id (the registration of
// start_job without its check and without starting a thread).
std::string register_job(const RefineStartRequest & req, const CancelFlag & cancel);

namespace testing {
// Replaces the driver of jobs started from now on (none: the real one).
void set_driver(std::optional<Driver> driver);
// Marks a registered job as finished at the given time, as its thread
// would (for pruning tests).
void finish_at(const std::string & job_id, MonoClock::time_point when);
// The ids in the registry, in no particular order.
std::vector<std::string> ids();
// The recorded worker group of a job.
std::optional<pid_t> group_of(const std::string & job_id);
// Lets jobs start again after a shutdown.
void reopen();
// Replaces how long shutdown waits for the job threads (none: the real bound).
void set_quit_wait(std::optional<std::chrono::milliseconds> limit);
}  // namespace testing

}  // namespace refine
