/*
 * Starts child processes in their own groups, carries data to and from them, and ends them by
 * signal when time runs out or a control is closed. run_process calls spawn, hands the pipes to
 * detached threads, polls for the end, and leaves the group's end and the reaping to finish. A
 * control's mutex guards its group id and closed flag, and the registry's mutex guards the list of
 * entries. Where both are held, the registry's is taken first. The direct child is reaped last,
 * because as a zombie it keeps the group id from being reused while signals are still being sent.
 */
#include "harness/process_runner.h"

#include "harness/drain.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harness {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Control ---------------------------------------------------------------

std::shared_ptr<Control> Control::create() { return std::make_shared<Control>(); }

void Control::close(bool signal) {
    std::lock_guard lock(m_);
    std::vector<std::function<void()>> closers;
    // Swapping the list out empties the stored one, so a second close finds no closers to run
    // again.
    closers.swap(s_.closers);
    for (auto & action : closers) {
        try {
            action();
        } catch (...) {
            // A closer that fails must not keep the others from running.
        }
    }
    // The flag is set under the same lock as the closers, so an action registered meanwhile waits
    // in on_close and then runs there; none is lost between the two.
    s_.closed = true;
    if (signal && s_.running) ::killpg(s_.group, SIGTERM);
}

// Either queues the action or runs it under the control's lock. The mutex is not recursive, so the
// action must not call back into this control.
void Control::on_close(std::function<void()> action) {
    std::unique_lock lock(m_);
    if (!s_.closed) {
        s_.closers.push_back(std::move(action));
        return;
    }
    try {
        action();
    } catch (...) {
        // As in close(): a closer that fails is contained, here so that it
        // does not reach the code that registered it.
    }
}

bool Control::retire_if_gone() {
    std::lock_guard lock(m_);
    if (!s_.running) return true;
    bool gone = false;
    // Signal 0 delivers nothing and merely tests whether the group exists. ESRCH alone proves it
    // gone; another error, such as missing permission, falls through to the member list.
    if (::killpg(s_.group, 0) != 0 && errno == ESRCH) {
        gone = true;
    } else {
        const auto members = platform::group_members(s_.group);
        // all_of is true for an empty list, so without the first test a listing that came back
        // empty would pass for a group that is gone.
        gone = !members.empty() &&
               std::all_of(members.begin(), members.end(), [](const platform::GroupMember & m) { return m.zombie; });
    }
    if (gone) s_.running = false;
    return gone;
}

bool Control::closed() const {
    std::lock_guard lock(m_);
    return s_.closed;
}

bool Control::running() const {
    std::lock_guard lock(m_);
    return s_.running;
}

// The lock is held across the check and the killpg, so finish cannot clear running and reap the
// child in between, which would let the signal reach a reused id.
void signal_group(Control & control, int sig) {
    std::lock_guard lock(control.m_);
    if (control.s_.running) ::killpg(control.s_.group, sig);
}

void kill_all(Control & control) { signal_group(control, SIGKILL); }

namespace {

void end_group_list(std::vector<Control *> controls) {
    const auto t0 = Clock::now();
    for (Control * c : controls) signal_group(*c, SIGTERM);
    const auto drop_gone = [&] {
        // The predicate also changes state: retire_if_gone clears running on a control whose group
        // is gone, so a later kill_all skips it.
        controls.erase(std::remove_if(controls.begin(), controls.end(), [](Control * c) { return c->retire_if_gone(); }),
                       controls.end());
    };
    // Checking once before the first sleep lets groups that are already gone return without a
    // delay, the usual case when finish calls this after a normal exit.
    drop_gone();
    while (!controls.empty()) {
        // The cast drops fractions: 4.9 s counts as 4 and keeps waiting, and 5.0 s is the first
        // value above 4, so SIGKILL comes after five full seconds.
        if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t0).count() > 4) {
            for (Control * c : controls) kill_all(*c);
            const auto until = Clock::now() + 1s;
            while (!controls.empty() && Clock::now() < until) {
                std::this_thread::sleep_for(20ms);
                drop_gone();
            }
            return;
        }
        std::this_thread::sleep_for(50ms);
        drop_gone();
    }
}

}  // namespace

void end_groups(const std::vector<ControlRef> & controls) {
    std::vector<Control *> list;
    // Null references are skipped. The raw pointers stay valid because the caller's vector holds
    // the shared ones throughout.
    for (const auto & c : controls)
        if (c) list.push_back(c.get());
    end_group_list(std::move(list));
}

// ---- Registry ----------------------------------------------------------------

Runs & runs_registry() {
    static Runs * registry = new Runs;
    return *registry;
}

void Runs::begin_shutdown() {
    std::lock_guard lock(m_);
    s_.shutting_down = true;
}

bool Runs::shutting_down() const {
    std::lock_guard lock(m_);
    return s_.shutting_down;
}

std::size_t Runs::size() const {
    std::lock_guard lock(m_);
    return s_.entries.size();
}

void Runs::end_all_now() {
    std::vector<ControlRef> controls;
    {
        // The references are copied so that the lock is free during the wait. Runs ending
        // meanwhile need it to release their entries, and their controls stay alive through the
        // copies.
        std::lock_guard lock(m_);
        s_.shutting_down = true;
        for (const auto & e : s_.entries) controls.push_back(e.second);
    }
    // Closing comes before signalling, so a run whose child dies of the SIGTERM already finds its
    // control closed and reports Cancelled, not Exited.
    for (const auto & c : controls) c->close(false);
    end_groups(controls);
}

Entry & Entry::operator=(Entry && other) noexcept {
    if (this != &other) {
        // The entry held so far is removed first; otherwise it would stay in the registry with no
        // owner left to drop it.
        release();
        registry_ = std::exchange(other.registry_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

void Entry::release() {
    // A null registry marks an entry that is empty, moved from or already released, which makes a
    // second call harmless, as when the destructor follows run_process's explicit release.
    if (!registry_) return;
    {
        std::lock_guard lock(registry_->m_);
        auto & list = registry_->s_.entries;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto & e) { return e.first == id_; }), list.end());
    }
    registry_ = nullptr;
}

// ---- Spawning and finishing ----------------------------------------------------

Spawned spawn(const platform::Command & command, const SpawnOptions & options, const ControlRef & control,
              Runs & registry) {
    Spawned out;
    {
        // The shutdown check and the registration share one lock. A concurrent end_all_now either
        // has set the flag already, and the run is refused, or finds this entry in its copy.
        std::lock_guard lock(registry.m_);
        if (registry.s_.shutting_down) {
            control->close(false);
            out.kind = StartKind::Refused;
            return out;
        }
        const std::uint64_t id = ++registry.s_.last_id;
        registry.s_.entries.emplace_back(id, control);
        // This scope already holds the registry's mutex. The assignment and the emptied temporary
        // both call release, which returns before locking because neither has a registry at that
        // moment.
        out.entry = Entry(&registry, id);
    }
    std::lock_guard lock(control->m_);
    // The run is registered by now even if it is refused or fails to start; its entry goes when
    // the caller drops the returned Spawned.
    if (control->s_.closed) {
        out.kind = StartKind::Refused;
        return out;
    }
    auto child = platform::spawn_child(command, platform::ChildOptions{options.pipe_input, true, options.folder, options.discard_errors});
    if (!child) {
        out.kind = StartKind::Failed;
        out.error = child.error();
        return out;
    }
    // A control tracks one group at a time, and a later spawn under it overwrites the id. Runs
    // that share a control therefore have to follow one another, each finished before the next.
    control->s_.running = true;
    control->s_.group = child->pid;
    out.kind = StartKind::Started;
    out.child = *child;
    return out;
}

std::optional<int> finish(pid_t child, Control & control) {
    // Waits for the child's end without collecting it, so it stays a zombie and its pid, also the
    // group id, remains taken while end_group_list signals the members left behind.
    while (platform::ended_unreaped(child, true) < 0 && errno == EINTR) {
    }
    end_group_list({&control});
    {
        std::lock_guard lock(control.m_);
        // Cleared before waitpid frees the pid, even if some member outlived the SIGKILL wait;
        // afterwards no signal goes out under that number.
        control.s_.running = false;
    }
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got != child) return std::nullopt;
    return status;
}

// ---- Wait status -----------------------------------------------------------------

bool WaitStatus::exited() const { return valid && WIFEXITED(raw); }
int WaitStatus::code() const { return exited() ? WEXITSTATUS(raw) : -1; }
// A child ended by SIGTERM gives code -1 and signal 15; one that called exit(3) gives code 3 and
// signal 0.
int WaitStatus::signal() const { return valid && WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }

// ---- Running one process -------------------------------------------------------

namespace {

void write_input(int fd, const std::string & bytes, const std::shared_ptr<std::atomic<bool>> & written) {
    // A child that stopped reading makes the write fail with EPIPE; the
    // signal that comes with it is held back on this thread alone.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // A write may take part of the data: if the pipe accepts 65536 of 100000 bytes, the next one
    // starts at 65536. Empty input skips the loop, counts as written, and the close gives the
    // child end of file at once.
    std::size_t at = 0;
    bool ok = true;
    while (at < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            ok = false;
            break;
        }
        at += static_cast<std::size_t>(put);
    }
    ::close(fd);
    if (!ok) {
        // Take the pending SIGPIPE so it never reaches the process.
        const timespec none{0, 0};
        ::sigtimedwait(&pipe_signal, nullptr, &none);
    }
    *written = ok;
}

}  // namespace

ProcessRun run_process(const platform::Command & command, std::string_view input, std::chrono::milliseconds limit,
                       const ControlRef & control, Runs & registry, const std::string & folder) {
    const auto start = Clock::now();
    ProcessRun run;
    if (limit.count() <= 0) {
        // Negative limits land here too. The kind is Started because the outcome is read from
        // finished, which goes with that kind.
        run.kind = StartKind::Started;
        run.finished.outcome = Outcome::TimedOut;
        return run;
    }
    Spawned sp = spawn(command, SpawnOptions{true, folder, false}, control, registry);
    if (sp.kind != StartKind::Started) {
        run.kind = sp.kind;
        run.error = sp.error;
        return run;
    }
    const pid_t pid = sp.child.pid;
    // Shared ownership, since the threads are detached and may still be running when this function
    // returns.
    auto written = std::make_shared<std::atomic<bool>>(false);
    auto out = std::make_shared<Drain>();
    auto err = std::make_shared<Drain>();
    const platform::PipeWatch watch_out(sp.child.out), watch_err(sp.child.err);
    // Records which descriptors have changed hands. If the second thread fails to start, the count
    // is 1: the writer owns the input pipe, and the handler closes the two output pipes.
    int threads_started = 0;
    try {
        std::thread(write_input, sp.child.in, std::string(input), written).detach();
        ++threads_started;
        std::thread(drain_pipe, sp.child.out, out).detach();
        ++threads_started;
        std::thread(drain_pipe, sp.child.err, err).detach();
        ++threads_started;
    } catch (const std::exception & e) {
        // Descriptors not yet handed to a thread are closed here.
        if (threads_started < 1) ::close(sp.child.in);
        if (threads_started < 2) ::close(sp.child.out);
        if (threads_started < 3) ::close(sp.child.err);
        // finish first waits for the child without a time limit, so the group is killed
        // beforehand.
        kill_all(*control);
        finish(pid, *control);
        run.kind = StartKind::Failed;
        run.error = std::string("a thread could not start: ") + e.what();
        return run;
    }

    // Counted from before the spawn, so the time taken to start the child is part of the limit.
    const auto deadline = start + limit;
    bool ending = false;
    Clock::time_point ending_at;
    Outcome outcome = Outcome::Exited;
    for (;;) {
        const int ended = platform::ended_unreaped(pid, false);
        if (ended < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ended == 1) break;
        const auto now = Clock::now();
        // Tested before the deadline, so a run that is both closed and late counts as Cancelled.
        // No signal is sent here: close(true) has sent one, and end_all_now sends its own after
        // close(false). If the child is still there more than 5 s later, the last branch kills the
        // group.
        if (!ending && control->closed()) {
            outcome = Outcome::Cancelled;
            ending = true;
            ending_at = now;
        } else if (!ending && now > deadline) {
            signal_group(*control, SIGTERM);
            outcome = Outcome::TimedOut;
            ending = true;
            ending_at = now;
        } else if (ending && now - ending_at > 5s) {
            kill_all(*control);
            break;
        }
        std::this_thread::sleep_for(50ms);
    }

    // The group has to end before the drains are awaited: a grandchild that inherited the output
    // pipes would hold them open and delay end of file.
    const auto status = finish(pid, *control);

    wait_drained({{out.get(), &watch_out}, {err.get(), &watch_err}});

    // A close can end the child between two polls, so the loop leaves without having noticed it.
    // Asking the control again reports such a run as Cancelled.
    if (!ending) outcome = control->closed() ? Outcome::Cancelled : Outcome::Exited;
    run.kind = StartKind::Started;
    run.finished.stdout_text = out->take();
    run.finished.stderr_text = err->take();
    // Output beyond the kept amount is reported on this program's own standard error; the caller's
    // text gets no mark. The shift by 20 turns bytes into MiB.
    for (const auto & [drain, name] : {std::pair{out.get(), "output"}, std::pair{err.get(), "error output"}}) {
        if (!drain->cut) continue;
        const std::string line = "[harness] " + command.program + ": its " + name + " past " +
                                 std::to_string(kKeptOutput >> 20) + " MiB was dropped\n";
        std::fputs(line.c_str(), stderr);
    }
    run.finished.outcome = outcome;
    run.finished.status = WaitStatus{status.has_value(), status.value_or(0)};
    run.finished.input_written = *written;
    sp.entry.release();
    return run;
}

std::string head_within(std::string_view text, std::size_t n) {
    if (text.size() <= n) return std::string(text);
    // Three bytes are set aside for the ellipsis. With n = 5, the six bytes of "aäbcd" give cut =
    // 2, which is the second byte of ä, so it steps back to 1 and the result is "a…", four bytes.
    // When n is below 3, a cut text becomes the ellipsis alone.
    std::size_t cut = n < 3 ? 0 : n - 3;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out(text.substr(0, cut));
    out += "\xE2\x80\xA6";
    return out;
}

}  // namespace harness
