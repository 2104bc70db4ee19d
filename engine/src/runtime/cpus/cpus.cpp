#include "cpus.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace cpus {

namespace fs = std::filesystem;

namespace {

// The multiply-adds of a decoder step that make one more thread worth its
// barriers: about a millisecond of work for it. Below that a step is a few
// dozen short operations, each ending at a barrier where a thread that lost
// its processor keeps the others waiting (a two-layer LSTM step of width 640
// took 1.4 s per window on two threads of a loaded machine, 0.4 s on one).
constexpr int64_t kStepMacsPerThread = int64_t{32} << 20;

thread_local Work t_work = Work::batch;

// A small system file whole (at most 64 KiB), empty when it cannot be read.
std::string read_small(const fs::path & p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || out.size() + static_cast<size_t>(n) > (size_t{64} << 10)) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// "max 100000" or "150000 100000" (quota and period in microseconds).
double cpu_max_quota(const std::string & text) {
    std::istringstream in(text);
    std::string quota;
    double period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
    char * end = nullptr;
    const double q = std::strtod(quota.c_str(), &end);
    if (end == quota.c_str() || q <= 0) return 0;
    return q / period;
}

// cgroup v1: a quota of -1 means none.
double cfs_quota(const std::string & quota_text, const std::string & period_text) {
    char * end = nullptr;
    const double q = std::strtod(quota_text.c_str(), &end);
    if (end == quota_text.c_str() || q <= 0) return 0;
    const double p = std::strtod(period_text.c_str(), &end);
    if (end == period_text.c_str() || p <= 0) return 0;
    return q / p;
}

// The smallest of two quotas where 0 means none.
double tighter(double a, double b) {
    if (a <= 0) return b;
    if (b <= 0) return a;
    return std::min(a, b);
}

// The group folder at `path` below `mount` and every folder above it up to
// `mount` itself. A path that does not exist below the mount (a container
// that sees its own group as the root) leaves only the folders that do.
std::vector<fs::path> group_and_ancestors(const fs::path & mount, const std::string & path) {
    std::vector<fs::path> out;
    fs::path rel = fs::path(path).relative_path();
    for (;;) {
        out.push_back(mount / rel);
        if (rel.empty()) break;
        rel = rel.parent_path();
    }
    return out;
}

bool lists_cpu(const std::string & controllers) {
    std::istringstream in(controllers);
    std::string c;
    while (std::getline(in, c, ',')) {
        if (c == "cpu") return true;
    }
    return false;
}

}  // namespace

int32_t usable(const Snapshot & s) {
    int32_t n = std::max<int32_t>(s.allowed, 1);
    if (s.quota > 0) n = std::min<int32_t>(n, static_cast<int32_t>(std::ceil(s.quota - 1e-9)));
    return std::max<int32_t>(n, 1);
}

int32_t meeting_room(int32_t usable) { return usable < 2 ? 0 : std::max<int32_t>(1, usable / 4); }

int32_t threads_for(const Snapshot & s, Work w, int32_t cap) {
    const int32_t mine = usable(s);
    int32_t n = mine;
    if (w == Work::live) n -= meeting_room(mine);
    const int32_t others = std::max<int32_t>(s.running - 1, 0);
    n = std::min(n, std::max<int32_t>(s.online, 1) - others);
    if (cap > 0) n = std::min(n, cap);
    return std::max<int32_t>(n, 1);
}

double cgroup_quota(const Roots & roots) {
    std::istringstream f(read_small(roots.proc / "self" / "cgroup"));
    std::string line;
    double quota = 0;
    while (std::getline(f, line)) {
        // hierarchy-id:controllers:path
        const auto a = line.find(':');
        const auto b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (id == "0" && controllers.empty()) {
            for (const fs::path & dir : group_and_ancestors(roots.cgroup, path)) {
                quota = tighter(quota, cpu_max_quota(read_small(dir / "cpu.max")));
            }
        } else if (lists_cpu(controllers)) {
            for (const fs::path & mount : {roots.cgroup / controllers, roots.cgroup / "cpu"}) {
                for (const fs::path & dir : group_and_ancestors(mount, path)) {
                    quota = tighter(quota, cfs_quota(read_small(dir / "cpu.cfs_quota_us"),
                                                     read_small(dir / "cpu.cfs_period_us")));
                }
            }
        }
    }
    return quota;
}

int32_t running_tasks(const Roots & roots) {
    // "0.52 0.58 0.59 3/417 12345": three averages, running/total, last pid.
    const std::string text = read_small(roots.proc / "loadavg");
    int running = 0, total = 0;
    if (std::sscanf(text.c_str(), "%*f %*f %*f %d/%d", &running, &total) != 2) return 0;
    return running > 0 ? running : 0;
}

Snapshot now() {
    // What the process may use changes seldom and takes a dozen files to
    // read, so it is read again at most once a second; the running tasks
    // are read at every call.
    static std::mutex lock;
    static Snapshot limits;
    static std::chrono::steady_clock::time_point read_at;
    static bool read_once = false;
    Snapshot s;
    {
        std::lock_guard<std::mutex> hold(lock);
        const auto t = std::chrono::steady_clock::now();
        if (!read_once || t - read_at > std::chrono::seconds(1)) {
            const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
            limits.online = online > 0 ? static_cast<int32_t>(std::min<long>(online, 1L << 20)) : 1;
            cpu_set_t set;
            CPU_ZERO(&set);
            limits.allowed = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : limits.online;
            limits.quota = cgroup_quota();
            read_at = t;
            read_once = true;
        }
        s = limits;
    }
    s.running = std::max<int32_t>(running_tasks(), 1);
    return s;
}

int32_t default_threads(int32_t cap) { return threads_for(now(), current_work(), cap); }

int32_t step_threads(int64_t macs, int32_t budget) {
    const int64_t wanted = std::max<int64_t>(macs / kStepMacsPerThread, 1);
    return static_cast<int32_t>(std::clamp<int64_t>(wanted, 1, std::max<int32_t>(budget, 1)));
}

Work current_work() { return t_work; }

WorkScope::WorkScope(Work w) : previous_(t_work) { t_work = w; }

WorkScope::~WorkScope() { t_work = previous_; }

}  // namespace cpus
