// The default thread count: what the machine lets this process use, what
// other programs leave free, and the room live work leaves for the meeting.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cpus.h"
#include "engine_test_support.h"

namespace {

using cpus::Snapshot;
using cpus::Work;

TEST(CpuThreads, FreeProcessorsWithinWhatTheProcessMayUse) {
    struct Case {
        const char * what;
        Snapshot s;  // online, allowed, quota, running (the caller included)
        Work work;
        int32_t cap;
        int32_t want;
    };
    const Case cases[] = {
        {"quiet machine", {8, 8, 0, 1}, Work::batch, 0, 8},
        {"quiet machine, at most eight", {16, 16, 0, 1}, Work::batch, 8, 8},
        {"four busy programs", {8, 8, 0, 5}, Work::batch, 0, 4},
        {"six busy programs", {8, 8, 0, 7}, Work::batch, 0, 2},
        {"more busy programs than processors", {8, 8, 0, 20}, Work::batch, 0, 1},
        {"pinned to two processors", {8, 2, 0, 1}, Work::batch, 0, 2},
        {"pinned to two, the others busy elsewhere", {8, 2, 0, 5}, Work::batch, 0, 2},
        {"pinned to four, six busy", {8, 4, 0, 7}, Work::batch, 0, 2},
        {"quota of one and a half processors", {8, 8, 1.5, 1}, Work::batch, 0, 2},
        {"quota of half a processor", {8, 8, 0.5, 1}, Work::batch, 0, 1},
        {"quota above the affinity", {8, 4, 6, 1}, Work::batch, 0, 4},
        // cpu.max takes up to 2^44 - 1 us of quota over a period of 1 ms: far
        // more processors than an int holds, and no limit at all in effect.
        {"quota larger than any machine", {8, 8, 17592186044415.0 / 1000, 1}, Work::batch, 0, 8},
        {"cap below the free processors", {8, 8, 0, 1}, Work::batch, 4, 4},
        {"unreadable run queue", {8, 8, 0, 0}, Work::batch, 0, 8},
        {"nothing readable at all", {0, 0, 0, 0}, Work::batch, 0, 1},
        {"live on a quiet machine leaves a quarter", {8, 8, 0, 1}, Work::live, 0, 6},
        {"live on four processors leaves one", {4, 4, 0, 1}, Work::live, 0, 3},
        {"live on two processors leaves one", {8, 2, 0, 1}, Work::live, 0, 1},
        {"live on one processor still runs", {1, 1, 0, 1}, Work::live, 0, 1},
        {"live on a busy machine: the busier limit wins", {8, 8, 0, 5}, Work::live, 0, 4},
        {"live with a cap below the room", {8, 8, 0, 1}, Work::live, 2, 2},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(cpus::threads_for(c.s, c.work, c.cap), c.want) << c.what;
    }
}

// With the processors' idle time measured, only the load on this process's
// own processors counts: busy work elsewhere on the machine leaves them
// free, busy work pinned on them takes them, whatever the machine-wide count
// of running tasks says; with fewer free, two of them (or a quarter, when
// more; one of only two) still take their share of the busy ones.
TEST(CpuThreads, MeasuredFreeTimeOnTheOwnProcessorsDecides) {
    struct Case {
        const char * what;
        Snapshot s;  // online, allowed, quota, running, free
        Work work;
        int32_t cap;
        int32_t want;
    };
    const Case cases[] = {
        {"seven of fifteen, quiet", {15, 7, 0, 1, 7.0}, Work::batch, 0, 7},
        {"seven of fifteen, two busy loops on them", {15, 7, 0, 3, 5.01}, Work::batch, 0, 5},
        {"seven of fifteen, counters a tick short of five", {15, 7, 0, 3, 4.8}, Work::batch, 0, 5},
        {"seven of fifteen, four and a half free", {15, 7, 0, 3, 4.5}, Work::batch, 0, 4},
        {"seven of fifteen, four busy loops on them", {15, 7, 0, 5, 3.02}, Work::batch, 0, 3},
        {"seven busy loops on the seven: a quarter of them", {15, 7, 0, 8, 0.1}, Work::batch, 0, 2},
        {"ten busy loops on the seven", {15, 7, 0, 11, 0.0}, Work::batch, 0, 2},
        {"many tasks elsewhere, the seven idle", {15, 7, 0, 20, 6.9}, Work::batch, 0, 7},
        {"two processors, one busy", {15, 2, 0, 2, 1.0}, Work::batch, 0, 1},
        {"two processors, both busy", {15, 2, 0, 3, 0.05}, Work::batch, 0, 1},
        {"three processors, all busy", {15, 3, 0, 9, 0.0}, Work::batch, 0, 2},
        {"four processors, all busy", {4, 4, 0, 9, 0.0}, Work::batch, 0, 2},
        {"sixteen processors, all busy", {16, 16, 0, 40, 0.0}, Work::batch, 0, 4},
        {"eight processors, all busy", {8, 8, 0, 20, 0.2}, Work::batch, 0, 2},
        {"one processor, busy", {4, 1, 0, 9, 0.0}, Work::batch, 0, 1},
        {"free above the quota", {8, 8, 1.5, 1, 8.0}, Work::batch, 0, 2},
        {"the cap below the free", {16, 16, 0, 1, 16.0}, Work::batch, 8, 8},
        {"the cap below the quarter", {16, 16, 0, 30, 0.0}, Work::batch, 3, 3},
        {"live keeps the meeting's room on a quiet machine", {8, 8, 0, 1, 8.0}, Work::live, 0, 6},
        {"live on a busy machine: the busier limit wins", {8, 8, 0, 1, 3.6}, Work::live, 0, 3},
        {"live on eight busy processors", {8, 8, 0, 20, 0.0}, Work::live, 0, 2},
        {"live on two busy processors", {2, 2, 0, 5, 0.0}, Work::live, 0, 1},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(cpus::threads_for(c.s, c.work, c.cap), c.want) << c.what;
    }
    const std::pair<int32_t, int32_t> floors[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {7, 2}, {8, 2}, {9, 3}, {15, 4}};
    for (const auto & [usable, want] : floors) EXPECT_EQ(cpus::shared_floor(usable), want) << usable;
}

// Idle counters of two moments make the free share of the chosen
// processors: their idle ticks (100 a second here) plus this process's own
// time, over the time between the samples.
TEST(CpuThreads, FreeShareOfTheChosenProcessorsBetweenTwoSamples) {
    using std::chrono::milliseconds;
    struct Case {
        const char * what;
        std::vector<int64_t> before, after;  // idle ticks per processor
        int own_ms;                          // this process's time between the samples
        int span_ms;
        std::vector<int> cpus;
        double want;  // < 0: no measurement
    };
    const Case cases[] = {
        {"two idle processors", {0, 0}, {20, 20}, 0, 200, {0, 1}, 2.0},
        {"one idle, one busy", {0, 0}, {20, 0}, 0, 200, {0, 1}, 1.0},
        {"busy with this process's own threads", {0, 0}, {10, 0}, 300, 200, {0, 1}, 2.0},
        {"only the chosen processors count", {0, 0, 0, 0}, {0, 0, 20, 20}, 0, 200, {0, 1}, 0.0},
        {"the chosen ones idle, the rest busy", {0, 0, 0, 0}, {20, 20, 0, 0}, 0, 200, {0, 1}, 2.0},
        {"never more than the processors listed", {0, 0}, {40, 40}, 100, 200, {0, 1}, 2.0},
        {"a counter that went back counts as busy", {50, 0}, {10, 20}, 0, 200, {0, 1}, 1.0},
        {"a processor missing from one sample is left out", {0, -1}, {20, 20}, 0, 200, {0, 1}, 1.0},
        {"a processor past the list is left out", {0}, {20}, 0, 200, {0, 7}, 1.0},
        {"none of the chosen listed", {0, 0}, {20, 20}, 0, 200, {5}, -1},
        {"samples too close together", {0, 0}, {0, 0}, 0, 5, {0, 1}, -1},
    };
    for (const Case & c : cases) {
        cpus::IdleSample a, b;
        a.at = std::chrono::steady_clock::time_point(milliseconds(1000));
        b.at = a.at + milliseconds(c.span_ms);
        a.own = milliseconds(40);
        b.own = a.own + milliseconds(c.own_ms);
        a.idle = c.before;
        b.idle = c.after;
        const double got = cpus::free_processors(a, b, c.cpus, 100.0);
        if (c.want < 0) {
            EXPECT_LT(got, 0) << c.what;
        } else {
            EXPECT_NEAR(got, c.want, 1e-9) << c.what;
        }
    }
}

TEST(CpuThreads, DecoderStepsShareOnlyWhenLargeEnough) {
    struct Case {
        int64_t macs;
        int32_t budget, want;
    };
    const Case cases[] = {
        {0, 8, 1},
        {int64_t{6} << 20, 8, 1},    // a two-layer LSTM of width 640
        {int64_t{50} << 20, 8, 1},   // a six-layer attention decoder of width 512 with its vocabulary
        {int64_t{100} << 20, 8, 3},
        {int64_t{1} << 32, 8, 8},    // a language model's step: the whole budget
        {int64_t{1} << 32, 0, 1},    // no budget: the caller alone
    };
    for (const Case & c : cases) {
        EXPECT_EQ(cpus::step_threads(c.macs, c.budget), c.want) << c.macs << " multiply-adds, budget " << c.budget;
    }
}

TEST(CpuThreads, WorkScopesNestAndStayOnTheirThread) {
    EXPECT_EQ(cpus::current_work(), Work::batch);
    {
        cpus::WorkScope live(Work::live);
        EXPECT_EQ(cpus::current_work(), Work::live);
        Work elsewhere = Work::live;
        std::thread([&] { elsewhere = cpus::current_work(); }).join();
        EXPECT_EQ(elsewhere, Work::batch);
        {
            cpus::WorkScope batch(Work::batch);
            EXPECT_EQ(cpus::current_work(), Work::batch);
        }
        EXPECT_EQ(cpus::current_work(), Work::live);
    }
    EXPECT_EQ(cpus::current_work(), Work::batch);
}

TEST(CpuThreads, TheLiveSystemGivesAUsableCount) {
    const Snapshot s = cpus::now();
    EXPECT_GE(s.allowed, 1);
    EXPECT_LE(s.allowed, s.online);
    EXPECT_GE(s.running, 1);
    const int32_t n = cpus::default_threads();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, cpus::usable(s));
    // The default waited for a window if it had none; from then on one is
    // at hand, within the processors this process may use.
    const Snapshot m = cpus::measured();
    EXPECT_GE(m.free, 0.0);
    EXPECT_LE(m.free, m.allowed);
    EXPECT_GE(cpus::now().free, 0.0);
}

// A process made by fork() measures for itself: the parent's sampler thread
// does not exist there, and asking must not hang on the parent's record. A
// child that narrows its affinity right after (as a worker pinned to one
// processor does) gets that at once, not the parent's processors read a
// moment before.
TEST(CpuThreads, AChildOfForkMeasuresForItself) {
    ASSERT_GE(cpus::default_threads(), 1);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int32_t n = cpus::default_threads();
        const Snapshot m = cpus::measured();
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0) ::_exit(2);
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(3);
        const Snapshot one = cpus::now();
        const int32_t narrowed = cpus::default_threads();
        ::_exit(n >= 1 && m.free >= 0 && one.allowed == 1 && narrowed == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A fake /proc and /sys/fs/cgroup tree.
class CpuFiles : public ::testing::Test {
protected:
    void put(const std::string & rel, const std::string & text) {
        const std::filesystem::path p = std::filesystem::path(dir.path()) / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    cpus::Roots roots() const {
        return {std::filesystem::path(dir.path()) / "proc", std::filesystem::path(dir.path()) / "cgroup"};
    }
    engine_test::TempDir dir;
};

TEST_F(CpuFiles, QuotaIsTheTightestOfTheGroupAndItsParents) {
    struct Case {
        const char * what;
        std::vector<std::pair<std::string, std::string>> files;
        double want;
    };
    const Case cases[] = {
        {"v2, limit on the parent",
         {{"proc/self/cgroup", "0::/user.slice/app.scope\n"},
          {"cgroup/cpu.max", "max 100000\n"},
          {"cgroup/user.slice/cpu.max", "200000 100000\n"},
          {"cgroup/user.slice/app.scope/cpu.max", "max 100000\n"}},
         2.0},
        {"v2, the group tighter than its parent",
         {{"proc/self/cgroup", "0::/a/b\n"},
          {"cgroup/a/cpu.max", "400000 100000\n"},
          {"cgroup/a/b/cpu.max", "150000 100000\n"}},
         1.5},
        {"v2 inside a container: the named group is the mount's root",
         {{"proc/self/cgroup", "0::/system.slice/docker-1.scope\n"}, {"cgroup/cpu.max", "300000 100000\n"}},
         3.0},
        {"v2 without a limit", {{"proc/self/cgroup", "0::/\n"}, {"cgroup/cpu.max", "max 100000\n"}}, 0},
        {"v2, unreadable value", {{"proc/self/cgroup", "0::/\n"}, {"cgroup/cpu.max", "lots\n"}}, 0},
        {"v2, a value that is not a number does not hide the parent's limit",
         {{"proc/self/cgroup", "0::/a\n"}, {"cgroup/cpu.max", "200000 100000\n"}, {"cgroup/a/cpu.max", "nan 100000\n"}},
         2.0},
        {"v2, an endless value is no limit", {{"proc/self/cgroup", "0::/\n"}, {"cgroup/cpu.max", "inf 100000\n"}}, 0},
        {"v1, a value that is not a number does not hide the parent's limit",
         {{"proc/self/cgroup", "1:cpu:/a\n"},
          {"cgroup/cpu/cpu.cfs_quota_us", "300000\n"},
          {"cgroup/cpu/cpu.cfs_period_us", "100000\n"},
          {"cgroup/cpu/a/cpu.cfs_quota_us", "nan\n"},
          {"cgroup/cpu/a/cpu.cfs_period_us", "100000\n"}},
         3.0},
        {"v1 quota and period",
         {{"proc/self/cgroup", "5:cpu,cpuacct:/grp\n4:memory:/grp\n"},
          {"cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"cgroup/cpu,cpuacct/grp/cpu.cfs_quota_us", "50000\n"},
          {"cgroup/cpu,cpuacct/grp/cpu.cfs_period_us", "100000\n"}},
         0.5},
        {"v1 without a quota",
         {{"proc/self/cgroup", "1:cpu:/\n0::/\n"},
          {"cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
          {"cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         0},
        {"v1 quota under a hybrid layout",
         {{"proc/self/cgroup", "1:cpu:/\n0::/\n"},
          {"cgroup/cpu/cpu.cfs_quota_us", "250000\n"},
          {"cgroup/cpu/cpu.cfs_period_us", "100000\n"},
          {"cgroup/cpu.max", "max 100000\n"}},
         2.5},
        {"no cgroup file at all", {}, 0},
    };
    for (const Case & c : cases) {
        std::filesystem::remove_all(std::filesystem::path(dir.path()) / "proc");
        std::filesystem::remove_all(std::filesystem::path(dir.path()) / "cgroup");
        for (const auto & [rel, text] : c.files) put(rel, text);
        EXPECT_DOUBLE_EQ(cpus::cgroup_quota(roots()), c.want) << c.what;
    }
}

TEST_F(CpuFiles, IdleCountersOfEveryListedProcessor) {
    struct Case {
        const char * what;
        const char * stat;
        std::vector<int64_t> want;  // empty: unreadable
    };
    const Case cases[] = {
        {"idle and waiting for input",
         "cpu  900 0 90 800 20 0 5 10 0 0\ncpu0 450 0 45 400 10 0 2 5 0 0\ncpu1 450 0 45 400 10 0 3 5 0 0\n"
         "intr 12345\nctxt 99\n",
         {410, 410}},
        {"a processor missing in the middle", "cpu 1 1 1 1\ncpu0 1 0 1 7 1\ncpu2 1 0 1 9 0\n", {8, -1, 9}},
        {"an old kernel without the waiting column", "cpu0 1 0 1 7\n", {7}},
        {"the total line alone", "cpu  900 0 90 800 20 0 5 10 0 0\n", {}},
        {"a damaged line is skipped", "cpu0 x y\ncpu1 1 0 1 3 0\n", {-1, 3}},
        {"empty", "", {}},
    };
    for (const Case & c : cases) {
        put("proc/stat", c.stat);
        cpus::IdleSample s;
        const bool ok = cpus::read_idle(s, roots());
        EXPECT_EQ(ok, !c.want.empty()) << c.what;
        EXPECT_EQ(s.idle, c.want) << c.what;
    }
    std::filesystem::remove(std::filesystem::path(dir.path()) / "proc/stat");
    cpus::IdleSample s;
    EXPECT_FALSE(cpus::read_idle(s, roots()));
}

// The choice from the system's own counters: idle ticks of every processor
// at two moments 200 ms apart (100 ticks a second), the process pinned to
// some of them. On two processors that other programs keep busy the work
// runs on one thread: two would meet at every node's barrier while one of
// them waits for its processor (bench/busy/busy_pair.sh: about twice the time
// of one thread for an encoder, and for a language model's decoder steps).
TEST_F(CpuFiles, ThreadsFromTheIdleCountersOfTheOwnProcessors) {
    struct Case {
        const char * what;
        std::vector<int> cpus;        // the processors this process may use
        std::vector<int64_t> idled;   // idle ticks each processor of the machine gained
        Work work;
        int32_t want;
    };
    const Case cases[] = {
        {"two processors, both busy", {0, 1}, {0, 0, 20, 20}, Work::batch, 1},
        {"two processors, both busy, live", {0, 1}, {0, 0, 20, 20}, Work::live, 1},
        {"two processors, one busy", {0, 1}, {0, 20, 20, 20}, Work::batch, 1},
        {"two processors, both idle", {0, 1}, {20, 20, 0, 0}, Work::batch, 2},
        {"two processors, both idle, live", {0, 1}, {20, 20, 0, 0}, Work::live, 1},
        {"one processor, busy", {2}, {20, 20, 0, 20}, Work::batch, 1},
        {"four processors, all busy", {0, 1, 2, 3}, {0, 0, 0, 0}, Work::batch, 2},
        {"four processors, three idle", {0, 1, 2, 3}, {0, 20, 20, 20}, Work::batch, 3},
    };
    for (const Case & c : cases) {
        std::string before, after;
        for (size_t i = 0; i < c.idled.size(); ++i) {
            before += "cpu" + std::to_string(i) + " 900 0 90 5000 10 0 0 0 0 0\n";
            after += "cpu" + std::to_string(i) + " 900 0 90 " + std::to_string(5000 + c.idled[i]) + " 10 0 0 0 0 0\n";
        }
        cpus::IdleSample a, b;
        put("proc/stat", before);
        ASSERT_TRUE(cpus::read_idle(a, roots())) << c.what;
        put("proc/stat", after);
        ASSERT_TRUE(cpus::read_idle(b, roots())) << c.what;
        a.at = std::chrono::steady_clock::time_point(std::chrono::seconds(10));
        b.at = a.at + std::chrono::milliseconds(200);
        Snapshot s;
        s.online = static_cast<int32_t>(c.idled.size());
        s.allowed = static_cast<int32_t>(c.cpus.size());
        s.running = 9;
        s.free = cpus::free_processors(a, b, c.cpus, 100.0);
        EXPECT_EQ(cpus::threads_for(s, c.work, 0), c.want) << c.what;
        EXPECT_EQ(cpus::threads_for(s, c.work, 8), c.want) << c.what << ", at most eight";
    }
}

TEST_F(CpuFiles, RunningTasksComeFromTheLoadAverage) {
    const std::pair<const char *, int32_t> cases[] = {
        {"28.78 26.22 17.09 28/381 21869\n", 28},
        {"0.00 0.01 0.05 1/97 42\n", 1},
        {"0.00 0.01 0.05 x/97 42\n", 0},
        {"0.00 0.01\n", 0},
        {"", 0},
    };
    for (const auto & [text, want] : cases) {
        put("proc/loadavg", text);
        EXPECT_EQ(cpus::running_tasks(roots()), want) << text;
    }
    std::filesystem::remove(std::filesystem::path(dir.path()) / "proc/loadavg");
    EXPECT_EQ(cpus::running_tasks(roots()), 0);
}

}  // namespace
