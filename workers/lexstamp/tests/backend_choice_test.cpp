// Back-end settings: the pipeline-cache cap, the GPU preference rules over
// an injected device list, and the scheduler profiler's table.
#include <gtest/gtest.h>

#include <fstream>

#include "core/metal_cache.h"
#include "core/sched_prof.h"
#include "env_guard.h"
#include "model/gpu_choice.h"
#include "model_fixture.h"

namespace {

using namespace lexstamp_test;

// Checks three separate pieces of back-end setup: when the pipeline cache is switched off for
// size, which device a GPU preference selects, and how a scheduler profile is printed. The cache
// tests fill a temporary folder with archives of known size, point the environment at it and read
// back the verdict and the log. That verdict is process-wide state, so it is reset around each
// test and before each new setting. The other two parts work on values built in the test itself.
class PipelineCache : public ::testing::Test {
protected:
    void SetUp() override {
        core_metal_cache::testing::reset();
        make("big.archive", 70);
        make("small.archive", 10);
        make(".archive", 100);  // a bare suffix does not count
        // At 100 MiB this and the bare ".archive" are bigger than big.archive, so counting either
        // one would change the expected maximum of 70 MiB.
        make("other.bin", 100);
    }
    void TearDown() override { core_metal_cache::testing::reset(); }
    void make(const std::string & name, int mib) {
        std::ofstream f(dir / name, std::ios::binary);
        // Seeking to the last byte and writing only that one gives the full length without writing
        // the contents: 70 MiB seeks to 73400319 and ends at 73400320 bytes. The size must be at
        // least 1, since 0 would seek to -1.
        f.seekp((static_cast<std::streamoff>(mib) << 20) - 1);
        f.put('\0');
    }
    // Returns true when the archive is skipped under the given cap. The reset comes first because
    // apply() would otherwise repeat the verdict of the previous case.
    bool apply_with(const char * cap) {
        core_metal_cache::testing::reset();
        EnvGuard c("BRENVOX_METAL_PIPELINE_CACHE_MAX_MB", cap);
        // A skip sets this variable to "1", which the next call would take as a cache already
        // disabled, so each case starts with it unset.
        EnvGuard off("GGML_METAL_PIPELINE_CACHE_DISABLE", nullptr);
        return core_metal_cache::apply();
    }
    TempDir dir;
    // Must stay below dir: members are built in declaration order, and this one needs the folder's
    // path.
    EnvGuard folder{"GGML_METAL_PIPELINE_CACHE", dir.path().c_str()};
    EnvGuard disable{"GGML_METAL_PIPELINE_CACHE_DISABLE", nullptr};
};

TEST_F(PipelineCache, LargestArchiveAboveTheCapIsSkipped) {
    std::string path;
    EXPECT_EQ(core_metal_cache::largest_archive(&path), int64_t(70) << 20);
    EXPECT_EQ(path, (dir / "big.archive").string());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(core_metal_cache::apply());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("archive is 70 MB (> 64 MB cap)"), std::string::npos) << log;
    EXPECT_NE(log.find("Delete " + path), std::string::npos);
    EXPECT_STREQ(std::getenv("GGML_METAL_PIPELINE_CACHE_DISABLE"), "1");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(core_metal_cache::apply());  // the first verdict, no further work
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PipelineCache, CapValues) {
    struct Case {
        const char * cap;
        bool skipped;
    } cases[] = {{"0", false}, {"100", false}, {"letters", true}, {"-5", true}, {"8mb", true}, {"", true}, {"70", false}};
    for (const auto & c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(apply_with(c.cap), c.skipped) << c.cap;
        testing::internal::GetCapturedStderr();
    }
}

TEST_F(PipelineCache, AlreadyDisabledOrNoFolder) {
    {
        EnvGuard set("GGML_METAL_PIPELINE_CACHE_DISABLE", "1");
        // False means that apply() did not do the disabling itself, although the cache is off.
        EXPECT_FALSE(core_metal_cache::apply());
        EXPECT_FALSE(core_metal_cache::apply());
    }
    // Only the variable's presence is not enough: "0" and an empty value leave the cache enabled,
    // so the size check still runs and skips.
    for (const char * value : {"0", ""}) {
        core_metal_cache::testing::reset();
        EnvGuard set("GGML_METAL_PIPELINE_CACHE_DISABLE", value);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(core_metal_cache::apply()) << value;
        testing::internal::GetCapturedStderr();
    }
    // The loop ends on a true verdict, which would hide the result for the missing folder.
    core_metal_cache::testing::reset();
    EnvGuard gone("GGML_METAL_PIPELINE_CACHE", (dir / "missing").c_str());
    EXPECT_FALSE(core_metal_cache::apply());
    EXPECT_EQ(core_metal_cache::largest_archive(nullptr), 0);
    EnvGuard no_cache("GGML_METAL_PIPELINE_CACHE", nullptr);
    EnvGuard no_home("HOME", nullptr);
    EXPECT_EQ(core_metal_cache::cache_dir(), "");
}

TEST(GpuPreference, PlansOverAnInjectedDeviceList) {
    const std::vector<GpuDevice> devices = {
        {"CPU", "CPU", false},
        {"MTL0", "Metal", true},
        {"MTL1", "Metal", true},
        {"Vulkan0", "Vulkan", true},
    };
    struct Case {
        const char * pref;
        int ordinal;
        bool legacy;
        bool use_cpu;
        // Both are indices into devices, with -1 for no match. The CPU entry takes index 0, so
        // "Met" with ordinal 1 means the second Metal device, at index 2.
        int by_name, by_registry;
    } cases[] = {
        {"", 0, false, false, -1, -1},      // the worker's case: ggml's best back end
        {"CPU", 0, false, true, -1, -1},
        {"cp", 0, true, false, -1, -1},     // the legacy switch ignores a CPU preference
        {"metal", 0, false, false, 1, -1},  // "metal" abbreviations become "mtl", which names devices, not the registry
        {"Met", 1, false, false, 2, -1},
        {"mtl", 2, false, false, -1, -1},   // no third Metal device
        {"vulkan", 0, false, false, 3, 3},
        {"Vulk", 0, false, false, 3, 3},
    };
    for (const auto & c : cases) {
        const GpuPlan p = brenvox_plan_gpu(c.pref, c.ordinal, devices, c.legacy);
        EXPECT_EQ(p.use_cpu, c.use_cpu) << c.pref;
        EXPECT_EQ(p.by_name, c.by_name) << c.pref;
        EXPECT_EQ(p.by_registry, c.by_registry) << c.pref;
    }
    EXPECT_FALSE(brenvox_plan_gpu("c", 0, devices, false).check_cache);
    EXPECT_TRUE(brenvox_plan_gpu("", 0, devices, false).check_cache);
    // On this machine the choice is the CPU, and the worker starts it itself.
    EXPECT_EQ(preferred_gpu_backend(), "");
}

TEST(SchedProfile, RowsAddUpPerKeyAndTheReportShares) {
    core_sched_prof::Profile p;
    p.rows["MUL_MAT f16 [4x4x1] @ [4x1x1]"] = {3.0, 2};
    p.rows["ADD"] = {1.0, 1};
    testing::internal::CaptureStderr();
    core_sched_prof::print_report("decoder", p);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("  sched_profile[decoder]: op"), std::string::npos);
    // "ADD" comes first alphabetically, so this order can only come from sorting by time.
    EXPECT_LT(out.find("MUL_MAT"), out.find("ADD"));  // largest first
    // 3.0 of 4.0 ms is 75.0%, followed by the row's count of 2.
    EXPECT_NE(out.find(" 75.0%      2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  sched_profile[decoder]: total 4.00 ms\n"), std::string::npos);
    core_sched_prof::Profile zero;
    // A total of zero must print a share of 0.0%, not the result of 0/0.
    zero.rows["ADD"] = {0.0, 1};
    testing::internal::CaptureStderr();
    core_sched_prof::print_report("x", zero);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("  0.0%"), std::string::npos);
}

}  // namespace
