// How many threads a piece of work starts by default: the one place that
// decides it for the speech engine, the word-timing worker and the desktop
// program.
//
// It counts the processors this process may use (its affinity mask and the
// CPU quota of its control group) and how much of exactly those processors
// other programs kept busy over the last few hundred milliseconds (their
// idle time in /proc/stat, plus the time this process itself had on them). A
// graph computation meets all of its threads at every step, so a thread that
// another program keeps off its processor holds up every other one: a run
// with as many threads as processors takes many times as long on a busy
// machine as on a quiet one, while a run that starts no more threads than
// the processors left free keeps its quiet speed. So the default is the
// number of processors the others leave free among those this process may
// use. Load elsewhere on the machine (a larger machine, a container's
// neighbours) does not count; load on this process's own processors (a
// taskset, a cpuset, a call pinned by the desktop) does.
//
// Where the others leave fewer free, the default is still two threads (one
// where only one or two processors may be used), or a quarter of the
// processors, rounded up, where that is more: with no processor idle the
// scheduler still gives each thread a share of a busy one, and with the work
// of a node claimed in chunks (runtime/node_share.h) two threads on seven
// processors, all busy with other programs, ran the encoder in 0.4 to 0.8 of
// the time of one thread and faster than three or seven in every case
// measured (bench/busy, medians of three rounds, busy loops pinned or spread,
// load average 20 to 90). On two processors, though, two threads were no
// faster than one once the others took either of them, and with three busy
// loops on each they took about twice as long: 1.4 to 2.3 times one
// thread's time for the encoder, 2.4 times for the steps of a language
// model's decoder (bench/busy/busy_pair.sh, medians of five to nine rounds).
//
// Work for a live meeting also leaves room for the meeting's own programs
// (the call, the browser, the audio), whose bursts come and go faster than a
// look at the processors can see.
//
// A sampler thread reads the counters every 100 ms while defaults are asked
// for, and stops 30 s after the last question, so that every run sees a
// window that ends now without waiting for one; the first question after a
// pause waits for a window of 50 ms.
//
// Everything here may be called from any thread; the only state is the
// calling thread's kind of work and the process-wide sampler.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace cpus {

// The sampler thread's name (as /proc/<pid>/task/<tid>/comm shows it).
inline constexpr char kSamplerThreadName[] = "cpus-sampler";

// What the system shows at one moment.
struct Snapshot {
    int32_t online = 1;   // processors of the machine
    int32_t allowed = 1;  // processors in this process's affinity mask
    double quota = 0;     // processors' worth of time its control group may use; 0: no limit
    int32_t running = 1;  // tasks running or ready to run on the machine, the caller included
    // Processors' worth of time the allowed processors were idle or ran this
    // process over the last window; negative: not measured (then `running`
    // stands in for it).
    double free = -1;
};

enum class Work {
    batch,  // a transcription the user waits for: every free processor
    live,   // while a meeting runs: leaves room for the meeting's own programs
};

// Processors this process may use: the affinity mask, no more than the quota
// rounded up, at least 1.
int32_t usable(const Snapshot & s);

// The fewest threads a default gives on `usable` processors: a quarter of
// them, rounded up, at least 2 (1 for one or two processors).
int32_t shared_floor(int32_t usable);

// Processors kept free for the meeting by live work: a quarter of the usable
// ones, at least one when two or more are usable (none of a single one).
int32_t meeting_room(int32_t usable);

// Threads for work of kind `w` on a machine in state `s`: the processors the
// others leave free on this process's processors (`free`, rounded down
// unless within a third of the next whole one, and never below
// shared_floor(usable); without a measurement, the processors of the machine
// less the other running tasks), no more than `usable` (less the meeting's
// room for live work), no more than `cap` when cap > 0, at least 1.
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

// Idle time of every processor the system lists, at one moment: idle and
// waiting-for-input time (the fourth and fifth values of its "cpuN" line in
// /proc/stat) in the system's clock ticks, indexed by processor number, -1
// where a processor is not listed; and this process's own processor time.
struct IdleSample {
    std::chrono::steady_clock::time_point at;
    std::chrono::nanoseconds own{0};
    std::vector<int64_t> idle;
};

// Reads /proc/stat below `roots.proc`; false when it cannot be read or lists
// no processor. Leaves `at` and `own` as they are.
bool read_idle(IdleSample & out, const Roots & roots = {});

// Processors' worth of time that `cpus` were free for this process between
// two samples: their idle time plus this process's own time, over the time
// between the samples, within [0, number of cpus listed in both]. Negative
// when the samples are less than 10 ms apart or share none of `cpus`.
// `ticks_per_second`: the unit of the idle counts.
double free_processors(const IdleSample & before, const IdleSample & after, const std::vector<int> & cpus,
                       double ticks_per_second);

// The system as it is now. `free` is measured over the sampler's last
// window when it has one (the sampler is started, nothing waits).
Snapshot now();

// Like now(), but waits up to 50 ms for a window when the sampler has none.
Snapshot measured();

// The default thread count of work started on the calling thread now:
// threads_for(measured(), current_work(), cap).
int32_t default_threads(int32_t cap = 0);

// How many of n threads, the caller's own among them, can be started now
// (at least 1): a limit on the tasks of a user or a container, or no room
// for a stack, can leave fewer. The others are started and joined to find
// out. ggml ends the program when a worker of its pool cannot be started,
// so a thread count handed to it is checked here first.
int32_t startable(int32_t n);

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
