#include "cpus.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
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

using Clock = std::chrono::steady_clock;

// The sampler's pace, the window a default looks back over, and how long the
// sampler keeps going after the last question.
constexpr auto kSamplePeriod = std::chrono::milliseconds(100);
constexpr auto kWindow = std::chrono::milliseconds(200);
constexpr auto kShortestWindow = std::chrono::milliseconds(50);
constexpr auto kKeep = std::chrono::seconds(2);
constexpr auto kSamplerLife = std::chrono::seconds(30);

// A free share this close to the next whole processor counts as it: the
// counters come in ticks of 10 ms, so a window of 200 ms over a few
// processors reads a free one as a little less.
constexpr double kRoundUp = 1.0 / 3.0;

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

// "max 100000" or "150000 100000" (quota and period in microseconds); a
// value that is not a finite number ("nan", "inf") sets no limit.
double cpu_max_quota(const std::string & text) {
    std::istringstream in(text);
    std::string quota;
    double period = 0;
    if (!(in >> quota >> period) || quota == "max" || period <= 0) return 0;
    char * end = nullptr;
    const double q = std::strtod(quota.c_str(), &end);
    if (end == quota.c_str() || !(q > 0) || !std::isfinite(q) || !std::isfinite(period)) return 0;
    return q / period;
}

// cgroup v1: a quota of -1 means none. strtod also reads "nan" and "inf",
// which set no limit either.
double cfs_quota(const std::string & quota_text, const std::string & period_text) {
    char * end = nullptr;
    const double q = std::strtod(quota_text.c_str(), &end);
    if (end == quota_text.c_str() || !(q > 0) || !std::isfinite(q)) return 0;
    const double p = std::strtod(period_text.c_str(), &end);
    if (end == period_text.c_str() || !(p > 0) || !std::isfinite(p)) return 0;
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
    // Compared before the cast: a quota may be worth far more processors
    // than an int holds.
    if (s.quota > 0 && s.quota < n) n = static_cast<int32_t>(std::ceil(s.quota - 1e-9));
    return std::max<int32_t>(n, 1);
}

int32_t shared_floor(int32_t usable) { return usable < 3 ? 1 : std::max<int32_t>(2, (usable + 3) / 4); }

int32_t meeting_room(int32_t usable) { return usable < 2 ? 0 : std::max<int32_t>(1, usable / 4); }

int32_t threads_for(const Snapshot & s, Work w, int32_t cap) {
    const int32_t mine = usable(s);
    int32_t n = mine;
    if (w == Work::live) n -= meeting_room(mine);
    if (s.free >= 0) {
        const auto idle = static_cast<int32_t>(std::floor(s.free + kRoundUp));
        n = std::min<int32_t>(n, std::max(idle, shared_floor(mine)));
    } else {
        const int32_t others = std::max<int32_t>(s.running - 1, 0);
        n = std::min(n, std::max<int32_t>(s.online, 1) - others);
    }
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

bool read_idle(IdleSample & out, const Roots & roots) {
    const std::string text = read_small(roots.proc / "stat");
    out.idle.clear();
    size_t at = 0;
    while (at < text.size()) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        // "cpu3 user nice system idle iowait irq softirq steal ...": the
        // numbered lines only (the first, "cpu", sums them all).
        if (eol - at > 4 && text.compare(at, 3, "cpu") == 0 && text[at + 3] >= '0' && text[at + 3] <= '9') {
            const std::string line = text.substr(at, eol - at);
            int cpu = -1;
            long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
            const int got = std::sscanf(line.c_str(), "cpu%d %lld %lld %lld %lld %lld", &cpu, &user, &nice, &system,
                                        &idle, &iowait);
            if (got >= 5 && cpu >= 0 && cpu < (1 << 16) && idle >= 0) {
                if (out.idle.size() <= static_cast<size_t>(cpu)) out.idle.resize(static_cast<size_t>(cpu) + 1, -1);
                out.idle[static_cast<size_t>(cpu)] = idle + (got >= 6 && iowait > 0 ? iowait : 0);
            }
        }
        at = eol + 1;
    }
    return !out.idle.empty();
}

double free_processors(const IdleSample & before, const IdleSample & after, const std::vector<int> & cpus,
                       double ticks_per_second) {
    const double seconds = std::chrono::duration<double>(after.at - before.at).count();
    if (seconds < 0.010 || ticks_per_second <= 0) return -1;
    double idle_ticks = 0;
    int listed = 0;
    for (int c : cpus) {
        const auto i = static_cast<size_t>(c);
        if (c < 0 || i >= before.idle.size() || i >= after.idle.size()) continue;
        if (before.idle[i] < 0 || after.idle[i] < 0) continue;
        idle_ticks += static_cast<double>(std::max<int64_t>(after.idle[i] - before.idle[i], 0));
        ++listed;
    }
    if (listed == 0) return -1;
    const double own = std::max(std::chrono::duration<double>(after.own - before.own).count(), 0.0);
    const double free = (idle_ticks / ticks_per_second + own) / seconds;
    return std::clamp(free, 0.0, static_cast<double>(listed));
}

namespace {

std::chrono::nanoseconds own_time() {
    timespec ts{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return std::chrono::nanoseconds(0);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool take_sample(IdleSample & s) {
    s.at = Clock::now();
    s.own = own_time();
    return read_idle(s);
}

// The recent samples of this process, kept by a sampler thread while
// defaults are asked for. A process made by fork() has none of its parent's
// threads, so it starts a record of its own.
struct Sampler {
    pid_t pid = ::getpid();
    std::mutex lock;
    std::deque<IdleSample> ring;  // oldest first, at most kKeep old
    Clock::time_point last_question;
    bool sampling = false;
};

Sampler & sampler() {
    static std::atomic<Sampler *> current{nullptr};
    Sampler * s = current.load(std::memory_order_acquire);
    const pid_t me = ::getpid();
    if (s && s->pid == me) return *s;
    // First use, or first use in a child of fork(): the parent's record (and
    // its lock, which a thread of the parent may have held) is left alone.
    auto * fresh = new Sampler();
    if (current.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;
    return *s;
}

void keep(Sampler & sp, IdleSample && s) {
    sp.ring.push_back(std::move(s));
    while (sp.ring.size() > 1 && sp.ring.back().at - sp.ring.front().at > kKeep) sp.ring.pop_front();
}

void sample_until_idle(Sampler * sp) {
    // Named, so that a look at the process's threads can tell it from the
    // compute threads.
    pthread_setname_np(pthread_self(), kSamplerThreadName);
    for (;;) {
        IdleSample s;
        const bool ok = take_sample(s);
        {
            std::lock_guard<std::mutex> hold(sp->lock);
            if (ok) keep(*sp, std::move(s));
            if (!ok || Clock::now() - sp->last_question > kSamplerLife) {
                sp->sampling = false;
                return;
            }
        }
        std::this_thread::sleep_for(kSamplePeriod);
    }
}

// Processors' worth free on `cpus` over the window that ends now: against
// the newest sample at least kWindow old, else the oldest at least
// kShortestWindow old; with none, -1, or (`wait`) a window of
// kShortestWindow waited for here.
double recent_free(const std::vector<int> & cpus, bool wait) {
    static const double ticks = [] {
        const long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? static_cast<double>(t) : 100.0;
    }();
    Sampler & sp = sampler();
    IdleSample cur;
    if (!take_sample(cur)) return -1;
    IdleSample base;
    bool have = false;
    {
        std::lock_guard<std::mutex> hold(sp.lock);
        sp.last_question = cur.at;
        if (!sp.sampling) {
            try {
                std::thread(sample_until_idle, &sp).detach();
                sp.sampling = true;
            } catch (...) {
                // No thread: every question measures a window of its own.
            }
        }
        for (auto it = sp.ring.rbegin(); it != sp.ring.rend(); ++it) {
            if (cur.at - it->at >= kWindow) {
                base = *it;
                have = true;
                break;
            }
        }
        if (!have && !sp.ring.empty() && cur.at - sp.ring.front().at >= kShortestWindow) {
            base = sp.ring.front();
            have = true;
        }
    }
    if (!have) {
        if (!wait) return -1;
        base = std::move(cur);
        std::this_thread::sleep_for(kShortestWindow);
        if (!take_sample(cur)) return -1;
        std::lock_guard<std::mutex> hold(sp.lock);
        keep(sp, IdleSample(base));
    }
    return free_processors(base, cur, cpus, ticks);
}

Snapshot snapshot(bool wait) {
    Snapshot s;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    s.online = online > 0 ? static_cast<int32_t>(std::min<long>(online, 1L << 20)) : 1;
    // The affinity mask is read at every call (one system call): a thread
    // or a child of fork() may have narrowed it a moment ago.
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        s.allowed = CPU_COUNT(&set);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    } else {
        s.allowed = s.online;
    }
    // The quota changes seldom and takes a dozen files to read, so it is
    // read again at most once a second (and at once in a child of fork()).
    static std::mutex lock;
    static double quota = 0;
    static Clock::time_point read_at;
    static pid_t read_by = 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        const auto t = Clock::now();
        const pid_t me = ::getpid();
        if (read_by != me || t - read_at > std::chrono::seconds(1)) {
            quota = cgroup_quota();
            read_at = t;
            read_by = me;
        }
        s.quota = quota;
    }
    s.running = std::max<int32_t>(running_tasks(), 1);
    s.free = cpus.empty() ? -1 : recent_free(cpus, wait);
    return s;
}

}  // namespace

Snapshot now() { return snapshot(false); }

Snapshot measured() { return snapshot(true); }

int32_t default_threads(int32_t cap) { return threads_for(measured(), current_work(), cap); }

int32_t startable(int32_t n) {
    std::vector<std::thread> tried;
    tried.reserve(static_cast<size_t>(std::max(n - 1, 0)));
    try {
        while (static_cast<int32_t>(tried.size()) + 1 < n) tried.emplace_back([] {});
    } catch (const std::system_error &) {
    }
    for (std::thread & t : tried) t.join();
    return static_cast<int32_t>(tried.size()) + 1;
}

int32_t step_threads(int64_t macs, int32_t budget) {
    const int64_t wanted = std::max<int64_t>(macs / kStepMacsPerThread, 1);
    return static_cast<int32_t>(std::clamp<int64_t>(wanted, 1, std::max<int32_t>(budget, 1)));
}

Work current_work() { return t_work; }

WorkScope::WorkScope(Work w) : previous_(t_work) { t_work = w; }

WorkScope::~WorkScope() { t_work = previous_; }

}  // namespace cpus
