// The default thread count: what the machine lets this process use, what
// other programs leave free, and the room live work leaves for the meeting.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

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
