#include "refine/helper.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "commands/json.h"
#include "commands/strict_json.h"
#include "platform/os_error.h"
#include "platform/pipe_watch.h"
#include "platform/process.h"
#include "platform/text.h"
#include "refine/worker_json.h"

namespace refine {

namespace fs = std::filesystem;

namespace {

constexpr const char * kCodes[] = {"usage", "stderr", "audio", "model", "transcribe", "align", "diarize", "match"};

constexpr std::size_t kLineKept = 256;

// How long the readers may take to see the end of the pipes once the
// worker's group is gone, while a pipe is still held open: only a process
// that left the group can hold it. A pipe that no process holds any more
// waits for its reader however late that reader runs.
constexpr auto kReadersLimit = std::chrono::seconds(2);

// Tests shorten the bound and hear each time it passes.
std::mutex g_readers_test_lock;
std::optional<std::chrono::milliseconds> g_readers_limit;
std::function<void()> g_readers_passed;

std::chrono::milliseconds readers_limit() {
    std::lock_guard<std::mutex> hold(g_readers_test_lock);
    return g_readers_limit.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kReadersLimit));
}

void readers_bound_passed() {
    std::function<void()> passed;
    {
        std::lock_guard<std::mutex> hold(g_readers_test_lock);
        passed = g_readers_passed;
    }
    if (passed) passed();
}

// Text of a wait status, e.g. "exit code 1" or "signal 9 (Killed)".
std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char * name = ::strsignal(sig);
        return "signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
    }
    return "wait status " + std::to_string(status);
}

void log_line(const std::string & line) { std::fputs(line.c_str(), stderr); }

// What the reader threads share with the runner. The progress handler is
// called only while `live` holds, under `call_lock`, so that no call comes
// after the runner has returned.
struct Shared {
    std::mutex call_lock;
    bool live = true;
    ProgressHandler progress;
    std::string out;
    HelperStderr err;
    std::mutex done_lock;
    std::condition_variable done_changed;
    bool done[2] = {false, false};  // standard output, standard error: the reader saw the end of its pipe
    bool all_done() const { return done[0] && done[1]; }
};

void reader_done(Shared & s, int which) {
    std::lock_guard<std::mutex> hold(s.done_lock);
    s.done[which] = true;
    s.done_changed.notify_all();
}

void stop_calls(Shared & s) {
    std::lock_guard<std::mutex> hold(s.call_lock);
    s.live = false;
}

void read_all(int fd, std::string & out) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
}

void kill_group(pid_t group) {
    if (group > 0) ::killpg(group, SIGKILL);
}

}  // namespace

std::string HelperStderr::note() const {
    std::string codes;
    for (const auto & c : errors) codes += (codes.empty() ? "" : ", ") + c;
    if (codes.empty()) codes = "no error frame";
    return codes + "; " + std::to_string(others) + " other lines of its stderr were not read";
}

std::optional<HelperFrame> helper_frame(std::string_view line) {
    using Json = commands::Json;
    const std::string_view text = trim_white(line);
    if (text.empty() || text.front() != '{') return std::nullopt;
    // A key given twice makes the line no frame.
    const auto read = commands::parse_strict(text);
    if (!read) return std::nullopt;
    const Json & value = *read;
    if (!value.is_object()) return std::nullopt;
    const Json * progress = nullptr;
    const Json * error = nullptr;
    if (auto it = value.find("progress"); it != value.end() && !it->is_null()) progress = &*it;
    if (auto it = value.find("error"); it != value.end() && !it->is_null()) error = &*it;
    if (progress && !progress->is_number()) return std::nullopt;
    if (error && !error->is_string()) return std::nullopt;
    if (error) {
        HelperFrame f;
        f.is_error = true;
        f.code = "unknown";
        const std::string code = error->get<std::string>();
        for (const char * known : kCodes)
            if (code == known) f.code = known;
        return f;
    }
    if (progress) {
        HelperFrame f;
        f.progress = progress->get<double>();
        return f;
    }
    return std::nullopt;
}

HelperStderr read_helper_stderr(int fd, const ProgressHandler & progress) {
    HelperStderr result;
    std::string line;
    bool too_long = false;
    const auto finish_line = [&] {
        if (too_long) {
            ++result.others;
        } else if (auto frame = helper_frame(line)) {
            if (frame->is_error) {
                result.errors.push_back(frame->code);
            } else if (progress) {
                progress(frame->progress);
            }
        } else if (!trim_white(line).empty()) {
            ++result.others;
        }
        line.clear();
        too_long = false;
    };
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\n') {
                finish_line();
            } else if (line.size() < kLineKept) {
                line.push_back(c);
            } else {
                too_long = true;
            }
        }
    }
    if (!line.empty() || too_long) finish_line();
    ::close(fd);
    return result;
}

HelperRun run_helper_until(const fs::path & worker, const std::vector<std::string> & args, const CancelFlag & cancel,
                           std::optional<MonoClock::time_point> deadline, const std::string & job_id,
                           const ProgressHandler & progress) {
    if (cancel && cancel->load()) return WorkerFailure::Cancelled;
    if (deadline && MonoClock::now() >= *deadline) {
        log_line("[refine] " + worker.string() + " was not started: its time was over\n");
        return WorkerFailure::OutOfTime;
    }
    auto child = platform::spawn_piped(platform::Command{worker.string(), args, {}, {}}, true);
    if (!child) {
        log_line("[refine] could not start " + worker.string() + ": " + child.error() + "\n");
        return WorkerFailure::Failed;
    }
    const pid_t pid = child->pid;
    set_group(job_id, pid);

    auto shared = std::make_shared<Shared>();
    shared->progress = progress;
    const platform::PipeWatch watch_out(child->out), watch_err(child->err);
    std::thread out_thread, err_thread;
    try {
        out_thread = std::thread([shared, fd = child->out] {
            read_all(fd, shared->out);
            reader_done(*shared, 0);
        });
        child->out = -1;
        err_thread = std::thread([shared, fd = child->err] {
            shared->err = read_helper_stderr(fd, [&s = *shared](double p) {
                std::lock_guard<std::mutex> hold(s.call_lock);
                if (s.live && s.progress) s.progress(p);
            });
            reader_done(*shared, 1);
        });
        child->err = -1;
    } catch (...) {
        // A reader could not start: the worker goes with its group, and the
        // job ends through the job thread's handling of an abnormal stop.
        stop_calls(*shared);
        set_group(job_id, std::nullopt);
        kill_group(pid);
        platform::reap(pid);
        if (child->out >= 0) ::close(child->out);
        if (child->err >= 0) ::close(child->err);
        if (out_thread.joinable()) out_thread.detach();
        throw;
    }

    const auto abandon = [&] {
        // The readers end by themselves when the worker's pipes close; what
        // they read is dropped.
        stop_calls(*shared);
        out_thread.detach();
        err_thread.detach();
    };
    for (;;) {
        if (cancel && cancel->load()) {
            set_group(job_id, std::nullopt);
            kill_group(pid);
            platform::reap(pid);
            abandon();
            return WorkerFailure::Cancelled;
        }
        if (deadline && MonoClock::now() >= *deadline) {
            set_group(job_id, std::nullopt);
            kill_group(pid);
            platform::reap(pid);
            abandon();
            log_line("[refine] " + worker.string() + " was ended at its time limit\n");
            return WorkerFailure::OutOfTime;
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            const std::string why = platform::os_error_text(errno);
            set_group(job_id, std::nullopt);
            kill_group(pid);
            abandon();
            log_line("[refine] wait for " + worker.string() + " failed: " + why + "\n");
            return WorkerFailure::Failed;
        }
        if (info.si_pid == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        break;
    }
    // The worker has ended but is not reaped yet, so its group id is still
    // its own: whatever it left running in the group goes too, so that no
    // leftover process holds the pipes open and the readers end. The group
    // stays recorded until the readers have passed on the last progress
    // frame, and the unreaped worker keeps its id from being reused.
    kill_group(pid);
    // A reader that runs late (a busy machine) still has its pipe's end
    // before it, which it reaches: that is no sign of a holder outside.
    const bool closed = platform::wait_readers(
        readers_limit(),
        [&](std::chrono::milliseconds limit) {
            std::unique_lock<std::mutex> hold(shared->done_lock);
            return shared->done_changed.wait_for(hold, limit, [&] { return shared->all_done(); });
        },
        [&] {
            std::lock_guard<std::mutex> hold(shared->done_lock);
            return (!shared->done[0] && watch_out.ended()) || (!shared->done[1] && watch_err.ended());
        },
        readers_bound_passed);
    if (!closed) {
        // A process outside the group holds the pipes: what was read cannot
        // be known whole, and the readers end when that process does.
        set_group(job_id, std::nullopt);
        abandon();
        platform::reap(pid);
        log_line("[refine] " + worker.string() + " left a process that holds its output open\n");
        return WorkerFailure::Failed;
    }
    out_thread.join();
    err_thread.join();
    stop_calls(*shared);
    set_group(job_id, std::nullopt);
    const int status = platform::reap(pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return platform::valid_utf8(shared->out) ? std::move(shared->out) : std::string();
    }
    log_line("[refine] " + worker.string() + " ended with " + describe_status(status) + ": " + shared->err.note() + "\n");
    return WorkerFailure::Failed;
}

namespace testing {

void set_readers_wait(std::optional<std::chrono::milliseconds> limit, std::function<void()> passed) {
    std::lock_guard<std::mutex> hold(g_readers_test_lock);
    g_readers_limit = limit;
    g_readers_passed = std::move(passed);
}

}  // namespace testing

}  // namespace refine
