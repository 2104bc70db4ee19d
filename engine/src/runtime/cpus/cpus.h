// How many threads a piece of work starts by default: the one place that
// decides it for the speech engine, the word-timing worker and the desktop
// program.
//
// It counts the processors this process may use (its affinity mask and the
// CPU quota of its control group) and the tasks other programs keep running
// at this moment. A graph computation waits for all of its threads at every
// step (they spin at a barrier until the last one arrives), so a thread that
// another program keeps off its processor holds up every other one: with as
// many threads as processors, a run on a busy machine takes many times as
// long as on a quiet one, while a run that starts no more threads than the
// processors left free keeps its quiet speed. So the default is the number of
// processors the others leave free, never more than this process may use,
// and at least one.
//
// Work for a live meeting also leaves room for the meeting's own programs
// (the call, the browser, the audio), whose bursts come and go faster than a
// look at the running tasks can see.
//
// Everything here may be called from any thread; the only state is the
// calling thread's kind of work.
#pragma once

#include <cstdint>
#include <filesystem>

namespace cpus {

// What the system shows at one moment.
struct Snapshot {
    int32_t online = 1;   // processors of the machine
    int32_t allowed = 1;  // processors in this process's affinity mask
    double quota = 0;     // processors' worth of time its control group may use; 0: no limit
    int32_t running = 1;  // tasks running or ready to run on the machine, the caller included
};

enum class Work {
    batch,  // a transcription the user waits for: every free processor
    live,   // while a meeting runs: leaves room for the meeting's own programs
};

// Processors this process may use: the affinity mask, no more than the quota
// rounded up, at least 1.
int32_t usable(const Snapshot & s);

// Processors kept free for the meeting by live work: a quarter of the usable
// ones, at least one when two or more are usable (none of a single one).
int32_t meeting_room(int32_t usable);

// Threads for work of kind `w` on a machine in state `s`: the processors the
// other running tasks leave free (all but the caller count as others), no
// more than `usable` (less the meeting's room for live work), no more than
// `cap` when cap > 0, at least 1.
int32_t threads_for(const Snapshot & s, Work w, int32_t cap);

// Where the system's files are read; tests point these at a tree of their own.
struct Roots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path cgroup = "/sys/fs/cgroup";
};

// The CPU quota of this process's control group and of every group above it
// (cgroup v2 `cpu.max`, v1 `cpu.cfs_quota_us` / `cpu.cfs_period_us`): the
// smallest, in processors; 0 when none is set or none can be read.
double cgroup_quota(const Roots & roots = {});

// Tasks running or ready to run on the machine now (the fourth field of the
// load average, "running/total"); 0 when it cannot be read.
int32_t running_tasks(const Roots & roots = {});

// The system as it is now.
Snapshot now();

// The default thread count of work started on the calling thread now:
// threads_for(now(), current_work(), cap).
int32_t default_threads(int32_t cap = 0);

// Threads for one step of a decoder loop that does `macs` multiply-adds. A
// step is many short operations, and its threads meet at a barrier after
// each, so it runs on the calling thread alone unless it is large enough to
// share (about 32 million multiply-adds for each thread: the decoder of a
// language model, not the LSTM of a transducer or a small attention
// decoder), and never on more than `budget`.
int32_t step_threads(int64_t macs, int32_t budget);

// The kind of work the calling thread does: batch unless a WorkScope says
// otherwise.
Work current_work();

// Marks the calling thread's work for the life of the scope (scopes nest).
class WorkScope {
public:
    explicit WorkScope(Work w);
    ~WorkScope();
    WorkScope(const WorkScope &) = delete;
    WorkScope & operator=(const WorkScope &) = delete;

private:
    Work previous_;
};

}  // namespace cpus
