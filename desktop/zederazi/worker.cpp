/*
 * Runs one child process and turns its standard output into page events. launch() spawns it and
 * starts three detached threads, each sharing ownership of the Worker: one reaps the process, one
 * cuts the output into blocks and emits them, one keeps the tail of standard error. They report
 * through state guarded by m_, and cv_ wakes the callers waiting in await_start(), stop() and
 * end_reason(). emit_m_ is held while a block is sent; a thread holding m_ must not take it, since
 * the reader locks them in the opposite order.
 */
#include "zederazi/worker.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base64.h"
#include "platform/process.h"
#include "platform/text.h"
#include "zederazi/block.h"

namespace zederazi {

namespace {

constexpr std::size_t kErrTail = 4096;
constexpr int kReasonLines = 3;

// The last non-empty lines of the text, joined with "; ".
std::string last_lines(const std::string & text, int count) {
    std::vector<std::string> lines;
    std::size_t end = text.size();
    // Walks backwards from the end, so blank lines cost nothing of the count: "a\n\nb\n" gives "a;
    // b".
    while (end > 0 && static_cast<int>(lines.size()) < count) {
        const std::size_t nl = text.rfind('\n', end - 1);
        const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
        const std::string valid = platform::lossy_utf8(text.substr(start, end - start));
        const std::string_view line = platform::trim_white_space(valid);
        if (!line.empty()) lines.insert(lines.begin(), std::string(line));
        if (nl == std::string::npos) break;
        end = nl;
    }
    std::string out;
    for (const auto & l : lines) out += (out.empty() ? "" : "; ") + l;
    return out;
}

bool has_capturing_line(const std::string & text) {
    // The word counts only at the start of a line, so "not capturing" does not match.
    return text.rfind("capturing", 0) == 0 || text.find("\ncapturing") != std::string::npos;
}

}  // namespace

platform::Result<std::shared_ptr<Worker>> Worker::launch(const std::filesystem::path & program,
                                                         commands::AppHandle app) {
    auto child = platform::spawn_piped({program.string(), {}, {}, {}}, true);
    if (!child) return platform::fail(child.error());
    auto w = std::make_shared<Worker>(child->pid, std::move(app));
    const int out = child->out, err = child->err;
    // The waiter comes first: once it runs, the process is reaped however
    // the rest goes. A thread that cannot start leaves the worker unwatched,
    // so it is killed and reaped, and its streams closed, before the error
    // goes on.
    bool waiting = false, reading_out = false;
    try {
        std::thread([w] { w->wait_for_exit(); }).detach();
        waiting = true;
        std::thread([w, out] { w->read_output(out); }).detach();
        reading_out = true;
        std::thread([w, err] { w->read_errors(err); }).detach();
    } catch (const std::system_error &) {
        // stop() waits for reaped_, which the waiter thread sets; without that thread it would
        // never return, so the process is reaped here directly.
        if (waiting) {
            w->stop();
        } else {
            ::kill(-child->pid, SIGKILL);
            platform::reap(child->pid);
        }
        // Once its thread runs, read_output() owns this descriptor and closes it; a second close
        // could hit an unrelated file that got the same number.
        if (!reading_out) ::close(out);
        ::close(err);
        throw;
    }
    return w;
}

void Worker::note_capturing() {
    std::lock_guard<std::mutex> g(m_);
    capturing_ = true;
    cv_.notify_all();
}

void Worker::stream_closed() {
    std::lock_guard<std::mutex> g(m_);
    --open_streams_;
    cv_.notify_all();
}

void Worker::read_output(int fd) {
    std::array<unsigned char, kBlockBytes> block;  // reused for every block
    std::string b64;
    bool seen = false;
    for (;;) {
        std::size_t got = 0;
        // A pipe may hand over fewer bytes than asked for, so reads add up until the block is
        // full. Of 12,000 bytes, the last 4,000 are dropped.
        while (got < block.size()) {
            const ssize_t n = ::read(fd, block.data() + got, block.size() - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                // The first byte of sound proves capture, even when standard error never says so.
                if (!seen) {
                    seen = true;
                    note_capturing();
                }
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        // The end of the stream, also in the middle of a block, ends the reader.
        if (got < block.size()) break;
        // A block is sent whole or not at all, and never once stop() has returned.
        std::lock_guard<std::mutex> sending(emit_m_);
        {
            // If stop() sets the flag before this check, the block is dropped, yet reading goes on
            // to drain the pipe. If it sets it later, it waits on emit_m_ until both events are
            // out. m_ is let go before emitting, so a slow page does not block the other threads.
            std::lock_guard<std::mutex> g(m_);
            if (stopping_) continue;
        }
        if (!app_) continue;
        app_->emit("sys-level", commands::Json{{"v", block_level(block)}});
        platform::base64_encode_into(block, b64);
        app_->emit("sys-pcm", commands::Json{{"b64", b64}});
    }
    ::close(fd);
    stream_closed();
}

void Worker::read_errors(int fd) {
    char buf[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(m_);
        err_tail_.append(buf, static_cast<std::size_t>(n));
        // Drops the oldest bytes: a tail of 5,000 loses its first 904.
        if (err_tail_.size() > kErrTail) err_tail_.erase(0, err_tail_.size() - kErrTail);
        // Searches the whole tail, not just the new bytes, because the line may arrive split over
        // two reads.
        if (!capturing_ && has_capturing_line(err_tail_)) {
            capturing_ = true;
            cv_.notify_all();
        }
    }
    ::close(fd);
    stream_closed();
}

void Worker::wait_for_exit() {
    siginfo_t info{};
    // Wait for the end without reaping, so the id stays ours until the lock is held.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> g(m_);
    // Reaping frees the process id for reuse. Doing it and setting reaped_ under the lock that
    // stop() holds for its kill keeps that signal from reaching a stranger.
    status_ = platform::reap(pid_);
    reaped_ = true;
    cv_.notify_all();
}

Worker::Startup Worker::await_start(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, limit, [&] { return capturing_ || reaped_; });
    // Checked first, so a worker that captured and ended before the caller woke counts as ended.
    if (reaped_) return Startup::Ended;
    if (!capturing_) return Startup::Slow;
    return Startup::Capturing;
}

bool Worker::ended() {
    std::lock_guard<std::mutex> g(m_);
    return reaped_;
}

bool Worker::stopped() {
    std::lock_guard<std::mutex> g(m_);
    return stopping_;
}

void Worker::stop() {
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
        // The negative id signals the process group, so children the worker started in it die too.
        // A repeated stop() after the reaping sends no signal.
        if (!reaped_) ::kill(-pid_, SIGKILL);
    }
    // A block the reader is sending now goes out before stop() returns; the
    // reader sends none after it.
    { std::lock_guard<std::mutex> sending(emit_m_); }
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return reaped_; });
}

// The caller must hold m_, as this reads the status and the error tail together.
std::string Worker::describe_end_locked() const {
    std::string what;
    if (!reaped_) {
        what = "tapwell did not start capturing";
    } else if (WIFEXITED(status_)) {
        what = "tapwell ended with exit code " + std::to_string(WEXITSTATUS(status_));
    } else {
        what = "tapwell was ended by signal " + std::to_string(WTERMSIG(status_));
    }
    const std::string lines = last_lines(err_tail_, kReasonLines);
    return lines.empty() ? what : what + ": " + lines;
}

std::string Worker::error_lines() {
    std::lock_guard<std::mutex> g(m_);
    return last_lines(err_tail_, kReasonLines);
}

std::string Worker::end_reason() {
    std::unique_lock<std::mutex> l(m_);
    // The exit can be noticed before the readers have taken the last error lines, so this gives
    // them time to finish. The limit matters because a surviving descendant could hold a pipe
    // open.
    if (reaped_) cv_.wait_for(l, std::chrono::seconds(2), [&] { return open_streams_ == 0; });
    return describe_end_locked();
}

}  // namespace zederazi
