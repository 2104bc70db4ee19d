// The program's start removes the refine folders that a killed run left in
// the temporary folder, and leaves the ones a running program holds.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "../../platform/tests/program_run.h"
#include "refine/temp_folder.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ProgramStart, RemovesRefineFoldersOfAKilledRunAndKeepsHeldOnes) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs a display and a session bus (run under xvfb-run dbus-run-session)";
    rtest::TempDir home;
    const fs::path tmp = home / "tmp";
    fs::create_directories(tmp);
    const std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto held = refine::TempFolder::make();  // as a running program's job holds it
    ASSERT_TRUE(held) << held.error();
    const fs::path left = tmp / "ossler-refine-AbC123";  // as a killed run left it
    rtest::write_file(left / "copy.m4a", "meeting audio");

    const std::string program = std::string(OSSLER_BIN_DIR) + "/ossler-desktop";
    const std::string err_file = (home / "stderr").string();
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("TAVELLE_OSSLER_DATA_DIR", (home / "data").c_str(), 1);
    pid_t pid = 0;
    ASSERT_EQ(ossler_test::start_program(program, err_file, pid), 0);
    if (old_tmp.empty()) {
        ::unsetenv("TMPDIR");
    } else {
        ::setenv("TMPDIR", old_tmp.c_str(), 1);
    }

    // A generous bound that only ends a hang.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (fs::exists(left) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(fs::exists(left)) << rtest::read_file(err_file);
    EXPECT_TRUE(fs::exists(held->path()));

    const int status = ossler_test::end_program(pid);
    EXPECT_TRUE(WIFEXITED(status)) << rtest::read_file(err_file);
}

}  // namespace
