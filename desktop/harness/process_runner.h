// The process side of the harness: every outside program the desktop program
// runs for an answer (agent tools, the user's summary command, sagebox, the
// agent probes) is started here as the leader of its own process group, fed
// its standard input from a thread, drained on two threads, bounded by a time
// limit and a shared cancel handle, and listed in one process-wide registry
// so that application exit can end every group. A run always ends its whole
// group, never only the direct child.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace harness {

class Control;
class Runs;
struct SpawnOptions;
struct Spawned;
using ControlRef = std::shared_ptr<Control>;

// The state of a Control, guarded by its mutex.
struct ControlState {
    std::vector<std::function<void()>> closers;  // one-shot actions, run in order on close
    bool running = false;                        // a group started under this control may have members
    pid_t group = 0;                             // that group's id (the child's pid)
    bool closed = false;                         // never reset
};

// The shared cancel handle of one run, or of one summary that may start
// several runs. Shared (std::shared_ptr) between the owner, whoever may
// cancel and the registry.
class Control {
public:
    static std::shared_ptr<Control> create();

    // Runs the closers once each in order (under the lock, so a closer must
    // not close this control again), marks it closed and, when
    // `signal_group` is set and a group is running, sends it SIGTERM.
    void close(bool signal_group);
    // Adds a closer; runs it at once when the control is already closed.
    void on_close(std::function<void()> action);
    // True when no group is running or every member left is a zombie; then
    // running is cleared so that no later signal can reach a reused id.
    bool retire_if_gone();

    bool closed() const;
    bool running() const;

private:
    friend void signal_group(Control & control, int sig);
    friend Spawned spawn(const platform::Command & command, const SpawnOptions & options, const ControlRef & control,
                         Runs & registry);
    friend std::optional<int> finish(pid_t child, Control & control);

    mutable std::mutex m_;
    ControlState s_;
};

// Sends SIGKILL to the control's group when it is running.
void kill_all(Control & control);
// Sends `sig` to the control's group when it is running (under its lock).
void signal_group(Control & control, int sig);

// Ends the groups of several controls: SIGTERM to each running one, up to
// 5 s for them to go, then SIGKILL to what is left and up to 1 s more.
void end_groups(const std::vector<ControlRef> & controls);

struct RunsState {
    std::vector<std::pair<std::uint64_t, ControlRef>> entries;  // registration order
    std::uint64_t last_id = 0;
    bool shutting_down = false;  // never reset
};

// The registry of running process groups.
class Runs {
public:
    // Application exit, first step: no run starts from now on.
    void begin_shutdown();
    bool shutting_down() const;
    // Application exit, last step: sets shutting down, closes every
    // registered control without signalling (their runs see "cancelled"),
    // then ends their groups (SIGTERM, up to 5 s, SIGKILL, up to 1 s).
    void end_all_now();
    // The number of registered runs.
    std::size_t size() const;

private:
    friend class Entry;
    friend Spawned spawn(const platform::Command & command, const SpawnOptions & options, const ControlRef & control,
                         Runs & registry);

    mutable std::mutex m_;
    RunsState s_;
};

// The process-wide registry, created on first use and never destroyed, so
// that a thread still ending a run while the program exits finds it.
Runs & runs_registry();
inline Runs & RUNS = runs_registry();

// One run's registration; dropping it removes the entry.
class Entry {
public:
    Entry() = default;
    Entry(Runs * registry, std::uint64_t id) : registry_(registry), id_(id) {}
    Entry(Entry && other) noexcept : registry_(std::exchange(other.registry_, nullptr)), id_(other.id_) {}
    Entry & operator=(Entry && other) noexcept;
    Entry(const Entry &) = delete;
    Entry & operator=(const Entry &) = delete;
    ~Entry() { release(); }

    std::uint64_t id() const { return id_; }
    void release();

private:
    Runs * registry_ = nullptr;
    std::uint64_t id_ = 0;
};

// How a child is started: a pipe for its output always, for its input and
// its errors as asked, and the working folder (empty: this process's).
struct SpawnOptions {
    bool pipe_input = false;
    std::string folder;
    bool discard_errors = false;  // standard error to /dev/null
};

enum class StartKind { Started, Refused, Failed };

// What spawn gives back: a started child (pipes and registration), a
// refusal (shutting down or control closed; nothing was started), or the
// system's error text.
struct Spawned {
    StartKind kind = StartKind::Refused;
    platform::ChildPipes child;
    Entry entry;
    std::string error;
};

// Starts the program as the leader of a new process group under `control`,
// registered in `registry`. The start happens under the control's lock, so
// a concurrent close either refuses the run or signals the started group.
Spawned spawn(const platform::Command & command, const SpawnOptions & options, const ControlRef & control,
              Runs & registry);

// Waits for the child to end, ends whatever is left of its group, clears
// running and reaps the child. Returns the raw wait status, or nothing when
// the wait failed.
std::optional<int> finish(pid_t child, Control & control);

enum class Outcome { Exited, TimedOut, Cancelled };

struct WaitStatus {
    bool valid = false;
    int raw = 0;  // as from waitpid
    bool exited() const;
    int code() const;  // exit code, -1 when not exited normally
    int signal() const;  // the ending signal, 0 when none
};

struct Finished {
    std::string stdout_text;
    std::string stderr_text;
    Outcome outcome = Outcome::Exited;
    WaitStatus status;
    bool input_written = false;  // the whole input reached the pipe
};

struct ProcessRun {
    StartKind kind = StartKind::Refused;
    Finished finished;  // when Started
    std::string error;  // when Failed
};

// Runs the program to its end: input fed from a thread, both outputs
// drained, SIGTERM to the group at the deadline or on close, SIGKILL more
// than 5 s later. A zero limit starts nothing and answers timed out.
ProcessRun run_process(const platform::Command & command, std::string_view input, std::chrono::milliseconds limit,
                       const ControlRef & control, Runs & registry, const std::string & folder = {});

// The text when it has at most n bytes; else cut at the last character
// boundary at or before n - 3 (0 when n < 3) followed by "…".
std::string head_within(std::string_view text, std::size_t n);

}  // namespace harness
