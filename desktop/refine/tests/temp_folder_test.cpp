// The temporary folders of refine jobs hold copies of the meeting's audio.
// A program killed outright cannot remove its own; the next start removes
// every one that no running program holds, and never one that is held.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

#include "refine/temp_folder.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// The system's temporary folder points into the test's own folder while
// alive, so that the sweep sees only what the test made.
struct OwnTemp {
    rtest::TempDir dir;
    std::optional<std::string> old;
    OwnTemp() {
        if (const char * t = std::getenv("TMPDIR")) old = t;
        ::setenv("TMPDIR", dir.path().c_str(), 1);
    }
    ~OwnTemp() {
        if (old) ::setenv("TMPDIR", old->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
};

// A child that makes a job's folder with a recording copy in it, tells its
// path, then waits until told to go; a kill ends it without any cleanup.
struct Holder {
    pid_t pid = -1;
    int go = -1;
    fs::path folder;

    Holder() {
        int told[2], wait[2];
        if (::pipe(told) != 0 || ::pipe(wait) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            ::close(told[0]);
            ::close(wait[1]);
            auto made = refine::TempFolder::make();
            if (!made) ::_exit(1);
            rtest::write_file(*made / "copy.m4a", "meeting audio");
            const std::string path = made->path().string() + "\n";
            if (::write(told[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) ::_exit(1);
            char c;
            (void)::read(wait[0], &c, 1);
            ::raise(SIGKILL);
        }
        ::close(told[1]);
        ::close(wait[0]);
        go = wait[1];
        std::string text;
        char c;
        while (::read(told[0], &c, 1) == 1 && c != '\n') text += c;
        ::close(told[0]);
        folder = text;
    }
    void kill() {
        if (pid < 0) return;
        // A byte, not the pipe's end: a later child holds a copy of it.
        (void)::write(go, "x", 1);
        ::close(go);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
    ~Holder() { kill(); }
};

TEST(TempFolderSweep, RemovesTheFoldersOfAKilledProgramAndNoFolderStillHeld) {
    OwnTemp temp;
    Holder killed, running;
    ASSERT_FALSE(killed.folder.empty());
    ASSERT_FALSE(running.folder.empty());
    killed.kill();
    ASSERT_TRUE(fs::exists(killed.folder / "copy.m4a"));
    auto own = refine::TempFolder::make();
    ASSERT_TRUE(own) << own.error();

    const fs::path other_name = temp.dir / "ossler-refinery";
    fs::create_directories(other_name);
    // Another user's folder, which only root could remove at all.
    const fs::path foreign = temp.dir / "ossler-refine-foreign";
    fs::create_directories(foreign);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }

    refine::sweep_temp_folders();

    EXPECT_FALSE(fs::exists(killed.folder)) << "the folder of a killed program stays";
    EXPECT_TRUE(fs::exists(running.folder / "copy.m4a")) << "the folder of a running program went";
    EXPECT_TRUE(fs::exists(own->path())) << "this program's own folder went";
    EXPECT_TRUE(fs::exists(other_name));
    if (root) {
        EXPECT_TRUE(fs::exists(foreign)) << "another user's folder went";
    }

    running.kill();
    refine::sweep_temp_folders();
    EXPECT_FALSE(fs::exists(running.folder));
    EXPECT_TRUE(fs::exists(own->path()));
}

TEST(TempFolderSweep, AFolderMadeWhileASweepRunsIsNeverLost) {
    OwnTemp temp;
    std::atomic<bool> done{false};
    std::thread sweeper([&] {
        while (!done) refine::sweep_temp_folders();
    });
    for (int i = 0; i < 1000; ++i) {
        auto made = refine::TempFolder::make();
        ASSERT_TRUE(made) << made.error();
        ASSERT_TRUE(fs::is_directory(made->path())) << "a folder went while in use, after " << i;
        std::ofstream(*made / "words.wav") << "x";
        ASSERT_EQ(rtest::read_file(*made / "words.wav"), "x") << "after " << i;
    }
    done = true;
    sweeper.join();
}

}  // namespace
