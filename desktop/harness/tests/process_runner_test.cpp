/*
 * Runs real shell commands through run_process and checks how each run ends, what output it keeps
 * and what it leaves behind. A run registers in a Runs and is steered through a Control, so the
 * tests end runs by deadline, by closing the control or by shutting the registry down, and then
 * look for an empty registry and an idle control. Processes are checked through Linux's /proc,
 * where survivors and unreaped children can be seen. The drain settings are shared by the whole
 * test program, so a test that changes them has to set them back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "harness/drain.h"
#include "harness/process_runner.h"
#include "late_drains.h"
#include "platform/tests/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using harness::Outcome;
using harness::StartKind;
using Clock = std::chrono::steady_clock;

// The shell is the direct child; whatever the script starts is a further process that the runner
// has to end through the group.
platform::Command sh(const std::string & script) { return {"sh", {"-c", script}, {}, {}}; }

// Whether the process still runs (a zombie no longer counts).
bool alive(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled.
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // last ')' is the only sure mark. The state letter follows one blank later: in "12 (a) b) S 1"
    // it is the S. If the process went away since the signal, the line is empty and the answer is
    // false.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Children of this test process that ended but were never reaped.
int unreaped_children() {
    int n = 0;
    for (const auto & e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        // Entries of /proc that are not processes have no readable stat file and are skipped here.
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        // The two fields after the name are the state and the parent's pid; comparing the parent
        // keeps zombies of other programs out of the count.
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid() && state == 'Z')
            ++n;
    }
    return n;
}

// Each test's own control and run registry, and a run on them.
class ProcessRunner : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a closed control or a registry shut down
    // in one test can't refuse runs in the next.
    harness::ControlRef control = harness::Control::create();
    harness::Runs runs;

    harness::ProcessRun run(const platform::Command & command, std::string_view input, std::chrono::milliseconds limit,
                            const std::string & folder = {}) {
        return harness::run_process(command, input, limit, control, runs, folder);
    }
};

TEST_F(ProcessRunner, RunsToTheEndWithInputBothOutputsAndTheStatus) {
    // `cat` ends only at the end of its input, so reaching `exit 7` also shows that the runner
    // closes the pipe after writing.
    auto r = run(sh("cat; echo done >&2; exit 7"), "hello\nworld", 10s);
    ASSERT_EQ(r.kind, StartKind::Started) << r.error;
    EXPECT_EQ(r.finished.outcome, Outcome::Exited);
    EXPECT_EQ(r.finished.stdout_text, "hello\nworld");
    EXPECT_EQ(r.finished.stderr_text, "done\n");
    EXPECT_TRUE(r.finished.status.valid);
    EXPECT_EQ(r.finished.status.code(), 7);
    EXPECT_TRUE(r.finished.input_written);
    EXPECT_FALSE(control->running());
    EXPECT_EQ(runs.size(), 0u);
    EXPECT_EQ(unreaped_children(), 0);
}

TEST_F(ProcessRunner, LargeOutputOnBothStreamsIsReadWhole) {
    // Both sizes are beyond the 64 KiB a Linux pipe usually holds, and stdout is filled first. A
    // runner that read stderr to its end before touching stdout would hang here.
    auto r = run(sh("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"), "", 10s);
    ASSERT_EQ(r.kind, StartKind::Started);
    EXPECT_EQ(r.finished.stdout_text.size(), 300000u);
    EXPECT_EQ(r.finished.stderr_text.size(), 200000u);
}

TEST_F(ProcessRunner, OutputPastTheKeptSizeIsReadToItsEndButDropped) {
    // A runaway program: it is never blocked on its pipes and ends as usual,
    // and the run keeps the first 32 MiB of each stream.
    const std::string more = std::to_string(harness::kKeptOutput + 5'000'000);
    // Catches the test program's own stderr, where the harness logs the drop; the child's stderr
    // goes through its pipe instead. It must be collected before the first ASSERT, which may leave
    // the test.
    testing::internal::CaptureStderr();
    auto r = run(sh("head -c " + more + " /dev/zero; head -c " + more + " /dev/zero >&2; exit 3"), "", 30s);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.kind, StartKind::Started);
    EXPECT_EQ(r.finished.outcome, harness::Outcome::Exited);
    EXPECT_EQ(r.finished.status.code(), 3);
    EXPECT_EQ(r.finished.stdout_text.size(), harness::kKeptOutput);
    EXPECT_EQ(r.finished.stderr_text.size(), harness::kKeptOutput);
    EXPECT_NE(log.find("[harness] sh: its output past 32 MiB was dropped"), std::string::npos) << log;
    EXPECT_NE(log.find("[harness] sh: its error output past 32 MiB was dropped"), std::string::npos) << log;
}

// What a program wrote before it ended is all there even when the threads
// reading its pipes run seconds behind it.
TEST_F(ProcessRunner, OutputReadLateAfterTheEndIsStillWhole) {
    // Has to live across the run: its destructor puts the normal drain settings back.
    harness::testing::LateDrains late;
    auto r = run(sh("echo summary; head -c 30000 /dev/zero; echo done >&2"), "", 60s);
    ASSERT_EQ(r.kind, StartKind::Started) << r.error;
    EXPECT_EQ(r.finished.outcome, Outcome::Exited);
    // "summary\n" is 8 bytes. All of the output fits into the pipe, so the shell can end while the
    // drains are still held.
    EXPECT_EQ(r.finished.stdout_text.size(), 8u + 30000u);
    EXPECT_EQ(r.finished.stdout_text.rfind("summary\n", 0), 0u);
    EXPECT_EQ(r.finished.stderr_text, "done\n");
    EXPECT_EQ(r.finished.status.code(), 0);
}

// A process that left the group keeps the output open: the run still ends,
// with no more than what came before it, also when that process keeps
// writing.
TEST_F(ProcessRunner, ASilentHolderOutsideTheGroupDoesNotHoldTheRun) {
    ossler_test::TempDir dir;
    const auto held = (dir.path() / "held").string();
    harness::testing::set_drain_wait(1ms);
    // setsid puts the helper into a session of its own, out of reach of signals to the group.
    // `exec` keeps the pid just written for `yes`, which floods stderr while holding stdout open
    // in silence. The loop keeps the first shell alive until the pid file has content, so the
    // holder surely exists when the run ends.
    auto r = run(sh("echo first; setsid sh -c 'echo $$ > " + held + "; exec yes >&2' & while [ ! -s " + held +
                    " ]; do sleep 0.01; done"),
                 "", 60s);
    // Set back before the first ASSERT, which would leave the test with the short bound still in
    // place.
    harness::testing::set_drain_wait(std::nullopt);
    std::ifstream pid_file(held);
    pid_t holder = 0;
    pid_file >> holder;
    // The pid stays 0 if the file could not be read, and kill with 0 would hit the test's own
    // process group.
    if (holder > 0) ::kill(holder, SIGKILL);
    ASSERT_EQ(r.kind, StartKind::Started) << r.error;
    EXPECT_EQ(r.finished.outcome, Outcome::Exited);
    // Both are accepted, because with so short a bound the drain may be given up before it has
    // kept the first line.
    EXPECT_TRUE(r.finished.stdout_text == "first\n" || r.finished.stdout_text.empty()) << r.finished.stdout_text;
}

TEST_F(ProcessRunner, RunsInTheGivenFolder) {
    ossler_test::TempDir dir;
    auto r = run(sh("pwd -P"), "", 10s, dir.path().string());
    ASSERT_EQ(r.kind, StartKind::Started);
    // `pwd -P` prints the path with symbolic links resolved, so the expected path is resolved the
    // same way.
    EXPECT_EQ(r.finished.stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST_F(ProcessRunner, NothingStartsWhenTheRunMayNot) {
    ossler_test::TempDir dir;
    // Each refused or expired run below would create this file if its command ran; the last check
    // covers them all.
    const auto mark = dir / "started";
    const auto touch = sh("touch '" + mark.string() + "'");

    // A zero limit answers timed out at once.
    {
        auto control = harness::Control::create();
        harness::Runs runs;
        auto r = harness::run_process(touch, "", 0ms, control, runs);
        // The kind is still Started although no process ran; the invalid status is what tells the
        // two apart.
        EXPECT_EQ(r.kind, StartKind::Started);
        EXPECT_EQ(r.finished.outcome, Outcome::TimedOut);
        EXPECT_FALSE(r.finished.status.valid);
        EXPECT_FALSE(r.finished.input_written);
    }
    // A registry that is shutting down refuses and closes the control.
    {
        auto control = harness::Control::create();
        int closed = 0;
        control->on_close([&] { ++closed; });
        harness::Runs runs;
        runs.begin_shutdown();
        auto r = harness::run_process(touch, "", 10s, control, runs);
        EXPECT_EQ(r.kind, StartKind::Refused);
        EXPECT_EQ(closed, 1);
        EXPECT_TRUE(control->closed());
        EXPECT_EQ(runs.size(), 0u);
    }
    // A control closed before the start refuses.
    {
        auto control = harness::Control::create();
        control->close(true);
        harness::Runs runs;
        auto r = harness::run_process(touch, "", 10s, control, runs);
        EXPECT_EQ(r.kind, StartKind::Refused);
        EXPECT_EQ(runs.size(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST_F(ProcessRunner, AProgramThatCannotStartGivesTheSystemError) {
    auto r = run({"ossler-no-such-program", {}, {}, {}}, "", 10s);
    EXPECT_EQ(r.kind, StartKind::Failed);
    EXPECT_EQ(r.error, "No such file or directory (os error 2)");
    // A failed start must also take back its registration, or a later shutdown would find a run
    // that does not exist.
    EXPECT_EQ(runs.size(), 0u);
    EXPECT_FALSE(control->running());
}

TEST_F(ProcessRunner, TheDeadlineEndsTheWholeGroup) {
    // The child starts a helper of its own and waits; both must end.
    auto r = run(sh("sleep 30 & echo $!; wait"), "", 300ms);
    ASSERT_EQ(r.kind, StartKind::Started);
    EXPECT_EQ(r.finished.outcome, Outcome::TimedOut);
    EXPECT_EQ(r.finished.status.signal(), SIGTERM);
    // The script printed the helper's pid; output from before the deadline is kept for a timed-out
    // run too.
    const pid_t helper = std::stoi(r.finished.stdout_text);
    EXPECT_FALSE(alive(helper));
    EXPECT_FALSE(control->running());
}

TEST_F(ProcessRunner, AChildThatIgnoresTermIsKilledAfterFiveSeconds) {
    const auto t0 = Clock::now();
    // The limit of 1 s leaves the shell time to set its trap; an earlier SIGTERM would simply end
    // it. With five more seconds of grace the run takes about 6 s, inside the bounds checked
    // below.
    auto r = run(sh("trap '' TERM; while :; do sleep 0.05; done"), "", 1s);
    const auto took = Clock::now() - t0;
    ASSERT_EQ(r.kind, StartKind::Started);
    EXPECT_EQ(r.finished.outcome, Outcome::TimedOut);
    EXPECT_EQ(r.finished.status.signal(), SIGKILL);
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 15s);
}

TEST_F(ProcessRunner, ABackgroundProcessLeftByTheChildIsEnded) {
    // The helper's output goes elsewhere so the pipes close with the child.
    auto r = run(sh("sleep 30 >/dev/null 2>&1 & echo $!"), "", 10s);
    ASSERT_EQ(r.kind, StartKind::Started);
    EXPECT_EQ(r.finished.outcome, Outcome::Exited);
    // The status is the shell's own, untouched by the signal that ends the helper afterwards.
    EXPECT_EQ(r.finished.status.code(), 0);
    EXPECT_FALSE(alive(std::stoi(r.finished.stdout_text)));
}

TEST_F(ProcessRunner, AChildThatNeverReadsItsInputStillEndsAtTheDeadline) {
    // 4 MiB is far more than the pipe holds, so the write can't finish while `sleep` ignores its
    // input.
    const std::string big(4 << 20, 'x');
    auto r = run(sh("sleep 30"), big, 300ms);
    ASSERT_EQ(r.kind, StartKind::Started);
    EXPECT_EQ(r.finished.outcome, Outcome::TimedOut);
    EXPECT_FALSE(r.finished.input_written);
}

TEST_F(ProcessRunner, ClosingTheControlCancelsTheRunAndRunsItsClosers) {
    std::vector<int> order;
    control->on_close([&] { order.push_back(1); });
    control->on_close([&] { order.push_back(2); });
    // run() blocks this thread until the child ends, so the close has to come from another one,
    // and only once the run is under way.
    std::thread closer([&] {
        while (!control->running()) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(runs.size(), 1u);
        control->close(true);
    });
    auto r = run(sh("sleep 30"), "", 20s);
    // The closers fill `order` on the other thread; joining first makes it fit to read here.
    closer.join();
    ASSERT_EQ(r.kind, StartKind::Started);
    EXPECT_EQ(r.finished.outcome, Outcome::Cancelled);
    EXPECT_EQ(r.finished.status.signal(), SIGTERM);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // A closer added later runs at once; closing again runs nothing more.
    control->on_close([&] { order.push_back(3); });
    control->close(true);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(ProcessRunner, EndAllNowCancelsEveryRunAndRefusesNewOnes) {
    ossler_test::TempDir dir;
    const auto ready = dir / "ready";
    harness::Runs runs;
    auto a = harness::Control::create();
    auto b = harness::Control::create();
    harness::ProcessRun ra, rb;
    std::thread ta([&] { ra = harness::run_process(sh("sleep 30"), "", 30s, a, runs); });
    // The file is touched after the trap is set, so once it exists this child is sure to ignore
    // SIGTERM, and SIGKILL is the signal its status must show.
    std::thread tb(
        [&] { rb = harness::run_process(sh("trap '' TERM; touch '" + ready.string() + "'; sleep 30"), "", 30s, b, runs); });
    while (!(a->running() && std::filesystem::exists(ready))) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(runs.size(), 2u);
    runs.end_all_now();
    ta.join();
    tb.join();
    EXPECT_EQ(ra.finished.outcome, Outcome::Cancelled);
    EXPECT_EQ(rb.finished.outcome, Outcome::Cancelled);
    EXPECT_EQ(rb.finished.status.signal(), SIGKILL);
    EXPECT_EQ(runs.size(), 0u);
    // A fresh control, so the refusal can only come from the registry.
    auto c = harness::Control::create();
    EXPECT_EQ(harness::run_process(sh("true"), "", 10s, c, runs).kind, StartKind::Refused);
    EXPECT_EQ(unreaped_children(), 0);
}

TEST_F(ProcessRunner, RetireIfGoneCountsZombiesAsGone) {
    // Uses spawn directly, without the rest of run_process, so this test has to close the pipes
    // and collect the child itself.
    auto sp = harness::spawn(sh("exit 0"), {}, control, runs);
    ASSERT_EQ(sp.kind, StartKind::Started);
    EXPECT_TRUE(control->running());
    // The child ends but is not reaped: its group holds only a zombie.
    while (platform::ended_unreaped(sp.child.pid, true) < 0 && errno == EINTR) {
    }
    // A zombie still holds its pid and group, so a mere signal test would call the group alive.
    // This must come before finish, which reaps the child and removes the zombie.
    EXPECT_TRUE(control->retire_if_gone());
    EXPECT_FALSE(control->running());
    ::close(sp.child.out);
    ::close(sp.child.err);
    auto status = harness::finish(sp.child.pid, *control);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
}

TEST_F(ProcessRunner, HeadWithinCutsAtACharacterBoundary) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string want;
    };
    // Sizes are in bytes, and the ellipsis takes three of them. For "abcdef" at 5, two bytes of
    // text remain. Three euro signs are 9 bytes; at 8, five remain, which falls inside the second
    // sign, so the cut moves back to 3 and keeps one.
    const Case cases[] = {
        {"abcdef", 5, "ab\xE2\x80\xA6"},
        {"abcdef", 6, "abcdef"},
        {"abcdef", 2, "\xE2\x80\xA6"},
        {"", 0, ""},
        {"a\xC3\xA4" "bcdef", 5, "a\xE2\x80\xA6"},       // "ä" would be split at byte 2
        {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 8, "\xE2\x82\xAC\xE2\x80\xA6"},
    };
    for (const auto & c : cases) EXPECT_EQ(harness::head_within(c.text, c.n), c.want) << c.text << " " << c.n;
}

}  // namespace
