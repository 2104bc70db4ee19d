// A run of the engine at its default thread count in a process pinned to two
// processors keeps no more threads at work than those two: a thread of the
// process is at work while it runs or waits for a processor (state R in
// /proc/self/task/<tid>/stat) and gets processor time, counted all through
// the runs. A thread of the session's pool that sleeps between graphs while
// the front end runs is not at work; one that spins, or one thread too many,
// is.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cpus.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "transcribe.h"

namespace {

// The threads of this process that run or wait for a processor now (state R
// in their stat file), not counting `self` or the engine's sampler of the
// processors' idle time, each with the processor time it
// has had so far (the first field of its schedstat file, in nanoseconds).
std::map<std::string, uint64_t> runnable(pid_t self) {
    std::map<std::string, uint64_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string tid = it->path().filename().string();
        if (tid == std::to_string(self)) continue;
        std::ifstream in(it->path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // "tid (name) S ...": the state follows the last ')'.
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'R') continue;
        // The thread that reads the processors' idle time computes nothing.
        const size_t open = line.find('(');
        if (open != std::string::npos && line.compare(open + 1, close - open - 1, cpus::kSamplerThreadName) == 0)
            continue;
        std::ifstream sched(it->path() / "schedstat");
        uint64_t ran = 0;
        sched >> ran;
        out[tid] = ran;
    }
    return out;
}

// Of samples taken one after another, the threads at work all through them:
// runnable in every sample and given processor time between the first and
// the last. A worker that finished its part and, on a busy machine, waits for
// a processor only to go to sleep stays runnable without running: it is not
// at work.
int at_work_through(const std::deque<std::map<std::string, uint64_t>> & samples) {
    int n = 0;
    for (const auto & [tid, first] : samples.front()) {
        bool held = true;
        for (const auto & s : samples) held = held && s.count(tid) != 0;
        if (held && samples.back().at(tid) > first) ++n;
    }
    return n;
}

std::vector<float> tones(int64_t n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        v[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 1250 * t));
    }
    return v;
}

struct Count {
    int compute_threads = 0;  // the caller and every thread the engine started
    int status = -1;          // of the last run
};

// In this (child) process: pins itself to `cpus`, runs the model three times
// at the default thread count and counts the threads.
Count pinned_runs(const std::string & model_path, const cpu_set_t & cpus) {
    Count c;
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) return c;
    transcribe_log_set(transcribe_log_disabled, nullptr);
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(model_path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) return c;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 0;  // the engine's default
    transcribe_session * s = nullptr;
    if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_STATUS_OK) return c;

    std::atomic<bool> stop{false};
    std::atomic<int> most{0};
    std::thread sampler([&] {
        // A thread that is being started or is going to sleep shows as at
        // work for a moment: only a thread at work over six samples in a row
        // (at least 5 ms) counts.
        constexpr size_t kHeld = 6;
        std::deque<std::map<std::string, uint64_t>> samples;
        const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
        while (!stop.load()) {
            samples.push_back(runnable(self));
            if (samples.size() > kHeld) samples.pop_front();
            if (samples.size() == kHeld) most.store(std::max(most.load(), at_work_through(samples)));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::vector<float> pcm = tones(16000 * 4);
    for (int i = 0; i < 3; ++i) c.status = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    stop.store(true);
    sampler.join();
    c.compute_threads = most.load();
    transcribe_session_free(s);
    transcribe_model_free(model);
    return c;
}

// Runs pinned_runs in a child process and reads its count back.
Count in_child(const std::string & model_path, const cpu_set_t & cpus) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const Count c = pinned_runs(model_path, cpus);
        const ssize_t w = write(fds[1], &c, sizeof c);
        _exit(w == static_cast<ssize_t>(sizeof c) ? 0 : 1);
    }
    close(fds[1]);
    Count c;
    const ssize_t got = read(fds[0], &c, sizeof c);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != static_cast<ssize_t>(sizeof c) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return c;
}

TEST(PinnedThreads, ADefaultRunUsesNoMoreThreadsThanTheProcessorsItMayUse) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    int picked = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu) {
        if (CPU_ISSET(cpu, &mine)) {
            CPU_SET(cpu, &two);
            ++picked;
        }
    }
    engine_test::TempDir dir;
    for (const char * profile : {"parakeet", "moonshine"}) {
        const std::string path = dir.file(std::string(profile) + ".gguf");
        ASSERT_TRUE(modelwriter::write_profile(profile, path)) << profile;
        const Count c = in_child(path, two);
        // Random weights may talk on until the token budget: that run counts.
        EXPECT_TRUE(c.status == TRANSCRIBE_STATUS_OK || c.status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                    c.status == TRANSCRIBE_STATUS_OUTPUT_REPETITION)
            << profile << ": status " << c.status;
        EXPECT_GE(c.compute_threads, 1) << profile;
        EXPECT_LE(c.compute_threads, picked) << profile << " pinned to " << picked << " processors";
    }
}

}  // namespace
