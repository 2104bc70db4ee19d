#include "agents/run_log.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "harness/process_runner.h"
#include "platform/atomic_file.h"
#include "settings/settings.h"

namespace agents {

namespace {

constexpr std::size_t kFileMax = 262144;
constexpr std::size_t kKeepMax = 131072;
constexpr std::size_t kLineMax = 2175;  // bytes before the "\n"

std::mutex & log_lock() {
    static auto * m = new std::mutex;
    return *m;
}

}  // namespace

std::filesystem::path run_log_file() { return settings::data_dir() / "agent-runs.log"; }

void log_failure(std::string_view label, std::string_view detail) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    // The subject may carry outside text as well (a session id): neither
    // part can start a line of its own.
    const auto one_line = [](std::string & into, std::string_view text) {
        for (char c : text) into += (c == '\n' || c == '\r') ? ' ' : c;
    };
    std::string line = std::to_string(seconds) + " ";
    one_line(line, label);
    line += ": ";
    one_line(line, detail);
    line = harness::head_within(line, kLineMax);
    line += '\n';

    const auto file = run_log_file();
    std::lock_guard lock(log_lock());
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    const std::size_t have = ec ? 0 : static_cast<std::size_t>(size);
    if (have + line.size() > kFileMax) {
        std::string old = platform::read_file(file).value_or("");
        const std::size_t keep = std::min(kKeepMax, kFileMax - line.size());
        if (old.size() > keep) {
            std::string kept = old.substr(old.size() - keep);
            const auto nl = kept.find('\n');
            kept = nl == std::string::npos ? std::string() : kept.substr(nl + 1);
            old = std::move(kept);
        }
        (void)platform::write_file_atomic(file, old, platform::kPrivateFile);
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, platform::kPrivateFile);
    if (fd < 0) return;
    // A line the disk has no room for is lost whole: what part of it got in
    // is cut off again, so that the next line does not run on from it.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (platform::write_all(fd, line) != 0 && end >= 0) (void)!::ftruncate(fd, end);
    ::close(fd);
}

}  // namespace agents
