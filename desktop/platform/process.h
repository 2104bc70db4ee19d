// Child processes: start a program without waiting (it is still reaped), or
// run one to its end and capture what it prints.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

struct Command {
    std::string program;                 // found through PATH when it holds no "/"
    std::vector<std::string> args;       // arguments after the program name
    std::vector<std::string> unset_env;  // variables removed from the child's environment
    std::vector<std::pair<std::string, std::string>> set_env;  // variables set for the child
};

// The standard streams of a detached child: this process's own, or the null
// device for all three (for a program whose arguments must not reach a log,
// such as an address that carries a secret).
enum class Streams { Inherit, Null };

// Starts the program and returns without waiting. A background thread reaps
// the child when it ends. Fails with "<system text> (os error N)" when the
// program cannot be started.
Status spawn_detached(const Command & cmd, Streams streams = Streams::Inherit);

struct Finished {
    bool exited = false;  // ended through exit (false: killed by a signal)
    int code = -1;        // exit code when exited
    std::string out;      // standard output
    std::string err;      // standard error
};

// Runs the program with standard input from /dev/null and both output
// streams captured, waits for it (at most `limit`, then it is killed) and
// reaps it. Fails when it cannot be started or the limit passed.
Result<Finished> run_captured(const Command & cmd, std::chrono::milliseconds limit);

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

// Waits for the child to end (retrying when a signal interrupts the wait),
// reaps it and returns its wait status.
int reap(pid_t pid);

}  // namespace platform
