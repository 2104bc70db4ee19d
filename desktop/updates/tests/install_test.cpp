// Installing an update archive beside the program: only plain program files
// are taken, a failure puts every replaced file back, and the start after a
// killed install leaves one whole version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fixture.h"
#include "updates/install.h"

namespace {

// A tar.gz with members of any name and kind, made with Python's tarfile.
std::string crafted(const ossler_test::TempDir & dir, const std::string & members) {
    // Each call writes over the same file, which is why the bytes are read back and returned
    // instead of the path.
    const auto out = dir / "crafted.tar.gz";
    // Members are written as "kind:name" and joined by semicolons, so "file:a;link:b" makes a
    // one-byte file and then a symbolic link. Python's tarfile stores names such as "../escape"
    // and "/abs" as given, whereas the tar command strips such prefixes by default when it packs.
    const std::string script =
        "import io, sys, tarfile\n"
        "t = tarfile.open(sys.argv[1], 'w:gz')\n"
        "for member in sys.argv[2].split(';'):\n"
        "    kind, name = member.split(':', 1)\n"
        "    info = tarfile.TarInfo(name)\n"
        "    if kind == 'file':\n"
        "        data = b'x'; info.size = 1; t.addfile(info, io.BytesIO(data))\n"
        "    elif kind == 'link':\n"
        "        info.type = tarfile.SYMTYPE; info.linkname = '/etc/passwd'; t.addfile(info)\n"
        "    elif kind == 'dir':\n"
        "        info.type = tarfile.DIRTYPE; t.addfile(info)\n"
        "t.close()\n";
    // Debian's interpreter: a version manager's shim on PATH would cost seconds per call.
    const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    ossler_test::run_ok(python, {"-c", script, out.string(), members});
    return *platform::read_file(out);
}

// Gives each test a program folder, target_, holding two old files, and a separate work_ folder
// for building archives, so that nothing made along the way shows up in the listing of the program
// folder.
class Install : public ::testing::Test {
protected:
    // Tests with several cases call this again to bring the old files back. It only writes these
    // two, so anything else a case left, or a folder standing under one of these names, has to be
    // removed first.
    void SetUp() override {
        platform::write_file_atomic(target_ / "ossler-desktop", "old", 0755);
        platform::write_file_atomic(target_ / "lexstamp", "old", 0755);
    }
    // Sorted because directory iteration has no fixed order. Names starting with a dot are
    // included, so a leftover journal or staging folder makes the comparisons fail.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto & e : std::filesystem::directory_iterator(target_.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // What the next start writes to stderr as it finishes or undoes an
    // interrupted install in the folder.
    std::string next_start_says() const {
        ::testing::internal::CaptureStderr();
        // Runs in the test process itself, so a hook meant to kill must have been set in a child
        // and not here.
        updates::finish_interrupted_install(target_.path());
        return ::testing::internal::GetCapturedStderr();
    }
    ossler_test::TempDir work_, target_;
};

TEST_F(Install, PlainFilesReplaceTheirNamesakesAndNewOnesAreAdded) {
    const auto bytes = ossler_test::archive(work_, {{"ossler-desktop", "new"}, {"sagebox", "added"}});
    ASSERT_TRUE(updates::install_archive(bytes, target_.path()).ok());
    EXPECT_EQ(platform::read_file(target_ / "ossler-desktop"), "new");
    EXPECT_EQ(platform::read_file(target_ / "sagebox"), "added");
    EXPECT_EQ(platform::read_file(target_ / "lexstamp"), "old");
    // The exact listing also shows that the install cleared away its own working files.
    EXPECT_EQ(listing(), (std::vector<std::string>{"lexstamp", "ossler-desktop", "sagebox"}));
    // The file has to stay runnable after unpacking; the archive helper packs its files with mode
    // 0755.
    EXPECT_NE(std::filesystem::status(target_ / "ossler-desktop").permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
}

// Each case must be refused as a whole. The folder is not set up again between cases, so every
// check also depends on the earlier refusals having changed nothing.
TEST_F(Install, ArchivesWithMoreThanProgramFilesAreRefused) {
    const struct {
        const char * members;
        const char * error;
    } cases[] = {
        {"file:../escape", "the update archive holds more than program files: ../escape"},
        {"file:/abs", "the update archive holds more than program files: /abs"},
        {"file:bin/lexstamp", "the update archive holds more than program files: bin/lexstamp"},
        {"file:ossler-desktop;link:lexstamp", "the update archive holds more than program files: lexstamp"},
        {"dir:folder", "the update archive holds more than program files: folder/"},
        {"file:a;file:a", "the update archive names a file twice"},
    };
    for (const auto & c : cases) {
        const auto done = updates::install_archive(crafted(work_, c.members), target_.path());
        ASSERT_FALSE(done.ok()) << c.members;
        EXPECT_EQ(done.error(), c.error) << c.members;
        EXPECT_EQ(listing(), (std::vector<std::string>{"lexstamp", "ossler-desktop"})) << c.members;
        // The link case is the one this matters for most: its first member is acceptable, and its
        // second would turn lexstamp into a symbolic link.
        EXPECT_EQ(platform::read_file(target_ / "lexstamp"), "old") << c.members;
    }
    const auto garbage = updates::install_archive("not an archive", target_.path());
    ASSERT_FALSE(garbage.ok());
    // Only the start of the message is compared, leaving the detail after it free to vary.
    EXPECT_TRUE(garbage.error().starts_with("the update archive cannot be read")) << garbage.error();
    EXPECT_EQ(listing(), (std::vector<std::string>{"lexstamp", "ossler-desktop"}));
}

TEST_F(Install, AFailureMidwayPutsBackWhatWasReplacedAndRemovesWhatWasAdded) {
    std::filesystem::remove(target_ / "lexstamp");
    // A rename cannot put a plain file over a folder, so this step fails even for root, which a
    // permission bit would not ensure.
    std::filesystem::create_directories(target_ / "lexstamp" / "busy");
    // Installed in name order: "aaa" (new) and "lexstamp" (fails) ... "ossler-desktop" never reached.
    const auto bytes = ossler_test::archive(work_, {{"aaa", "new"}, {"lexstamp", "new"}, {"ossler-desktop", "new"}});
    const auto done = updates::install_archive(bytes, target_.path());
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(done.error().starts_with("lexstamp: ")) << done.error();
    // "aaa" went in before the failure, so its absence shows that added files are taken out again.
    // The "lexstamp" listed here is still the folder.
    EXPECT_EQ(listing(), (std::vector<std::string>{"lexstamp", "ossler-desktop"}));
    EXPECT_EQ(platform::read_file(target_ / "ossler-desktop"), "old");
}

// Kills a real process at each step of an install and then runs the start. With three files, a
// kill after 0, 1 or 2 replacements must give the old version back without "aaa". After 3 the hook
// runs one last time with everything in place, and the new version must stay.
TEST_F(Install, AnInstallKilledHalfWayIsFinishedOrUndoneAtTheNextStart) {
    // Installed in name order: "aaa" (new), "lexstamp", "ossler-desktop".
    const auto bytes = ossler_test::archive(work_, {{"aaa", "new"}, {"lexstamp", "new"}, {"ossler-desktop", "new"}});
    const std::map<std::string, std::string> old_version{{"lexstamp", "old"}, {"ossler-desktop", "old"}};
    const std::map<std::string, std::string> new_version{{"aaa", "new"}, {"lexstamp", "new"}, {"ossler-desktop", "new"}};
    const struct {
        std::size_t killed_after;  // files replaced when the kill comes
        const std::map<std::string, std::string> & after_start;
    } cases[] = {{0, old_version}, {1, old_version}, {2, old_version}, {3, new_version}};
    for (const auto & c : cases) {
        SetUp();
        // Removing a file that is not there is no error, so this also serves the cases in which
        // "aaa" was never added.
        std::filesystem::remove(target_ / "aaa");
        // The fork keeps the hook and the kill out of the test process. SIGKILL cannot be caught,
        // so no destructor or handler gets to tidy the folder.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            updates::testing::before_each_replace([&](std::size_t replaced) {
                if (replaced == c.killed_after) ::raise(SIGKILL);
            });
            (void)updates::install_archive(bytes, target_.path());
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that got past the hook would leave through _exit with status 0 and fail here, so
        // a kill that never came cannot pass as a recovery.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.killed_after;

        updates::finish_interrupted_install(target_.path());
        std::map<std::string, std::string> found;
        // A file that cannot be read becomes a visible mismatch in the map instead of ending the
        // test without saying which file it was.
        for (const auto & name : listing()) found[name] = platform::read_file(target_ / name).value_or("(unreadable)");
        EXPECT_EQ(found, c.after_start) << "killed after " << c.killed_after << " replaced";
    }
    // A folder without an interrupted install is left as it is.
    updates::finish_interrupted_install(target_.path());
    // The last case ended with the new version, so its three files are what the additional start
    // must leave.
    EXPECT_EQ(listing(), (std::vector<std::string>{"aaa", "lexstamp", "ossler-desktop"}));
}

// Runs `work` in a child process, which must end by a SIGKILL that a hook set up by `work` raises.
void killed_in_child(const std::function<void()> & work) {
    const pid_t pid = ::fork();
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // statement.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        work();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// Installs `bytes` into `dir` in a child that is killed once `replaced`
// files are replaced.
void install_killed_after(const std::string & bytes, const std::filesystem::path & dir, std::size_t replaced) {
    killed_in_child([&] {
        // Set inside the child, so the parent's copy of the hook stays empty and its later starts
        // are not killed.
        updates::testing::before_each_replace([replaced](std::size_t done) {
            if (done == replaced) ::raise(SIGKILL);
        });
        (void)updates::install_archive(bytes, dir);
    });
}

// Stops an undo at its last moment, when the old files are back but the journal is still there.
// The next start finds that journal and must neither report a finished install nor bring back any
// new file.
TEST_F(Install, AnUndoKilledWhileItCleansUpIsNeverTakenForAFinishedInstall) {
    const auto bytes = ossler_test::archive(work_, {{"aaa", "new"}, {"lexstamp", "new"}, {"ossler-desktop", "new"}});
    // Call this in a child only: the next start in the test process removes the journal too, and
    // would then kill the tests.
    const auto kill_at_journal_end = [] { updates::testing::before_journal_removal([] { ::raise(SIGKILL); }); };
    const struct {
        const char * what;
        std::function<void()> interrupted;  // leaves the folder as the kill did
    } cases[] = {
        {"an install that failed and was putting the old files back",
         [&] {
             // "aaa" goes in, then "lexstamp" (a folder here) cannot be replaced.
             std::filesystem::remove(target_ / "lexstamp");
             std::filesystem::create_directories(target_ / "lexstamp" / "busy");
             killed_in_child([&] {
                 kill_at_journal_end();
                 (void)updates::install_archive(bytes, target_.path());
             });
         }},
        {"a start undoing an install killed half-way",
         [&] {
             // Two kills in a row: the first child dies with only "aaa" replaced, then a second
             // child starts the undo and dies just before the journal goes.
             install_killed_after(bytes, target_.path(), 1);
             killed_in_child([&] {
                 kill_at_journal_end();
                 updates::finish_interrupted_install(target_.path());
             });
         }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // The first case leaves a folder under this name, which the file written by SetUp could
        // not replace.
        std::filesystem::remove_all(target_ / "lexstamp");
        SetUp();
        c.interrupted();
        const std::string said = next_start_says();
        EXPECT_EQ(said.find("was finished"), std::string::npos) << said;
        // Only the name of "lexstamp" is checked, since in the first case it is the folder that
        // blocked the install. "aaa" must be gone in both.
        EXPECT_EQ(listing(), (std::vector<std::string>{"lexstamp", "ossler-desktop"}));
        EXPECT_EQ(platform::read_file(target_ / "ossler-desktop"), "old");
    }
}

// An undo that cannot restore a file must leave the journal, or the next start would have nothing
// to tell it that work remains. Both cases end with "lexstamp" blocked; the test then clears the
// way and expects a second undo to succeed.
TEST_F(Install, AnOldFileThatCannotBePutBackKeepsTheJournalForTheNextStart) {
    // Installed in name order: "aaa" (new), "lexstamp", "ossler-desktop".
    const auto bytes = ossler_test::archive(work_, {{"aaa", "new"}, {"lexstamp", "new"}, {"ossler-desktop", "new"}});
    // Stands in the way of the old "lexstamp" going back: a folder with
    // something in it where the new file was.
    const auto block_lexstamp = [&] {
        // The file has to go before a folder can take its name. The "busy" entry keeps the folder
        // from being empty, so a plain remove cannot clear it.
        std::filesystem::remove(target_ / "lexstamp");
        std::filesystem::create_directories(target_ / "lexstamp" / "busy");
    };
    const auto unblock_lexstamp = [&] { std::filesystem::remove_all(target_ / "lexstamp"); };
    const struct {
        const char * what;
        std::function<void()> interrupted;  // leaves an undo whose put-back failed
    } cases[] = {
        {"an install whose undo fails",
         [&] {
             // After "aaa" and "lexstamp", "ossler-desktop" cannot be replaced
             // (a folder stands there), and the old "lexstamp" cannot go back.
             updates::testing::before_each_replace([&](std::size_t replaced) {
                 // At 2, "aaa" and "lexstamp" are already replaced. Blocking both names now makes
                 // the third replacement fail and then the return of the old "lexstamp" as well.
                 if (replaced != 2) return;
                 block_lexstamp();
                 std::filesystem::remove(target_ / "ossler-desktop");
                 std::filesystem::create_directories(target_ / "ossler-desktop" / "busy");
             });
             EXPECT_FALSE(updates::install_archive(bytes, target_.path()).ok());
             // This case runs in the test process, so the hook would otherwise stay set for later
             // installs and refer to variables that are gone.
             updates::testing::before_each_replace(nullptr);
             std::filesystem::remove_all(target_ / "ossler-desktop");
             // The hook itself took this file away, so the test gives it back by hand; only
             // "lexstamp" is left for the next start to repair.
             platform::write_file_atomic(target_ / "ossler-desktop", "old", 0755);
         }},
        {"a start whose undo fails",
         [&] {
             // Killed with "aaa" and "lexstamp" replaced, so the start that follows has an old
             // "lexstamp" to put back and finds the folder in its place.
             install_killed_after(bytes, target_.path(), 2);
             block_lexstamp();
             updates::finish_interrupted_install(target_.path());
         }},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(target_ / "lexstamp");
        std::filesystem::remove(target_ / "aaa");
        SetUp();
        c.interrupted();
        // Checked before the way is cleared, as the next start is expected to remove the journal
        // once its undo succeeds.
        EXPECT_TRUE(std::filesystem::exists(target_ / ".ossler-update-journal"));
        // Once the way is clear, the next start puts the old version back whole.
        unblock_lexstamp();
        const std::string said = next_start_says();
        EXPECT_NE(said.find("was undone"), std::string::npos) << said;
        EXPECT_EQ(listing(), (std::vector<std::string>{"lexstamp", "ossler-desktop"}));
        EXPECT_EQ(platform::read_file(target_ / "lexstamp"), "old");
        EXPECT_EQ(platform::read_file(target_ / "ossler-desktop"), "old");
    }
}

// Holds a live install in the middle of its work while the test process runs a start on the same
// folder. If that start undid or cleaned up anything, the child's install would fail or files
// would be missing at the end.
TEST_F(Install, AStartWhileAnotherCopyInstallsLeavesThatInstallAlone) {
    const auto bytes = ossler_test::archive(work_, {{"aaa", "new"}, {"lexstamp", "new"}, {"ossler-desktop", "new"}});
    for (const std::size_t paused_at : {std::size_t{1}, std::size_t{2}}) {
        SetUp();
        // The first round ends with the new version installed, so "aaa" has to go before the
        // second begins.
        std::filesystem::remove(target_ / "aaa");
        // One pipe for each direction: the child reports on told that it has paused, then waits on
        // go until the parent lets it continue.
        int told[2], go[2];
        ASSERT_EQ(::pipe(told), 0);
        ASSERT_EQ(::pipe(go), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The blocking read keeps the install open between two replacements; which byte
            // arrives does not matter.
            updates::testing::before_each_replace([&](std::size_t replaced) {
                if (replaced != paused_at) return;
                char c = 'p';
                (void)!::write(told[1], &c, 1);
                (void)!::read(go[0], &c, 1);
            });
            ::_exit(updates::install_archive(bytes, target_.path()).ok() ? 0 : 1);
        }
        char c;
        // Waits for the child's byte, so the start below is sure to meet a half-done install and
        // not one that has yet to begin.
        ASSERT_EQ(::read(told[0], &c, 1), 1);
        updates::finish_interrupted_install(target_.path());
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Both ends are still open in the parent and each round makes new pipes, so all four are
        // closed here.
        for (int fd : {told[0], told[1], go[0], go[1]}) ::close(fd);
        // The child's exit status carries the result of its install: 0 for success, 1 for failure.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the install failed, paused at " << paused_at;
        EXPECT_EQ(listing(), (std::vector<std::string>{"aaa", "lexstamp", "ossler-desktop"})) << paused_at;
        EXPECT_EQ(platform::read_file(target_ / "lexstamp"), "new") << paused_at;
    }
}

// Builds by hand what a kill leaves when no journal was completed. The start has only the names to
// go by, so the names used here must keep to the pattern the install uses.
TEST_F(Install, WhatAnInstallKilledBeforeItsFirstReplacementLeftIsRemovedAtStart) {
    const auto staging = target_ / ".ossler-update-0123456789ab";
    const struct {
        const char * what;
        std::function<void()> leave;
    } cases[] = {
        {"a staging folder, killed while unpacking", [&] {
             std::filesystem::create_directories(staging / "files");
             platform::write_file_atomic(staging / "update.tar.gz", "archive", 0600);
             // The content is cut short to stand for a file that was only partly unpacked; it must
             // never reach the program's own "lexstamp".
             platform::write_file_atomic(staging / "files" / "lexstamp", "ne", 0755);
         }},
        {"the journal's temporary file, killed while writing it", [&] {
             std::filesystem::create_directories(staging / "files");
             // Holds the first bytes of a JSON text under a temporary name, as when the kill comes
             // before the rename to the journal's real name.
             platform::write_file_atomic(target_ / "..ossler-update-journal.tmp-AbC123", "{\"stag", 0600);
         }},
    };
    // SetUp is not repeated: each case must leave the folder clean for the one after it.
    for (const auto & c : cases) {
        c.leave();
        updates::finish_interrupted_install(target_.path());
        EXPECT_EQ(listing(), (std::vector<std::string>{"lexstamp", "ossler-desktop"})) << c.what;
        EXPECT_EQ(platform::read_file(target_ / "lexstamp"), "old") << c.what;
    }
}

}  // namespace
