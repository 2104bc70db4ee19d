/*
 * Exercises the atomic file writer, the reader and the folder maker, each test in a TempDir of its
 * own. Error texts are compared in full, errno number included, so a change of wording breaks
 * these tests. The last test forks a child that rewrites one file without end and kills it after a
 * different delay each round.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "temp_dir.h"

namespace {

using ossler_test::TempDir;

TEST(AtomicFile, WritesWholeFileAndReplacesIt) {
    TempDir t;
    const auto f = t / "a.json";
    ASSERT_TRUE(platform::write_file_atomic(f, "first"));
    ASSERT_TRUE(platform::write_file_atomic(f, "second, longer"));
    EXPECT_EQ(platform::read_file(f).value(), "second, longer");
    ASSERT_TRUE(platform::write_file_atomic(f, ""));
    // An empty file reads as a present, empty string, unlike a folder or a missing file, which
    // give no value.
    EXPECT_EQ(platform::read_file(f).value(), "");
    // No temporary file is left beside it.
    int n = 0;
    for (const auto & e : std::filesystem::directory_iterator(t.path())) n += e.is_regular_file();
    EXPECT_EQ(n, 1);
}

TEST(AtomicFile, FailuresCarryTheSystemTextAndKeepTheOldFile) {
    TempDir t;
    auto missing = platform::write_file_atomic(t / "no/such/folder/x", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    const auto f = t / "keep.json";
    ASSERT_TRUE(platform::write_file_atomic(f, "old"));
    if (::geteuid() != 0) {  // root writes into read-only folders anyway
        ::chmod(t.path().c_str(), 0500);
        auto denied = platform::write_file_atomic(f, "new");
        ::chmod(t.path().c_str(), 0700);
        // The folder's mode is restored before this line because a failed ASSERT leaves the test
        // at once and would keep the folder read-only.
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
    }
    EXPECT_EQ(platform::read_file(f).value(), "old");
}

TEST(AtomicFile, CreateDirsMakesParentsAndRefusesFiles) {
    TempDir t;
    ASSERT_TRUE(platform::create_dirs(t / "a/b/c"));
    EXPECT_TRUE(std::filesystem::is_directory(t / "a/b/c"));
    ASSERT_TRUE(platform::create_dirs(t / "a/b/c"));
    ASSERT_TRUE(platform::write_file_atomic(t / "file", "x"));
    // The parent is a regular file here, and the expected error is number 17, "File exists".
    auto s = platform::create_dirs(t / "file/sub");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "File exists (os error 17)");
}

TEST(AtomicFile, ReadFileOfFolderOrMissingIsNothing) {
    TempDir t;
    EXPECT_FALSE(platform::read_file(t.path()).has_value());
    EXPECT_FALSE(platform::read_file(t / "missing").has_value());
}

// A writer killed at any moment leaves the old or the new file, never a mix.
TEST(AtomicFile, KilledWriterLeavesOldOrNewFile) {
    TempDir t;
    const auto f = t / "settings.json";
    // Old and new text differ in letter and size (1 MiB and 3 MiB), so a cut or mixed file equals
    // neither.
    const std::string old_text(1 << 20, 'o');
    const std::string new_text(3 << 20, 'n');
    for (int round = 0; round < 24; ++round) {
        ASSERT_TRUE(platform::write_file_atomic(f, old_text));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child never leaves this loop, so it cannot run on into the remaining tests.
            for (;;) (void)platform::write_file_atomic(f, new_text);
        }
        ::usleep(static_cast<useconds_t>(200 + round * 700));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The wait depends on round, from 200 microseconds in round 0 to 16300 in round 23. The
        // child has been reaped by now, so nothing writes during this read.
        const std::string now = platform::read_file(f).value();
        EXPECT_TRUE(now == old_text || now == new_text) << "round " << round << ": " << now.size() << " bytes";
    }
}

}  // namespace
