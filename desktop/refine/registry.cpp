// The registry of refine jobs (see jobs.h).
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "i18n/i18n.h"
#include "refine/jobs.h"

namespace refine {

namespace {

// One mutex guards every field here. The functions below hold it only for short work on these
// fields and send signals after letting it go, so a job thread asking for its entry does not wait
// on system calls.
struct Registry {
    std::mutex lock;
    std::map<std::string, JobEntry> jobs;
    bool closed = false;  // shutdown began: nothing starts any more
    std::set<pid_t> conversions;  // process groups of the running conversions
    std::size_t threads = 0;      // job threads whose driver has not returned
    std::condition_variable threads_changed;
    std::optional<std::chrono::milliseconds> quit_wait;  // tests: instead of kQuitWait
};

// The static is built once, on the first call, even if several threads arrive together. It is
// never deleted, so a job thread still running while the process exits finds a valid mutex.
Registry & registry() {
    static Registry * r = new Registry();  // lives as long as the process; job threads are never joined
    return *r;
}

// Counts up without the registry lock; fetch_add gives two simultaneous starts different numbers.
std::atomic<uint64_t> next_job_id{1};

// Running jobs do not count towards this limit and are never dropped.
constexpr std::size_t kFinishedKept = 32;

// How long the program's exit waits for the job threads once their workers
// and conversions are killed; they end within a poll interval then, so only
// a job stuck in a read or a write of its own takes longer.
constexpr auto kQuitWait = std::chrono::seconds(10);

// Drops the oldest finished entries so that at most 32 remain (only when
// 33 or more are there). Under the registry lock.
void prune(std::map<std::string, JobEntry> & jobs) {
    std::vector<std::pair<MonoClock::time_point, std::string>> finished;
    for (const auto & [id, entry] : jobs)
        if (entry.finished) finished.emplace_back(*entry.finished, id);
    if (finished.size() <= kFinishedKept) return;
    // Newest first, so the entries from index 32 on are the oldest. With 35 finished jobs, indexes
    // 32 to 34 are erased.
    std::stable_sort(finished.begin(), finished.end(),
                     [](const auto & a, const auto & b) { return a.first > b.first; });
    for (std::size_t i = kFinishedKept; i < finished.size(); ++i) jobs.erase(finished[i].second);
}

// The test for a positive number matters: killpg with 0 would signal this program's own process
// group. The result is ignored, so a group that has already ended is no error.
void kill_group(std::optional<pid_t> group) {
    if (group && *group > 0) ::killpg(*group, SIGKILL);
}

// A step that already has a final status keeps it, so results reached before a crash of the job
// stay visible.
void fail_open_step(std::optional<StepState> & step, const std::string & text) {
    if (step && (step->status == "pending" || step->status == "running")) {
        step->status = "failed";
        step->error = text;
    }
}

}  // namespace

std::string register_job(const RefineStartRequest & req, const CancelFlag & cancel) {
    const std::string id = "refine-" + std::to_string(next_job_id.fetch_add(1));
    RefineJobStatus status;
    status.jobId = id;
    status.sessionId = req.sessionId;
    // True if the request names at least one of the given steps. Diarize, split and match share
    // the one speakers state, so steps {"words", "split"} set both states and {"match"} sets only
    // speakers. A state left empty tells mark_step and fail_open_step that there is nothing to
    // mark.
    const auto named = [&](std::initializer_list<const char *> names) {
        return std::any_of(req.steps.begin(), req.steps.end(), [&](const std::string & s) {
            return std::any_of(names.begin(), names.end(), [&](const char * n) { return s == n; });
        });
    };
    if (named({"words"})) status.words = StepState{};
    if (named({"diarize", "split", "match"})) status.speakers = StepState{};
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    // Old entries are dropped only here, when a new job registers, so more than 32 finished jobs
    // can be listed until the next start.
    prune(r.jobs);
    // A start that raced shutdown: the job is cancelled like the others.
    if (r.closed) cancel->store(true);
    // The entry is stored even after shutdown began, so the caller gets an id whose status can be
    // asked for.
    r.jobs[id] = JobEntry{std::move(status), std::nullopt, std::nullopt, cancel};
    return id;
}

// A job that was pruned is reported as unknown, just like an id that never existed.
platform::Result<RefineJobStatus> get_status(const std::string & job_id) {
    {
        Registry & r = registry();
        std::lock_guard<std::mutex> hold(r.lock);
        if (auto it = r.jobs.find(job_id); it != r.jobs.end()) return it->second.status;
    }
    return platform::fail(i18n::text("native.refine.unknownJob"));
}

// Sets the shared flag for the driver and kills the job's current process group, so a wait on a
// worker ends early. A finished job is left as it is and its status returned.
platform::Result<RefineJobStatus> cancel_job(const std::string & job_id) {
    std::optional<pid_t> group;
    {
        Registry & r = registry();
        std::lock_guard<std::mutex> hold(r.lock);
        auto it = r.jobs.find(job_id);
        if (it == r.jobs.end()) return platform::fail(i18n::text("native.refine.unknownJob"));
        JobEntry & e = it->second;
        if (e.finished) return e.status;
        e.cancel->store(true);
        e.status.cancelRequested = true;
        group = e.group;
        // Taking the group out of the entry keeps a second cancel from signalling the same number
        // again.
        e.group.reset();
    }
    kill_group(group);
    // The lock must be free here, since get_status takes it again and the mutex is not recursive.
    // The job may have ended in between, so the status can already be a final one.
    return get_status(job_id);
}

// A cancelled job still counts as running until its driver has returned and run_job has set the
// finish time.
bool running_for(const std::string & session_id) {
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    return std::any_of(r.jobs.begin(), r.jobs.end(), [&](const auto & kv) {
        return !kv.second.finished && kv.second.status.sessionId == session_id;
    });
}

// The order matters: closing comes first, so that conversion_started refuses newcomers, then the
// known groups are killed, and only then does it wait for the job threads.
void shutdown() {
    std::vector<pid_t> groups;
    Registry & r = registry();
    {
        std::lock_guard<std::mutex> hold(r.lock);
        r.closed = true;
        for (auto & [id, e] : r.jobs) {
            e.cancel->store(true);
            if (e.group) groups.push_back(*e.group);
            e.group.reset();
        }
        groups.insert(groups.end(), r.conversions.begin(), r.conversions.end());
        r.conversions.clear();
    }
    for (pid_t g : groups) kill_group(g);
    std::unique_lock<std::mutex> hold(r.lock);
    const auto limit = r.quit_wait.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kQuitWait));
    // The wait releases the lock, which job_thread_ended needs to lower the count. It returns at
    // once when no thread is left, and false only if some remain at the limit.
    if (!r.threads_changed.wait_for(hold, limit, [&] { return r.threads == 0; }))
        std::fprintf(stderr, "[refine] %zu jobs did not end in time; their temporary folders may stay behind\n",
                     r.threads);
}

bool closed() {
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.closed;
}

// Test and insertion share one lock, so a group is either in the set when shutdown collects it or
// refused here. On false it is not recorded, and ending it is up to the caller.
bool conversion_started(pid_t group) {
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.closed) return false;
    r.conversions.insert(group);
    return true;
}

// Erasing a group that shutdown has already taken out does nothing.
void conversion_ended(pid_t group) {
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.conversions.erase(group);
}

// Each call needs exactly one matching job_thread_ended: a missing one makes shutdown wait its
// full limit, and a surplus one would wrap the unsigned count.
void job_thread_began() {
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    ++r.threads;
}

void job_thread_ended() {
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    --r.threads;
    r.threads_changed.notify_all();
}

// The change runs with the lock held, so it must be short and must not call another function of
// this registry, which would deadlock. An unknown id is ignored.
void update_job(const std::string & job_id, const std::function<void(RefineJobStatus &)> & change) {
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (auto it = r.jobs.find(job_id); it != r.jobs.end()) change(it->second.status);
}

// Records the group that cancel_job or shutdown will kill. Passing none clears it, so a later
// cancel does not signal a number the system may have given to other processes.
void set_group(const std::string & job_id, std::optional<pid_t> group) {
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (auto it = r.jobs.find(job_id); it != r.jobs.end()) it->second.group = group;
}

// Stores the text for a skipped step too, as its reason. The state of the whole job is untouched;
// run_job decides that from the driver's outcome.
void mark_step(const std::string & job_id, bool speakers, bool skipped, const std::string & text) {
    update_job(job_id, [&](RefineJobStatus & s) {
        std::optional<StepState> & step = speakers ? s.speakers : s.words;
        if (!step) return;
        step->status = skipped ? "skipped" : "failed";
        step->error = text;
    });
}

// Runs the driver without the lock, so status queries and cancels get through meanwhile. Every
// exception is caught here, so the entry still reaches a final state.
void run_job(const std::string & job_id, const std::vector<std::filesystem::path> & folders,
             const RefineStartRequest & req, const CancelFlag & cancel, const Driver & driver) {
    JobOutcome outcome;
    bool panicked = false;
    try {
        outcome = driver(job_id, folders, req, cancel);
    } catch (...) {
        panicked = true;
    }
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.jobs.find(job_id);
    if (it == r.jobs.end()) return;
    JobEntry & e = it->second;
    e.group.reset();
    // From here on the job can be pruned, no longer counts in running_for, and cancel_job leaves
    // it alone.
    e.finished = MonoClock::now();
    RefineJobStatus & s = e.status;
    s.cancelRequested = false;
    if (panicked) {
        std::fprintf(stderr, "[refine] job %s panicked\n", job_id.c_str());
        const std::string text = i18n::text("native.refine.stopped");
        // Only an exception needs this, as the driver had no chance to close its steps. After a
        // normal return they stay as the driver left them.
        fail_open_step(s.words, text);
        fail_open_step(s.speakers, text);
        s.state = "failed";
        s.error = text;
    } else if (outcome.cancelled) {
        // Cancellation is tested before the error, so a job that reports both ends as cancelled
        // and its error is not stored.
        s.state = "cancelled";
    } else if (!outcome.error) {
        s.state = "done";
    } else {
        s.state = "failed";
        s.error = outcome.error;
    }
}

namespace testing {

// Gives a job a chosen finish time, which makes the order in which prune drops entries
// predictable.
void finish_at(const std::string & job_id, MonoClock::time_point when) {
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (auto it = r.jobs.find(job_id); it != r.jobs.end()) it->second.finished = when;
}

// The ids come in text order, not by number: "refine-10" stands before "refine-2".
std::vector<std::string> ids() {
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    std::vector<std::string> out;
    for (const auto & kv : r.jobs) out.push_back(kv.first);
    return out;
}

// An unknown job and a job without a group both give none.
std::optional<pid_t> group_of(const std::string & job_id) {
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.jobs.find(job_id);
    return it == r.jobs.end() ? std::nullopt : it->second.group;
}

// Only lets new work start again; jobs that shutdown cancelled stay cancelled.
void reopen() {
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.closed = false;
}

void set_quit_wait(std::optional<std::chrono::milliseconds> limit) {
    Registry & r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.quit_wait = limit;
}

}  // namespace testing

}  // namespace refine
