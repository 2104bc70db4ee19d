// Finding worker programs, reading their frames, and running them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "refine/helper.h"
#include "support.h"

namespace {

using namespace refine;
namespace fs = std::filesystem;

// Points find_helper at one folder for as long as the object lives. The destructor passes
// std::nullopt, so the setting does not carry over into the next case or test. Declare it after
// the TempDir it names: locals are destroyed in reverse order, so the setting is gone before the
// folder object is.
struct FolderFront {
    explicit FolderFront(const fs::path & dir) { refine::testing::set_helper_folder(dir); }
    ~FolderFront() { refine::testing::set_helper_folder(std::nullopt); }
};

// Each case lays out files and folders of its own and names the one that must be found. The order
// of preference is the plain name, then aarch64, then x86_64, whatever order the files were
// written in. A directory that bears a wanted name is passed over and the search goes on to the
// next name.
TEST(FindHelper, TriesThePlainNameThenTheTwoArchitectureNames) {
    struct Case {
        const char * name;
        std::vector<std::string> files;
        std::vector<std::string> folders;
        std::string want;  // "" for none
    } cases[] = {
        {"only the x86_64 form", {"parlsift-x86_64-apple-darwin"}, {}, "parlsift-x86_64-apple-darwin"},
        {"plain before aarch64", {"parlsift", "parlsift-aarch64-apple-darwin"}, {}, "parlsift"},
        {"aarch64 before x86_64", {"parlsift-x86_64-apple-darwin", "parlsift-aarch64-apple-darwin"}, {},
         "parlsift-aarch64-apple-darwin"},
        {"a folder of the name is skipped", {"parlsift-x86_64-apple-darwin"}, {"parlsift"}, "parlsift-x86_64-apple-darwin"},
        {"nothing there", {}, {"parlsift"}, ""},
        {"another name does not count", {"lexstamp"}, {}, ""},
    };
    for (const auto & c : cases) {
        rtest::TempDir dir;
        // The content is a single letter, so a match can rest on the name and on being a file, not
        // on a runnable program.
        for (const auto & f : c.files) rtest::write_file(dir / f, "x");
        for (const auto & f : c.folders) fs::create_directories(dir / f);
        FolderFront front(dir.path());
        const auto found = find_helper("parlsift");
        if (c.want.empty()) {
            EXPECT_FALSE(found) << c.name;
        } else {
            // The assertion has to stop the test here, because the next line dereferences the
            // optional.
            ASSERT_TRUE(found) << c.name;
            EXPECT_EQ(*found, dir / c.want) << c.name;
        }
    }
}

// Two links stand in the folder: one leads to an ordinary text file, the other to nothing. The
// first counts as a worker and the second does not, so the target decides whether there is a file,
// while permission to run it is left to the start itself.
TEST(FindHelper, FollowsALinkAndNeedsNoExecuteBit) {
    rtest::TempDir dir;
    rtest::write_file(dir / "real", "not a program");
    fs::create_symlink(dir / "real", dir / "lexstamp");
    fs::create_symlink(dir / "missing", dir / "parlsift");
    FolderFront front(dir.path());
    // The answer is the path of the link, dir/lexstamp, and not the resolved dir/real.
    EXPECT_EQ(find_helper("lexstamp"), dir / "lexstamp");
    EXPECT_FALSE(find_helper("parlsift"));  // a dangling link is no file
}

// No FolderFront is set here, so this is the one FindHelper test that exercises the default
// folder.
TEST(FindHelper, LooksBesideTheRunningExecutable) {
    // The test program's own folder holds no worker of this name.
    EXPECT_FALSE(find_helper("no-such-worker-anywhere"));
    // On Linux this link resolves to the running binary. Asking for that binary's own file name
    // gives a name that surely exists in the folder, so the test needs to place no file beside
    // itself.
    const auto self = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(find_helper(self.filename().string()), self);
}

// A line is a frame when the whole of it, apart from surrounding white space, is one JSON object
// with a usable top-level key. A string under "error" wins over any progress, and a code outside
// the known set, even one differing just in case, becomes "unknown". A null error counts as
// absent, so the progress beside it is still used. Trailing text, a repeated key, a nested key or
// a value of the wrong type makes the line no frame.
TEST(HelperFrame, ReadsProgressAndErrorFrames) {
    struct Case {
        std::string line;
        const char * want;  // "p:<value>", "e:<code>" or "none"
    } cases[] = {
        {R"({"progress":0.5,"stage":"transcribing"})", "p:0.5"},
        {R"(  {"progress": 1}  )", "p:1"},
        {"\t{\"progress\":0.25}\r\f", "p:0.25"},
        {R"({"error":"model"})", "e:model"},
        {R"({"error":"diarize"})", "e:diarize"},
        {R"({"error":"match","progress":0.4})", "e:match"},
        {R"({"error":"exploded"})", "e:unknown"},
        {R"({"error":"Model"})", "e:unknown"},
        {R"({"error":null,"progress":0.3})", "p:0.3"},
        {R"({"error":null,"progress":null})", "none"},
        {R"({"progress":"0.5"})", "none"},
        {R"({"error":3})", "none"},
        {R"({"progress":0.5} trailing)", "none"},
        {R"({"progress":0.5}{"progress":0.6})", "none"},
        {R"({"progress":0.5,"progress":0.6})", "none"},
        {R"({"stage":"loading"})", "none"},
        {R"({"nested":{"progress":0.5}})", "none"},
        {R"([{"progress":0.5}])", "none"},
        {"0.5", "none"},
        {"", "none"},
        {"loading model...", "none"},
    };
    for (const auto & c : cases) {
        const auto f = helper_frame(c.line);
        // The result is flattened to one string so that a single comparison covers the kind of
        // frame and its value.
        std::string got = "none";
        if (f) got = f->is_error ? "e:" + f->code : "p:" + commands::Json(f->progress).dump();
        // A whole double is dumped with a fraction, so 1 would come out as "p:1.0". This line
        // brings it to the "p:1" the table uses.
        if (f && !f->is_error && f->progress == 1.0) got = "p:1";
        EXPECT_EQ(got, c.want) << c.line;
    }
}

// Feeds the bytes through a pipe and reads them as a worker's stderr.
struct Read {
    // Values in the order in which the handler received them.
    std::vector<double> progress;
    // What is left once progress has gone to the handler: the error codes and the count of other
    // lines.
    HelperStderr err;
};
// The writer has a thread of its own so that reading and writing overlap; a pipe holds a limited
// amount, and a larger input written first would block with nobody reading. Closing the write end
// is what gives the reader its end of file.
Read read_stderr(const std::string & bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // Small writes so that lines cross the reader's reads.
            const ssize_t n = ::write(fds[1], bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 100));
            if (n <= 0) break;
            // A write may take fewer bytes than offered, so the position advances by what was
            // really written.
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    Read r;
    r.err = read_helper_stderr(fds[0], [&](double p) { r.progress.push_back(p); });
    // The thread refers to bytes and fds of this call, so it must end before the function returns.
    writer.join();
    return r;
}

// Error codes keep their order of arrival, and a frame with both keys adds just its error: "align"
// with 0.9 yields no progress value. Lines of white space count nowhere, unless they are too long
// to be held as a line, as the 9000 spaces show with others at 1. A last line without a line feed
// is still judged.
TEST(ReadHelperStderr, SortsLinesIntoProgressErrorsAndOthers) {
    // The frame is valid JSON of 23 + 300 + 2 = 325 bytes, yet its 0.5 must not be reported. It
    // adds one to others, and the 0.75 frame after it is read normally, so an overlong line does
    // not disturb the next.
    const std::string frame300 = R"({"progress":0.5,"pad":")" + std::string(300, 'x') + "\"}";
    struct Case {
        const char * name;
        std::string input;
        std::vector<double> progress;
        std::vector<std::string> errors;
        uint64_t others;
    } cases[] = {
        {"progress with a stage", "{\"progress\":0.5,\"stage\":\"transcribing\"}\n", {0.5}, {}, 0},
        {"known, unknown and mixed errors",
         "{\"error\":\"model\"}\n{\"error\":\"boom\"}\n{\"error\":\"align\",\"progress\":0.9}\n", {}, {"model", "unknown", "align"}, 0},
        {"progress as a string", "{\"progress\":\"0.5\"}\n", {}, {}, 1},
        {"frame followed by text", "{\"progress\":0.5} and more\n", {}, {}, 1},
        {"a 300-byte frame counts once", frame300 + "\n{\"progress\":0.75}\n", {0.75}, {}, 1},
        {"empty and blank lines count nowhere", "\n   \n\t\r\n", {}, {}, 0},
        {"last frame without a line feed", "noise\n{\"progress\":0.25}", {0.25}, {}, 1},
        {"a long last line without a line feed", std::string(400, 'y'), {}, {}, 1},
        {"frames across many reads; a long blank line still counts",
         std::string(9000, ' ') + "\n" + "{\"progress\":0.1}\n{\"progress\":0.2}\n{\"error\":\"audio\"}\n", {0.1, 0.2}, {"audio"}, 1},
    };
    for (const auto & c : cases) {
        const Read r = read_stderr(c.input);
        EXPECT_EQ(r.progress, c.progress) << c.name;
        EXPECT_EQ(r.err.errors, c.errors) << c.name;
        EXPECT_EQ(r.err.others, c.others) << c.name;
    }
}

TEST(HelperStderrNote, JoinsCodesAndCountsOthers) {
    // The parentheses keep the commas inside the braces from being taken as separators of macro
    // arguments. The count is written even when it is 0.
    EXPECT_EQ((HelperStderr{{}, 0}).note(), "no error frame; 0 other lines of its stderr were not read");
    EXPECT_EQ((HelperStderr{{"model", "align"}, 3}).note(), "model, align; 3 other lines of its stderr were not read");
}

// Gives each test its own folder for worker scripts and its own registered job. The job matters
// because the running worker's process group is recorded under its id, which is how the tests see
// through group_of whether a group is on record.
class RunHelper : public ::testing::Test {
protected:
    rtest::TempDir dir;
    rtest::Job job = rtest::registered_job();

    // Runs a worker with the fixture's job. The cancel flag is shared, so a test thread that
    // stores true in job.cancel ends a run that is blocking here.
    HelperRun run(const fs::path & worker, std::vector<std::string> args = {},
                  std::optional<MonoClock::time_point> deadline = std::nullopt, ProgressHandler progress = {}) {
        return run_helper_until(worker, args, job.cancel, deadline, job.id, progress);
    }
};

// The exit status alone decides: the error frame on stderr does not turn an exit with 0 into a
// failure. The output comes back unchanged, with its final line feed.
TEST_F(RunHelper, AnExitWithZeroGivesTheOutputWhateverFramesCame) {
    auto w = rtest::script(dir / "w", R"(echo '{"error":"model"}' >&2; printf '%s' "$*"; echo ' done')");
    const auto r = run(w, {"--audio", "a b.wav", "--x"});
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "--audio a b.wav --x done\n");
    EXPECT_FALSE(refine::testing::group_of(job.id));
}

// The brackets show where each argument begins and ends. A literal $HOME proves that no shell
// expanded the arguments on the way, and the last pair shows that an empty argument is passed on
// and not dropped.
TEST_F(RunHelper, EachArgumentReachesTheWorkerWhole) {
    auto w = rtest::script(dir / "w", R"(for a in "$@"; do echo "[$a]"; done)");
    const auto r = run(w, {"a b", "$HOME", "'q'", ""});
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "[a b]\n[$HOME]\n['q']\n[]\n");
}

// Covers an exit code without frames, an exit code with two error frames and one line of noise,
// and a shell that kills itself so that a signal is reported in place of a code.
TEST_F(RunHelper, AFailedWorkerLogsItsStatusAndNote) {
    struct Case {
        const char * body;
        const char * line;
    } cases[] = {
        {"exit 1", "ended with exit code 1: no error frame; 0 other lines of its stderr were not read\n"},
        {R"(echo '{"error":"model"}' >&2; echo 'noise' >&2; echo '{"error":"align"}' >&2; exit 3)",
         "ended with exit code 3: model, align; 1 other lines of its stderr were not read\n"},
        {"kill -9 $$", "ended with signal 9"},
    };
    for (const auto & c : cases) {
        auto w = rtest::script(dir / "w", c.body);
        ::testing::internal::CaptureStderr();
        const auto r = run(w);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(std::holds_alternative<WorkerFailure>(r)) << c.body;
        EXPECT_EQ(std::get<WorkerFailure>(r), WorkerFailure::Failed);
        // A search, not an equality, because the signal case gives only the beginning of its
        // message.
        EXPECT_NE(log.find("[refine] " + w.string() + " " + c.line), std::string::npos) << log;
    }
}

TEST_F(RunHelper, AWorkerThatCannotStartFails) {
    rtest::write_file(dir / "plain", "#!/bin/sh\nexit 0\n");  // no execute bit
    // One file exists but may not be executed, the other does not exist; both must end as Failed
    // with a line in the log.
    for (const fs::path & w : {dir / "plain", dir / "missing"}) {
        ::testing::internal::CaptureStderr();
        const auto r = run(w);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(std::holds_alternative<WorkerFailure>(r));
        EXPECT_EQ(std::get<WorkerFailure>(r), WorkerFailure::Failed);
        // rfind with position 0 finds the text only at the very start, so nothing may be logged
        // before it. The error number is left open, since the two causes have different ones.
        EXPECT_EQ(log.rfind("[refine] could not start " + w.string() + ": ", 0), 0u) << log;
        EXPECT_NE(log.find("(os error "), std::string::npos) << log;
    }
}

TEST_F(RunHelper, NothingStartsAfterACancelOrAPassedDeadline) {
    // The script would leave a marker file. Its absence at the end shows that neither of the two
    // runs below got as far as starting it.
    auto w = rtest::script(dir / "w", "touch " + (dir / "started").string());
    ::testing::internal::CaptureStderr();
    // A deadline one second in the past must be noticed before the start, and it gives OutOfTime,
    // not Failed.
    const auto late = run(w, {}, MonoClock::now() - std::chrono::seconds(1));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::get<WorkerFailure>(late), WorkerFailure::OutOfTime);
    EXPECT_EQ(log, "[refine] " + w.string() + " was not started: its time was over\n");
    job.cancel->store(true);
    EXPECT_EQ(std::get<WorkerFailure>(run(w)), WorkerFailure::Cancelled);
    EXPECT_FALSE(fs::exists(dir / "started"));
}

TEST_F(RunHelper, ACancelKillsTheWholeGroupAndClearsIt) {
    // The worker starts a child of its own, records both ids and sleeps.
    auto w = rtest::script(dir / "w", "sleep 30 & echo $! > " + (dir / "child").string() + "\necho $$ > " +
                                          (dir / "self").string() + "\necho '{\"progress\":0.1}' >&2\nwait");
    std::optional<pid_t> seen_group;
    std::thread canceller([&] {
        // The shell creates the file before echo fills it, so existing is not enough: the id must
        // be there. The script writes its own id after that, and the short pause below leaves it
        // time to do so.
        while (!fs::exists(dir / "child") || rtest::read_file(dir / "child").empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Read before the cancel, because the run clears the record when it ends.
        seen_group = refine::testing::group_of(job.id);
        job.cancel->store(true);
    });
    const auto started = MonoClock::now();
    const auto r = run(w);
    const auto took = MonoClock::now() - started;
    canceller.join();
    EXPECT_EQ(std::get<WorkerFailure>(r), WorkerFailure::Cancelled);
    // The script's sleep lasts 30 seconds, so a run that waited for it would fail this limit
    // clearly.
    EXPECT_LT(took, std::chrono::seconds(5));
    const pid_t self = std::stoi(rtest::read_file(dir / "self"));
    const pid_t child = std::stoi(rtest::read_file(dir / "child"));
    ASSERT_TRUE(seen_group);
    EXPECT_EQ(*seen_group, self);  // the worker leads its own group
    EXPECT_FALSE(refine::testing::group_of(job.id));
    // The child can stay visible for a moment after the kill, so this polls for up to 100 × 10 ms,
    // one second.
    for (int i = 0; i < 100 && rtest::alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(rtest::alive(child));
    EXPECT_FALSE(rtest::alive(self));
}

TEST_F(RunHelper, ACancelThroughTheRegistryKillsTheRecordedGroup) {
    // exec replaces the shell, so the sleep is the worker process itself and there is no child.
    auto w = rtest::script(dir / "w", "echo $$ > " + (dir / "self").string() + "\nexec sleep 30");
    std::thread canceller([&] {
        while (!refine::testing::group_of(job.id)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Here the cancel goes through cancel_job, not straight to the flag. Waiting for the group
        // first makes sure that the worker is recorded when the cancel arrives.
        const auto s = cancel_job(job.id);
        ASSERT_TRUE(s.ok());
        EXPECT_TRUE(s->cancelRequested);
        // The cancel only marks the job; its state stays "running" in the answer.
        EXPECT_EQ(s->state, "running");
        EXPECT_FALSE(refine::testing::group_of(job.id));  // the cancel took it out
    });
    const auto r = run(w);
    canceller.join();
    EXPECT_EQ(std::get<WorkerFailure>(r), WorkerFailure::Cancelled);
}

TEST_F(RunHelper, ADeadlineWhileRunningKillsTheWorker) {
    auto w = rtest::script(dir / "w", "exec sleep 30");
    ::testing::internal::CaptureStderr();
    const auto started = MonoClock::now();
    const auto r = run(w, {}, MonoClock::now() + std::chrono::milliseconds(200));
    const auto took = MonoClock::now() - started;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::get<WorkerFailure>(r), WorkerFailure::OutOfTime);
    // The start time was taken before the deadline was computed, so a run ended at its deadline
    // cannot have taken less than 200 ms.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(log, "[refine] " + w.string() + " was ended at its time limit\n");
    EXPECT_FALSE(refine::testing::group_of(job.id));
}

TEST_F(RunHelper, ProgressReachesTheHandlerWhileTheGroupIsRecorded) {
    auto w = rtest::script(dir / "w", R"(echo '{"progress":0.25}' >&2; echo '{"progress":2.5}' >&2; echo ok)");
    std::vector<double> seen;
    std::vector<bool> recorded;
    // The handler looks up the group during each call, which shows that the record is kept until
    // the progress has been delivered. The value 2.5 arrives as written: this layer does not limit
    // progress to 1.
    const auto r = run(w, {}, std::nullopt, [&](double p) {
        seen.push_back(p);
        recorded.push_back(refine::testing::group_of(job.id).has_value());
    });
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(seen, (std::vector<double>{0.25, 2.5}));
    EXPECT_EQ(recorded, (std::vector<bool>{true, true}));
}

TEST_F(RunHelper, OutputThatIsNoUtf8BecomesEmpty) {
    // The octal escapes are the bytes FF and FE, which never occur in UTF-8. The run still counts
    // as a success, but the readable "{}" after them is not rescued.
    auto w = rtest::script(dir / "w", R"(printf '\377\376{}')");
    const auto r = run(w);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "");
}

TEST_F(RunHelper, ALeftoverChildHoldingThePipesDoesNotHoldTheRun) {
    // The background sleep inherits both pipes and would hold them open for 30 seconds. It is
    // still in the worker's group, so ending the group closes them and the output counts as whole.
    auto w = rtest::script(dir / "w", "sleep 30 &\necho $! > " + (dir / "child").string() + "\necho '{\"turns\":[]}'");
    const auto started = MonoClock::now();
    const auto r = run(w);
    EXPECT_LT(MonoClock::now() - started, std::chrono::seconds(5));
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r), "{\"turns\":[]}\n");
    const pid_t child = std::stoi(rtest::read_file(dir / "child"));
    for (int i = 0; i < 100 && rtest::alive(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(rtest::alive(child));
}

// A process that left the worker's group (a session of its own) outlives
// the group kill and keeps the pipes open: the run must not wait for it
// without end, and output that never closed is not taken as whole.
TEST_F(RunHelper, AProcessOutsideTheGroupHoldingThePipesDoesNotHoldTheRun) {
    // The script waits until the child's id is on file before it writes its output, so the child
    // has surely moved to its own session by the time the worker ends.
    auto w = rtest::script(dir / "w", "setsid sh -c 'echo $$ > " + (dir / "child").string() +
                                          "; exec sleep 30' &\nwhile [ ! -s " + (dir / "child").string() +
                                          " ]; do sleep 0.01; done\necho '{\"turns\":[]}'");
    ::testing::internal::CaptureStderr();
    const auto started = MonoClock::now();
    const auto r = run(w);
    const auto took = MonoClock::now() - started;
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The test ends this process itself, since the group kill cannot reach it, and does so before
    // the assertions so that an early stop does not leave it running.
    const pid_t child = std::stoi(rtest::read_file(dir / "child"));
    ::kill(child, SIGKILL);
    EXPECT_LT(took, std::chrono::seconds(10));
    ASSERT_TRUE(std::holds_alternative<WorkerFailure>(r));
    EXPECT_EQ(std::get<WorkerFailure>(r), WorkerFailure::Failed);
    EXPECT_NE(log.find("[refine] " + w.string() + " left a process that holds its output open"), std::string::npos) << log;
    EXPECT_FALSE(refine::testing::group_of(job.id));
}

// The readers' bound shortened, with a latch that opens when it first
// passes while a reader is unfinished.
struct ReadersBound {
    std::mutex lock;
    std::condition_variable changed;
    // Guarded by lock. It is never set back, so the latch stays open for the rest of the object's
    // life.
    bool passed = false;
    ReadersBound() {
        refine::testing::set_readers_wait(std::chrono::milliseconds(1), [this] {
            std::lock_guard<std::mutex> hold(lock);
            passed = true;
            changed.notify_all();
        });
    }
    // The callback holds a pointer to this object, so it must be taken out before the members go.
    ~ReadersBound() { refine::testing::set_readers_wait(std::nullopt); }
    void wait_passed() {
        std::unique_lock<std::mutex> hold(lock);
        // The condition is checked before sleeping, so a bound that passed earlier does not leave
        // the caller waiting.
        changed.wait(hold, [&] { return passed; });
    }
};

// On a busy machine a reader can run seconds behind the worker: a worker
// that succeeded is not failed because this side read its pipes late.
TEST_F(RunHelper, AReaderRunningBehindTheEndedWorkerStillGivesItsOutput) {
    ReadersBound bound;
    auto w = rtest::script(dir / "w", R"(echo '{"progress":0.5}' >&2; echo '{"turns":[]}')");
    ::testing::internal::CaptureStderr();
    // The handler blocks the reading of stderr until the 1 ms bound has passed, which makes the
    // slow reader certain instead of a matter of luck. The run must then go on waiting and return
    // the full output.
    const auto r = run(w, {}, std::nullopt, [&](double) { bound.wait_passed(); });
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << log;
    EXPECT_EQ(std::get<std::string>(r), "{\"turns\":[]}\n");
    EXPECT_EQ(log, "");
    EXPECT_FALSE(refine::testing::group_of(job.id));
}

// A process outside the group that keeps the pipes open still ends the wait
// at the bound, whatever the readers did before, and whether it writes
// nothing or writes without end.
TEST_F(RunHelper, AHolderOutsideTheGroupEndsTheWaitAtTheBound) {
    ReadersBound bound;
    // The first holder is silent; the second floods stderr, so steady new data must not be
    // mistaken for a reader that is about to finish.
    for (const char * holder : {"exec sleep 30", "exec yes >&2"}) {
        const fs::path pid_file = dir / "child";
        // Without this the second round would find the id of the first holder, and the script's
        // wait loop would end before the new one had left the group.
        fs::remove(pid_file);
        auto w = rtest::script(dir / "w", "setsid sh -c 'echo $$ > " + pid_file.string() + "; " + holder +
                                              "' &\nwhile [ ! -s " + pid_file.string() +
                                              " ]; do sleep 0.01; done\necho '{\"progress\":0.5}' >&2\necho '{\"turns\":[]}'");
        ::testing::internal::CaptureStderr();
        const auto r = run(w);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ::kill(std::stoi(rtest::read_file(pid_file)), SIGKILL);
        ASSERT_TRUE(std::holds_alternative<WorkerFailure>(r)) << holder;
        EXPECT_EQ(std::get<WorkerFailure>(r), WorkerFailure::Failed) << holder;
        EXPECT_NE(log.find("[refine] " + w.string() + " left a process that holds its output open"), std::string::npos)
            << holder << log;
        EXPECT_FALSE(refine::testing::group_of(job.id));
    }
}

}  // namespace
