/*
 * Builds the argument, environment and descriptor setup for posix_spawnp and sees to it that a
 * started child is reaped once. The two starts without pipes create the reaping thread first, then
 * spawn, then hand it the pid unless the child was already collected. The piped start returns the
 * pid and this side's pipe ends, leaving both to its caller. The capturing run builds on that: it
 * drains both pipes against one deadline, watches for the end without reaping, kills if a limit
 * was passed, and reaps last, so the pid stays valid for every kill and callback before that.
 */
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/os_error.h"

extern char ** environ;

namespace platform {

namespace {

// argv and envp arrays that live as long as this object.
struct SpawnArgs {
    std::vector<std::string> argv_store, env_store;
    // These point into the strings of the two stores above, so a copy of this object would still
    // point into the original's strings.
    std::vector<char *> argv, envp;

    explicit SpawnArgs(const Command & cmd) {
        argv_store.push_back(cmd.program);
        argv_store.insert(argv_store.end(), cmd.args.begin(), cmd.args.end());
        for (char ** e = environ; e && *e; ++e) {
            std::string entry = *e;
            // An entry without "=" counts as a name as a whole, because substr with npos takes
            // everything.
            const std::string name = entry.substr(0, entry.find('='));
            bool drop = false;
            for (const char * secret : kOwnSecretVariables) drop = drop || name == secret;
            for (const auto & u : cmd.unset_env) drop = drop || u == name;
            // With PATH=/bin inherited and PATH=/opt in set_env, the inherited entry is dropped
            // here and only PATH=/opt is added below. Since set_env is added after the filter, it
            // also wins over unset_env and the secret names.
            for (const auto & kv : cmd.set_env) drop = drop || kv.first == name;
            if (!drop) env_store.push_back(std::move(entry));
        }
        for (const auto & kv : cmd.set_env) env_store.push_back(kv.first + "=" + kv.second);
        // Pointers are taken only once both stores are complete: a later push_back could
        // reallocate a store and leave them dangling. The null at the end of each array is how the
        // spawn call finds its length.
        for (auto & s : argv_store) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto & s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
};

// A child gets its three standard streams and nothing else this process
// holds: libraries open descriptors without close-on-exec (cpp-httplib's
// listening and client sockets of the agent endpoint and the browser view),
// and a child, or what it starts in turn (the browser xdg-open opens, an
// agent's own servers), would keep them.
void close_the_rest(posix_spawn_file_actions_t & fa) { posix_spawn_file_actions_addclosefrom_np(&fa, 3); }

// The background thread that reaps a child started without a wait. It
// starts before the child does: when no thread can start, no child starts
// either, and none is left unreaped. A child it is not handed (the start
// failed, or the caller reaped it) leaves it with nothing to do.
class Reaper {
public:
    // Throws std::system_error when the thread cannot start.
    Reaper() {
        // The thread owns the future and captures nothing of this object, so the Reaper may be
        // destroyed while the detached thread still blocks in get() or in reap().
        std::thread([given = given_.get_future()]() mutable {
            const pid_t pid = given.get();
            if (pid > 0) reap(pid);
        }).detach();
    }
    ~Reaper() {
        // Without a value the promise would break, get() would throw in the detached thread, and
        // the exception would end the whole process. -1 makes the thread return instead.
        if (!handed_) given_.set_value(-1);
    }
    Reaper(const Reaper &) = delete;
    Reaper & operator=(const Reaper &) = delete;

    // May be called once per Reaper, since a second set_value throws. The caller must not wait for
    // the pid itself afterwards.
    void hand(pid_t pid) {
        handed_ = true;
        given_.set_value(pid);
    }

private:
    std::promise<pid_t> given_;
    bool handed_ = false;
};

Result<std::unique_ptr<Reaper>> start_reaper() {
    try {
        // Turns the exception of a failed thread start into a Result, so the spawning functions
        // can report it like any other system error.
        return std::make_unique<Reaper>();
    } catch (const std::system_error & e) {
        return fail(os_error_text(e.code().value()));
    }
}

}  // namespace

int reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) >= 0) return status;
        if (errno != EINTR) return -1;
    }
}

namespace {

// Starts the child without arranging for its end: the caller has to reap the returned pid or hand
// it to a Reaper.
Result<pid_t> spawn_unwatched(const Command & cmd, Streams streams) {
    SpawnArgs a(cmd);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (streams == Streams::Null) {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    close_the_rest(fa);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &fa, nullptr, a.argv.data(), a.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number itself, so rc is used here and not errno.
    if (rc != 0) return fail(os_error_text(rc));
    return pid;
}

}  // namespace

Status spawn_detached(const Command & cmd, Streams streams) {
    auto reaper = start_reaper();
    if (!reaper) return fail(reaper.error());
    auto pid = spawn_unwatched(cmd, streams);
    if (!pid) return fail(pid.error());
    (*reaper)->hand(*pid);
    return {};
}

Result<std::optional<int>> spawn_glancing(const Command & cmd, Streams streams, std::chrono::milliseconds wait) {
    auto reaper = start_reaper();
    if (!reaper) return fail(reaper.error());
    auto pid = spawn_unwatched(cmd, streams);
    if (!pid) return fail(pid.error());
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(*pid, &status, WNOHANG);
        // The child is reaped by this call, so the pid must not be handed on: the number may soon
        // belong to another process. The Reaper's destructor releases its thread.
        if (got == *pid) return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        // Reaped elsewhere: how it ended cannot be told.
        if (got < 0 && errno != EINTR) return std::optional<int>();
        // Checked after the wait attempt, so even a `wait` of zero looks at the child once. The
        // sleep can carry the return about 20 ms past the limit.
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (*reaper)->hand(*pid);
    return std::optional<int>();
}

Result<ChildPipes> spawn_child(const Command & cmd, const ChildOptions & options) {
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // Works after a partial failure, because pairs that were never opened still hold -1.
    const auto close_all = [&] {
        for (int * p : {in_pipe, out_pipe, err_pipe})
            for (int k = 0; k < 2; ++k)
                if (p[k] >= 0) ::close(p[k]);
    };
    // Close-on-exec keeps these ends out of children that other threads start meanwhile; a stray
    // copy of a write end would hold back the end of the stream. The dup2 actions below give the
    // child copies without the flag.
    if ((options.pipe_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
        (!options.discard_errors && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
        // Saved first, as the close calls may overwrite errno.
        const int e = errno;
        close_all();
        return fail(os_error_text(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A requested pipe takes precedence over input_fd, which is used only when pipe_input is off.
    if (options.pipe_input)
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    else if (options.input_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, options.input_fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    if (options.discard_errors)
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    // Has to follow the dup2 actions, since file actions run in the order they were added:
    // earlier, it would close the pipe ends before they were copied to 0, 1 and 2.
    close_the_rest(fa);
    if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.folder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (options.own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's pid, which is why run_captured can
        // pass the pid to killpg.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    SpawnArgs a(cmd);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, a.argv.data(), a.envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        close_all();
        return fail(os_error_text(rc));
    }
    ChildPipes child{pid, in_pipe[1], out_pipe[0], err_pipe[0]};
    // The child's ends must be closed here: while this process held a write end of its own,
    // reading the output would never reach the end.
    for (int fd : {in_pipe[0], out_pipe[1], err_pipe[1]})
        if (fd >= 0) ::close(fd);
    return child;
}

Result<PipedChild> spawn_piped(const Command & cmd, bool own_group) {
    // Neither a pipe nor an input_fd is asked for, so spawn_child opens /dev/null as standard
    // input.
    auto child = spawn_child(cmd, ChildOptions{false, own_group, {}, false});
    if (!child) return fail(child.error());
    return PipedChild{child->pid, child->out, child->err};
}

int ended_unreaped(pid_t pid, bool block) {
    siginfo_t info{};
    info.si_pid = 0;
    // WNOWAIT leaves the child waitable for the later reap. With WNOHANG, waitid also returns 0
    // when nothing has ended, and only si_pid remaining 0 tells the two apart.
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) return -1;
    return info.si_pid == 0 ? 0 : 1;
}

std::vector<GroupMember> group_members(pid_t group) {
    std::vector<GroupMember> members;
    DIR * proc = ::opendir("/proc");
    if (!proc) return members;
    while (const dirent * e = ::readdir(proc)) {
        char * end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only the entries whose whole name is a positive number; "self" or "meminfo" are
        // passed over.
        if (pid <= 0 || !end || *end != '\0') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        // A process may vanish between the listing and this read; it is then left out.
        if (!stat || !std::getline(stat, line)) continue;
        // "pid (name) state ppid pgrp ...": the name may hold blanks and
        // parentheses, so the fields are read after its last ')'.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long ppid = 0, pgrp = 0;
        // From "42 (my app) S 1 40 ..." this reads state S, parent 1 and group 40.
        if (!(rest >> state >> ppid >> pgrp)) continue;
        if (pgrp == group) members.push_back({static_cast<pid_t>(pid), state == 'Z'});
    }
    ::closedir(proc);
    return members;
}

// One poll loop serves both pipes, so a child that fills one of them is not stuck while this side
// waits on the other.
Result<Finished> run_captured(const Command & cmd, std::chrono::milliseconds limit, const Capture & capture) {
    ChildOptions options;
    options.input_fd = capture.input_fd;
    options.own_group = capture.own_group;
    auto child = spawn_child(cmd, options);
    if (!child) return fail(child.error());
    const pid_t pid = child->pid;
    // Correct only until reap() below: up to then the kernel keeps the pid reserved, even for a
    // child that has already ended.
    const auto kill_it = [&] { capture.own_group ? ::killpg(pid, SIGKILL) : ::kill(pid, SIGKILL); };
    if (capture.on_started && !capture.on_started(pid)) kill_it();

    Finished done;
    // The limit counts from here, after on_started has returned.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false, too_long = false;
    pollfd fds[2] = {{child->out, POLLIN, 0}, {child->err, POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    // A stream ends only when every holder of its write end has closed it, so a process the child
    // started that keeps the output open uses up the limit too.
    while (open_count > 0 && !too_long) {
        // Rounded up: with 0.4 ms left, truncation would give 0 and report a timeout before the
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // Capped so that a long limit fits poll's int; when the capped wait runs out, the loop
        // computes the rest anew.
        const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        for (int k = 0; k < 2; ++k) {
            // Any event leads to a read, not just POLLIN: a hang-up without data has to reach the
            // read that returns 0 and closes the stream.
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got > 0) {
                std::string & into = k == 0 ? done.out : done.err;
                into.append(buf, static_cast<std::size_t>(got));
                // Exactly max_out bytes still pass; one more ends the run.
                if (k == 0 && done.out.size() > capture.max_out) too_long = true;
                // Trims only past twice the kept size, so the front is not erased on every read.
                // With kept_err 1000, 2001 bytes stay and 2002 are cut to the last 1000.
                if (k == 1 && capture.kept_err < done.err.size() / 2)
                    done.err.erase(0, done.err.size() - capture.kept_err);
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[k].fd);
                // poll ignores negative descriptors, so the finished stream no longer wakes the
                // loop and is not closed again below.
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    for (auto & f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // Both streams closed does not mean the program ended: the limit holds
    // for its end as well.
    while (!timed_out && !too_long) {
        // Looks without reaping so that on_ended still gets a valid pid. A failure other than
        // EINTR leaves the loop too, and reap() then reports it.
        const int ended = ended_unreaped(pid, false);
        if (ended < 0 && errno == EINTR) continue;
        if (ended != 0) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (timed_out || too_long) kill_it();
    // Has to come before reap(), after which the pid and its group id may be reused.
    if (capture.on_ended) capture.on_ended(pid);
    const int status = reap(pid);
    // Taken right after reap(), before other calls can change errno; it means something only when
    // status is -1.
    const int wait_error = errno;
    if (timed_out) return fail(std::string("the program did not end within ").append(std::to_string(limit.count())).append(" ms"));
    if (too_long)
        return fail(std::string("the program printed more than ").append(std::to_string(capture.max_out)).append(" bytes"));
    // Checked before the status is decoded, because -1 is no wait status and the WIFEXITED macros
    // would misread it.
    if (status == -1) return fail("could not wait for the program: " + os_error_text(wait_error));
    done.exited = WIFEXITED(status);
    done.code = done.exited ? WEXITSTATUS(status) : -1;
    return done;
}

}  // namespace platform
