#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/os_error.h"

extern char ** environ;

namespace platform {

namespace {

// argv and envp arrays that live as long as this object.
struct SpawnArgs {
    std::vector<std::string> argv_store, env_store;
    std::vector<char *> argv, envp;

    explicit SpawnArgs(const Command & cmd) {
        argv_store.push_back(cmd.program);
        argv_store.insert(argv_store.end(), cmd.args.begin(), cmd.args.end());
        for (char ** e = environ; e && *e; ++e) {
            std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool drop = false;
            for (const auto & u : cmd.unset_env) drop = drop || u == name;
            for (const auto & kv : cmd.set_env) drop = drop || kv.first == name;
            if (!drop) env_store.push_back(std::move(entry));
        }
        for (const auto & kv : cmd.set_env) env_store.push_back(kv.first + "=" + kv.second);
        for (auto & s : argv_store) argv.push_back(s.data());
        argv.push_back(nullptr);
        for (auto & s : env_store) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
};

void reap_in_background(pid_t pid) {
    std::thread([pid] { reap(pid); }).detach();
}

}  // namespace

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

Status spawn_detached(const Command & cmd, Streams streams) {
    SpawnArgs a(cmd);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (streams == Streams::Null) {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &fa, nullptr, a.argv.data(), a.envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return fail(os_error_text(rc));
    reap_in_background(pid);
    return {};
}

Result<PipedChild> spawn_piped(const Command & cmd, bool own_group) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return fail(os_error_text(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (own_group) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    SpawnArgs a(cmd);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, a.argv.data(), a.envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return fail(os_error_text(rc));
    }
    return PipedChild{pid, out_pipe[0], err_pipe[0]};
}

Result<Finished> run_captured(const Command & cmd, std::chrono::milliseconds limit) {
    auto child = spawn_piped(cmd, false);
    if (!child) return fail(child.error());
    const pid_t pid = child->pid;

    Finished done;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timed_out = false;
    pollfd fds[2] = {{child->out, POLLIN, 0}, {child->err, POLLIN, 0}};
    int open_count = 2;
    char buf[8192];
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        const int n = ::poll(fds, 2, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got > 0) {
                (k == 0 ? done.out : done.err).append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    for (auto & f : fds)
        if (f.fd >= 0) ::close(f.fd);
    if (timed_out) ::kill(pid, SIGKILL);
    const int status = reap(pid);
    if (timed_out) return fail(std::string("the program did not end within ").append(std::to_string(limit.count())).append(" ms"));
    done.exited = WIFEXITED(status);
    done.code = done.exited ? WEXITSTATUS(status) : -1;
    return done;
}

}  // namespace platform
