// A quit while jobs run: whatever a job started ends with the program, and
// the job's temporary folders, which hold copies of the meeting's audio, go
// with it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "i18n/i18n.h"
#include "refine/jobs.h"
#include "refine/recording.h"
#include "refine/speakers.h"
#include "step_env.h"

namespace {

using namespace refine;
using rtest::levels;
namespace fs = std::filesystem;

// The system's temporary folder points into the test's own folder while
// alive, so that what jobs leave there can be seen.
struct OwnTemp {
    fs::path dir;
    std::optional<std::string> old;
    explicit OwnTemp(fs::path d) : dir(std::move(d)) {
        fs::create_directories(dir);
        if (const char * t = std::getenv("TMPDIR")) old = t;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~OwnTemp() {
        if (old) {
            ::setenv("TMPDIR", old->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }
    std::vector<std::string> left() const {
        std::vector<std::string> names;
        for (const auto & e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        return names;
    }
};

// Waits (at most a generous bound that only ends a hang) until `ready`.
template <typename F> bool wait_for(F ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Lets jobs start again when a case ends, however it ends.
struct Reopen {
    ~Reopen() {
        refine::testing::set_quit_wait(std::nullopt);
        refine::testing::set_driver(std::nullopt);
        refine::testing::reopen();
    }
};

pid_t read_pid(const fs::path & file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return 0;
    const std::string text = rtest::read_file(file);
    return text.empty() || text.back() != '\n' ? 0 : static_cast<pid_t>(std::stol(text));
}

TEST(Quit, EndsTheJobsProcessesAndRemovesItsTemporaryFolders) {
    struct Case {
        const char * name;
        const char * ext;     // of the section's recording: "wav" is read directly, "m4a" converted
        const char * worker;  // FAKE_PARLSIFT
    } cases[] = {
        {"inside its worker", "wav", "sleep"},
        {"inside its conversion", "m4a", "ok"},
    };
    for (const auto & c : cases) {
        Reopen reopen;
        rtest::StepEnv env;
        env.install(kSeparatorId);
        OwnTemp temp(env.root / "tmp");
        // A converter that records its id and then hangs, as one stuck on a
        // damaged file would.
        const fs::path bin = env.root / "bin";
        const fs::path converter_pid = env.root / "converter.pid";
        rtest::script(bin / "ffmpeg", "echo $$ > " + converter_pid.string() + ".new\nmv " + converter_pid.string() +
                                          ".new " + converter_pid.string() + "\nexec sleep 600");
        rtest::PathFront front(bin);
        ::setenv("FAKE_PARLSIFT", c.worker, 1);
        rtest::put_recording(env.vault, "s1", "a", c.ext, rtest::wav_bytes(16000, 1, levels({{0.5, 1}, {0.5, 2}})));
        RefineStartRequest req = rtest::StepEnv::request({"diarize"});
        req.sections = {{"a", {}}};
        const auto started = start_job(env.folders, req);
        ASSERT_TRUE(started.ok()) << started.error();
        const std::string id = *started;

        // The job is inside its worker or its conversion, with its copy of
        // the audio in a temporary folder.
        pid_t busy = 0;
        ASSERT_TRUE(wait_for([&] {
            busy = std::string(c.ext) == "wav" ? refine::testing::group_of(id).value_or(0) : read_pid(converter_pid);
            return busy > 0;
        })) << c.name;
        EXPECT_FALSE(temp.left().empty()) << c.name;

        ::testing::internal::CaptureStderr();
        shutdown();
        const bool busy_after = rtest::alive(busy);
        const auto left_after = temp.left();
        const auto state_after = env.status(id).state;
        // The old way left them running: end them here so that nothing of
        // this case outlives it.
        if (busy_after) ::kill(busy, SIGKILL);
        wait_for([&] { return env.status(id).state != "running"; });
        ::testing::internal::GetCapturedStderr();

        EXPECT_FALSE(busy_after) << c.name << ": the job's process outlived the quit";
        EXPECT_EQ(left_after, std::vector<std::string>{}) << c.name << ": the job's temporary folders stayed";
        EXPECT_EQ(state_after, "cancelled") << c.name;
        ::unsetenv("FAKE_PARLSIFT");
    }
}

TEST(Quit, AConversionThatBeginsAfterTheQuitEndsAtOnce) {
    Reopen reopen;
    rtest::StepEnv env;
    OwnTemp temp(env.root / "tmp");
    const fs::path bin = env.root / "bin";
    rtest::script(bin / "ffmpeg", "exec sleep 60");
    rtest::PathFront front(bin);
    rtest::put_recording(env.vault, "s1", "a", "m4a", "audio");
    shutdown();
    ::testing::internal::CaptureStderr();
    const auto read = read_recording(env.folders, "s1", "a", {});
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), i18n::text("native.refine.recordingUnreadable"));
    EXPECT_NE(log.find("ffmpeg ended with a signal"), std::string::npos) << log;
    EXPECT_EQ(temp.left(), std::vector<std::string>{});
}

TEST(Quit, AJobThatDoesNotEndHoldsTheQuitOnlyForABoundedTime) {
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    Reopen reopen;
    // A driver that does not look at its cancel flag.
    refine::testing::set_driver([gate](const std::string &, const auto &, const RefineStartRequest &, const CancelFlag &) {
        std::unique_lock<std::mutex> hold(gate->lock);
        gate->changed.wait(hold, [&] { return gate->open; });
        return JobOutcome{};
    });
    refine::testing::set_quit_wait(std::chrono::milliseconds(100));
    RefineStartRequest req = rtest::StepEnv::request({"diarize"});
    const auto id = start_job({}, req);
    ASSERT_TRUE(id.ok()) << id.error();
    ::testing::internal::CaptureStderr();
    shutdown();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[refine] 1 jobs did not end in time; their temporary folders may stay behind\n");
    {
        std::lock_guard<std::mutex> hold(gate->lock);
        gate->open = true;
    }
    gate->changed.notify_all();
    // Once that job has ended, a quit waits for nothing.
    wait_for([&] { return get_status(*id)->state != "running"; });
    ::testing::internal::CaptureStderr();
    shutdown();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
