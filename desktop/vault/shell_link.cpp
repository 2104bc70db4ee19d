#include "vault/shell_link.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "i18n/i18n.h"
#include "launch/launch.h"
#include "platform/atomic_file.h"
#include "platform/process.h"
#include "settings/settings.h"

namespace vault::shell {

namespace {

// The errno of the platform layer's "<text> (os error N)" messages.
int os_error_of(const std::string & text) {
    const std::string mark = "(os error ";
    const size_t at = text.rfind(mark);
    if (at == std::string::npos) return 0;
    return std::atoi(text.c_str() + at + mark.size());
}

}  // namespace

std::optional<fs::path> launch_vault_dir() { return launch::current().vaultDir; }

std::optional<fs::path> launch_data_dir() { return launch::current().dataDir; }

fs::path data_dir() { return settings::data_dir(); }

std::string text(std::string_view key) { return i18n::text(key); }

std::string fill(std::string text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    return i18n::fill(text, i18n::Pairs(values.begin(), values.end()));
}

nlohmann::json read_object(const fs::path & file) { return settings::read_object(file); }

std::optional<OsFailure> make_folders(const fs::path & folder) {
    auto s = platform::create_dirs(folder);
    if (s) return std::nullopt;
    return OsFailure{os_error_of(s.error()), s.error()};
}

std::optional<OsFailure> write_atomically(const fs::path & path, std::string_view bytes) {
    auto s = platform::write_file_atomic(path, bytes);
    if (s) return std::nullopt;
    return OsFailure{os_error_of(s.error()), s.error()};
}

std::optional<int> run_and_wait(const std::string & program, const std::vector<std::string> & args,
                                std::chrono::milliseconds limit) {
    auto r = platform::run_captured(platform::Command{program, args, {}, {}}, limit);
    if (!r || !r->exited) return std::nullopt;
    return r->code;
}

std::optional<Ran> run_with_input(const std::string & program, const std::vector<std::string> & args, int input,
                                  std::chrono::milliseconds limit, std::size_t max_out) {
    using Clock = std::chrono::steady_clock;
    constexpr std::size_t kKeptErr = 4096;
    platform::ChildOptions options;
    options.input_fd = input;
    auto child = platform::spawn_child(platform::Command{program, args, {}, {}}, options);
    if (!child) return std::nullopt;
    const auto until = Clock::now() + limit;
    Ran ran;
    bool stopped = false;
    pollfd fds[2] = {{child->out, POLLIN, 0}, {child->err, POLLIN, 0}};
    int open_pipes = 2;
    char buf[65536];
    while (open_pipes > 0 && !stopped) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            stopped = true;
            break;
        }
        const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (n < 0 && errno != EINTR) {
            stopped = true;
            break;
        }
        if (n <= 0) continue;
        for (auto & p : fds) {
            if (p.fd < 0 || p.revents == 0) continue;
            const ssize_t got = ::read(p.fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ::close(p.fd);
                p.fd = -1;
                --open_pipes;
                continue;
            }
            std::string & into = &p == &fds[0] ? ran.out : ran.err;
            into.append(buf, static_cast<std::size_t>(got));
            if (&p == &fds[0] && ran.out.size() > max_out) stopped = true;
            if (&p == &fds[1] && ran.err.size() > 2 * kKeptErr) ran.err.erase(0, ran.err.size() - kKeptErr);
        }
    }
    for (auto & p : fds)
        if (p.fd >= 0) ::close(p.fd);
    if (stopped) ::kill(child->pid, SIGKILL);
    const int status = platform::reap(child->pid);
    if (stopped || !WIFEXITED(status)) return std::nullopt;
    ran.code = WEXITSTATUS(status);
    return ran;
}

}  // namespace vault::shell
