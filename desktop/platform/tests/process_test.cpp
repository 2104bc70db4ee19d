#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(Process, RunCapturedReadsBothStreamsAndTheCode) {
    auto r = platform::run_captured({"sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, {}}, 10s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->exited);
    EXPECT_EQ(r->code, 3);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");
}

TEST(Process, EnvironmentChangesReachTheChild) {
    ::setenv("OSSLER_TEST_DROP", "x", 1);
    auto r = platform::run_captured({"sh", {"-c", "echo \"${OSSLER_TEST_DROP-unset} $OSSLER_TEST_SET\""}, {"OSSLER_TEST_DROP"},
                                     {{"OSSLER_TEST_SET", "y"}}},
                                    10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "unset y\n");
}

TEST(Process, MissingProgramAndDeadline) {
    auto missing = platform::run_captured({"ossler-no-such-program", {}, {}, {}}, 10s);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto slow = platform::run_captured({"sleep", {"5"}, {}, {}}, 200ms);
    ASSERT_FALSE(slow);
    EXPECT_FALSE(platform::spawn_detached({"ossler-no-such-program", {}, {}, {}}));
}

TEST(Process, DetachedChildIsReaped) {
    ossler_test::TempDir t;
    const auto mark = t / "ran";
    ASSERT_TRUE(platform::spawn_detached({"sh", {"-c", "echo $1 > \"$2\"", "sh", "hello", mark.string()}, {}, {}}));
    for (int i = 0; i < 100 && !std::filesystem::exists(mark); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(mark));
    // No zombie children remain once the reaper has run.
    std::this_thread::sleep_for(100ms);
    auto ps = platform::run_captured({"sh", {"-c", "ps -o stat= --ppid " + std::to_string(::getpid()) + " | grep -c Z || true"}, {}, {}}, 10s);
    ASSERT_TRUE(ps);
    EXPECT_EQ(ps->out, "0\n");
}

}  // namespace
