// Child processes: start a program without waiting (it is still reaped), or
// run one to its end and capture what it prints.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

// Variables of this process's environment that carry a secret the program
// uses itself (the summary endpoint's API key). No child inherits them: a
// command that must hand one on sets it in `set_env`.
inline constexpr const char * kOwnSecretVariables[] = {"LLM_API_KEY"};

struct Command {
    std::string program;                 // found through PATH when it holds no "/"
    std::vector<std::string> args;       // arguments after the program name
    std::vector<std::string> unset_env;  // variables removed from the child's environment (and kOwnSecretVariables)
    std::vector<std::pair<std::string, std::string>> set_env;  // variables set for the child
};

// The standard streams of a detached child: this process's own, or the null
// device for all three (for a program whose arguments must not reach a log,
// such as an address that carries a secret).
enum class Streams { Inherit, Null };

// Starts the program and returns without waiting. A background thread reaps
// the child when it ends. Fails with "<system text> (os error N)" when the
// program cannot be started, or when that thread cannot (nothing starts then).
Status spawn_detached(const Command & cmd, Streams streams = Streams::Inherit);

// Starts the program as spawn_detached does, then waits at most `wait` for
// it to end: its exit code when it ended by then (-1 when a signal ended
// it), nothing when it still runs (it is then reaped in the background).
// For an opener that hands its work on and ends, or fails at once.
Result<std::optional<int>> spawn_glancing(const Command & cmd, Streams streams, std::chrono::milliseconds wait);

struct Finished {
    bool exited = false;  // ended through exit (false: killed by a signal)
    int code = -1;        // exit code when exited
    std::string out;      // standard output
    std::string err;      // standard error
};

// What run_captured gives the program and keeps of what it prints.
struct Capture {
    int input_fd = -1;  // standard input from this open descriptor (else /dev/null)
    // Past this many bytes of standard output the program is killed and the
    // run fails.
    std::size_t max_out = static_cast<std::size_t>(-1);
    // Of standard error only about the last this many bytes are kept.
    std::size_t kept_err = static_cast<std::size_t>(-1);
    // The program runs in a process group of its own, and a kill reaches the
    // whole group.
    bool own_group = false;
    // Told the program's id once it started; when it answers false the
    // program is killed at once (the run then fails or ends as it ends).
    std::function<bool(pid_t)> on_started = nullptr;
    // Told the program's id once it ended or was killed, before it is reaped
    // (until then the id, and its group, are still the program's).
    std::function<void(pid_t)> on_ended = nullptr;
};

// Runs the program with both output streams captured, waits for it (at most
// `limit`, then it is killed) and reaps it. Fails when it cannot be started,
// the limit passed or it printed more than `capture.max_out`.
Result<Finished> run_captured(const Command & cmd, std::chrono::milliseconds limit, const Capture & capture = {});

// A started program whose standard output and standard error are pipes
// (close-on-exec on this side) that the caller reads and closes; its
// standard input is /dev/null. The caller reaps the child exactly once.
struct PipedChild {
    pid_t pid = -1;
    int out = -1;  // read end of the child's standard output
    int err = -1;  // read end of the child's standard error
};

// Starts the program with both output streams as pipes, in a process group
// of its own when `own_group` is set (so that killing the group reaches
// whatever it started). Fails with "<system text> (os error N)".
Result<PipedChild> spawn_piped(const Command & cmd, bool own_group);

// How spawn_child starts a program.
struct ChildOptions {
    bool pipe_input = false;  // standard input from a pipe (else /dev/null)
    bool own_group = false;   // leader of a new process group (group id = pid)
    std::string folder;       // working folder of the child; empty: this process's
    bool discard_errors = false;  // standard error to /dev/null (no err pipe)
    int input_fd = -1;            // standard input from this open descriptor (when not piped)
};

// A started program with pipes for its output and, when asked, its input.
struct ChildPipes {
    pid_t pid = -1;
    int in = -1;   // write end of the child's standard input, or -1
    int out = -1;  // read end of the child's standard output
    int err = -1;  // read end of the child's standard error, or -1
};

// spawn_piped with a choice of standard input and working folder. Every
// descriptor on this side is close-on-exec; the caller closes them and
// reaps the child exactly once.
Result<ChildPipes> spawn_child(const Command & cmd, const ChildOptions & options);

// Waits for the child to end (retrying when a signal interrupts the wait),
// reaps it and returns its wait status; -1 with errno set when it cannot be
// waited for (no such child: it was reaped already), which is no exit.
int reap(pid_t pid);

// Whether the child has ended, without reaping it (it stays a zombie until
// reap). `block` waits for the end. Returns 1 when ended, 0 when still
// running, -1 with errno set on failure (EINTR when a signal interrupted).
int ended_unreaped(pid_t pid, bool block);

// The ids of the live processes of a process group and whether each is a
// zombie, read from /proc. Empty when the group has no member or /proc
// cannot be read.
struct GroupMember {
    pid_t pid = -1;
    bool zombie = false;
};
std::vector<GroupMember> group_members(pid_t group);

}  // namespace platform
