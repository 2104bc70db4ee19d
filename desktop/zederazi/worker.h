// One running tapwell: its process (in a group of its own), a reader of its
// standard output that turns every 8000-byte block into the events
// "sys-level" and "sys-pcm", a reader that keeps the tail of its standard
// error (the reason given when it fails to start), and a waiter that reaps it.
//
// The waiter is the only one that reaps (launch() reaps the process itself
// only when the waiter could not start). It first waits without reaping,
// then reaps under the worker's lock, and kill() signals only under that
// lock while the process is not reaped, so a signal never reaches a
// process that took over the id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "commands/app.h"
#include "platform/result.h"

namespace zederazi {

class Worker {
public:
    enum class Startup {
        Capturing,  // the worker said "capturing" or wrote samples
        Ended,      // it ended before that (or was stopped)
        Slow,       // neither within the limit
    };

    // Starts the program and the three threads. Throws std::system_error
    // when a thread cannot start; the program is then killed and reaped.
    static platform::Result<std::shared_ptr<Worker>> launch(const std::filesystem::path & program,
                                                            commands::AppHandle app);

    // Waits at most `limit` for the worker to start capturing or to end. On
    Startup await_start(std::chrono::milliseconds limit);

    // True once the process has been reaped.
    bool ended();
    // True once stop() has been asked for.
    bool stopped();

    // Kills the process group (unless the process has ended already), waits
    // for a block being sent to go out, and waits until the process is
    // reaped. No event is sent after it returns.
    void stop();

    // How the worker ended (or that it is still running) with the last lines
    // of its standard error; waits briefly for that stream to close.
    std::string end_reason();

    // The last lines of its standard error so far, joined with "; ".
    std::string error_lines();

    Worker(pid_t pid, commands::AppHandle app) : pid_(pid), app_(std::move(app)) {}

private:
    void read_output(int fd);
    void read_errors(int fd);
    void wait_for_exit();
    void stream_closed();
    void note_capturing();
    std::string describe_end_locked() const;

    const pid_t pid_;
    const commands::AppHandle app_;

    std::mutex m_;
    // Held by the reader while it checks stopping_ and sends one block's two
    // events (taken before m_), and by stop() once stopping_ is set, so no
    // block goes out after stop() returned. Emitting only queues the event.
    std::mutex emit_m_;
    std::condition_variable cv_;
    bool capturing_ = false;
    bool stopping_ = false;
    bool reaped_ = false;
    int status_ = 0;          // wait status once reaped
    int open_streams_ = 2;    // output readers still running
    std::string err_tail_;    // the last bytes of standard error
};

}  // namespace zederazi
