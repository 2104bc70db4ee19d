// The gigaam front end: its FFT against a direct DFT in double precision,
// frame counting, the log-mel values against a scalar reference, silence and
// thread independence.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "arch/gigaam/gigaam.h"
#include "engine_test_support.h"

namespace {

namespace gg = transcribe::gigaam;

std::vector<double> reference_dft(const std::vector<float> & x) {
    const size_t n = x.size();
    std::vector<double> out(2 * n);
    for (size_t k = 0; k < n; ++k) {
        double re = 0, im = 0;
        for (size_t j = 0; j < n; ++j) {
            const double a = -2.0 * M_PI * double((j * k) % n) / double(n);
            re += x[j] * std::cos(a);
            im += x[j] * std::sin(a);
        }
        out[2 * k] = re;
        out[2 * k + 1] = im;
    }
    return out;
}

// Lengths with every path: a single value, pure radix-2, radix-2 levels
// ending in odd direct DFTs, and one direct DFT.
TEST(GigaamFft, MatchesDirectDftForAnyLength) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int32_t n : {1, 2, 320, 512, 400, 45, 7}) {
        std::vector<float> x(static_cast<size_t>(n));
        for (float & v : x) v = u(rng);
        std::vector<float> in(2 * x.size(), 99.0f), out(8 * x.size(), 99.0f);
        std::copy(x.begin(), x.end(), in.begin());
        gg::mixed_radix_fft(in.data(), n, out.data());
        const std::vector<double> want = reference_dft(x);
        // Single-precision rounding grows with the sum of |x| (at most n) and
        // the number of radix-2 levels; 1e-5 of n covers both with margin.
        const double tol = 1e-5 * n;
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(out[i], want[i], tol) << "n=" << n << " entry " << i;
    }
}

gg::GigaamMelFrontend small_frontend(int32_t n_fft, int32_t win, int32_t hop, int32_t mels) {
    gg::GigaamMelFrontend fe;
    fe.n_fft = n_fft;
    fe.win_length = win;
    fe.hop_length = hop;
    fe.num_mels = mels;
    fe.bins = n_fft / 2 + 1;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int32_t i = 0; i < win; ++i) fe.window.push_back(0.5f - 0.5f * std::cos(2.0f * float(M_PI) * i / win));
    fe.filters.resize(static_cast<size_t>(mels) * static_cast<size_t>(fe.bins));
    for (float & v : fe.filters) v = u(rng);
    return fe;
}

TEST(GigaamFrontend, FrameCounts) {
    struct Case {
        int32_t win, hop, samples;
        transcribe_status status;
        int32_t frames;
    };
    const Case cases[] = {
        {400, 160, 400, TRANSCRIBE_STATUS_OK, 1},                 // exactly one window
        {400, 160, 399, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},   // one sample short
        {400, 160, 16000, TRANSCRIBE_STATUS_OK, 98},              // the last 80 samples unused
        {320, 160, 16000, TRANSCRIBE_STATUS_OK, 99},
        {400, 0, 16000, TRANSCRIBE_STATUS_OK, 1},                 // no hop: one frame
    };
    for (const Case & c : cases) {
        const gg::GigaamMelFrontend fe = small_frontend(512, c.win, c.hop, 4);
        const std::vector<float> x(static_cast<size_t>(c.samples), 0.1f);
        std::vector<float> out;
        int32_t frames = 0;
        EXPECT_EQ(fe.compute(x.data(), c.samples, out, frames, 2), c.status) << c.win << "/" << c.samples;
        if (c.status != TRANSCRIBE_STATUS_OK) continue;
        EXPECT_EQ(frames, c.frames) << c.win << "/" << c.samples;
        EXPECT_EQ(out.size(), size_t(4) * size_t(c.frames));
    }
    const gg::GigaamMelFrontend fe = small_frontend(512, 400, 160, 4);
    std::vector<float> out;
    int32_t frames = 0;
    EXPECT_EQ(fe.compute(nullptr, 1000, out, frames, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// A window shorter than the FFT is placed at the start of the frame and the
// rest is zero; the filter bank is one product over all frames (checked on a
// small odd shape and on the real one: 64 bands over 161 bins, 99 frames);
// the log is clamped.
TEST(GigaamFrontend, MatchesScalarReference) {
    struct Shape {
        int32_t n_fft, win, hop, mels, samples, threads;
    } shapes[] = {{48, 30, 13, 3, 200, 3}, {320, 320, 160, 64, 16000, 2}};
    for (const Shape & sh : shapes) {
        const gg::GigaamMelFrontend fe = small_frontend(sh.n_fft, sh.win, sh.hop, sh.mels);
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> x(static_cast<size_t>(sh.samples));
        for (float & v : x) v = u(rng);
        std::vector<float> out;
        int32_t frames = 0;
        ASSERT_EQ(fe.compute(x.data(), int32_t(x.size()), out, frames, sh.threads), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(frames, (sh.samples - sh.win) / sh.hop + 1);
        for (int32_t f = 0; f < frames; ++f) {
            std::vector<float> frame(static_cast<size_t>(sh.n_fft), 0.0f);
            for (int32_t i = 0; i < sh.win; ++i) frame[size_t(i)] = x[size_t(f * sh.hop + i)] * fe.window[size_t(i)];
            const std::vector<double> X = reference_dft(frame);
            for (int32_t m = 0; m < sh.mels; ++m) {
                double e = 0;
                for (int32_t k = 0; k < fe.bins; ++k) {
                    e += fe.filters[size_t(m * fe.bins + k)] *
                         (X[size_t(2 * k)] * X[size_t(2 * k)] + X[size_t(2 * k + 1)] * X[size_t(2 * k + 1)]);
                }
                const double want = std::log(std::min(std::max(e, 1e-9), 1e9));
                // Band energies summed in single precision: 1e-4 in the log.
                ASSERT_NEAR(out[size_t(m * frames + f)], want, 1e-4)
                    << "n_fft " << sh.n_fft << " band " << m << " frame " << f;
            }
        }
    }
}

TEST(GigaamFrontend, SilenceAndThreadCountsGiveFixedResults) {
    const gg::GigaamMelFrontend fe = small_frontend(320, 320, 160, 8);
    const std::vector<float> silence(4000, 0.0f);
    std::vector<float> out;
    int32_t frames = 0;
    ASSERT_EQ(fe.compute(silence.data(), 4000, out, frames, 2), TRANSCRIBE_STATUS_OK);
    for (float v : out) ASSERT_FLOAT_EQ(v, std::log(1e-9f));

    // Loud input reaches the upper clamp.
    const std::vector<float> loud(4000, 1e6f);
    ASSERT_EQ(fe.compute(loud.data(), 4000, out, frames, 2), TRANSCRIBE_STATUS_OK);
    EXPECT_FLOAT_EQ(*std::max_element(out.begin(), out.end()), std::log(1e9f));

    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> x(8000);
    for (float & v : x) v = u(rng);
    std::vector<float> one, many;
    ASSERT_EQ(fe.compute(x.data(), 8000, one, frames, 1), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(fe.compute(x.data(), 8000, many, frames, 5), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(one, many);
}

// Half a second of noise from `seed`.
std::vector<float> noise(uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> x(8000);
    for (float & v : x) v = u(rng);
    return x;
}

// Reaps the child `pid` of a test that forks and checks how it exited: 0
// passes, 4 skips (this system grants a stack of any size), 5 says that the
// thread failure left the call.
void expect_child_passed(pid_t pid) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "this system grants a stack of any size";
    EXPECT_EQ(WEXITSTATUS(status), 0) << (WEXITSTATUS(status) == 5 ? "the thread failure left the call" : "");
}

// In a child of fork(): computes the `n_samples` of `input` on four threads
// and exits 0 when that gives the `frames` frames `alone` the caller
// computed by itself (1 when not), 6 when the compute fails and 5 when the
// thread failure left the call.
[[noreturn]] void compute_on_four_threads_and_exit(const gg::GigaamMelFrontend & fe, const float * input,
                                                   int32_t n_samples, const std::vector<float> & alone,
                                                   int32_t frames) {
    std::vector<float> out;
    int32_t n = 0;
    try {
        if (fe.compute(input, n_samples, out, n, 4) != TRANSCRIBE_STATUS_OK) ::_exit(6);
    } catch (...) {
        ::_exit(5);
    }
    ::_exit(n == frames && out == alone ? 0 : 1);
}

// Computes half a second of noise from `seed` on the caller's thread alone,
// then again on four threads in a child of fork() in which no thread can
// start; `input(noise)` gives the child's input (and may let threads start
// until it is read). The child must give the same frames.
void expect_a_child_without_threads_computes_as_alone(
    uint32_t seed, const std::function<const float *(const std::vector<float> &)> & input) {
    const gg::GigaamMelFrontend fe = small_frontend(320, 320, 160, 8);
    const std::vector<float> x = noise(seed);
    std::vector<float> alone;
    int32_t frames = 0;
    ASSERT_EQ(fe.compute(x.data(), int32_t(x.size()), alone, frames, 1), TRANSCRIBE_STATUS_OK);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (const int e = engine_test::make_every_thread_start_fail()) ::_exit(e);
        compute_on_four_threads_and_exit(fe, input(x), int32_t(x.size()), alone, frames);
    }
    expect_child_passed(pid);
}

// Where no thread can be started (a limit on the tasks of a user or a
// container), the caller computes every frame alone and gets the same
// features. In a child of fork(), whose every new thread asks for a stack
// larger than the address space.
TEST(GigaamFrontend, NoThreadCanStartTheCallerComputesAlone) {
    expect_a_child_without_threads_computes_as_alone(3, [](const std::vector<float> & x) { return x.data(); });
}

// Makes every later thread start fail at the first read of a protected
// input, that is while the front end's frame workers are already running.
char * g_guarded = nullptr;
size_t g_guarded_bytes = 0;

void stop_threads_at_first_read(int, siginfo_t * info, void *) {
    char * at = static_cast<char *>(info->si_addr);
    if (at < g_guarded || at >= g_guarded + g_guarded_bytes) ::_exit(7);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, size_t{1} << 47) != 0 ||
        pthread_setattr_default_np(&attr) != 0) {
        ::_exit(3);
    }
    ::mprotect(g_guarded, g_guarded_bytes, PROT_READ | PROT_WRITE);
}

// Threads that stop starting once the frame workers run (other programs
// take the tasks meanwhile) leave the features as the caller alone computes
// them, instead of ending the program when the filter bank asks for them
// again.
TEST(GigaamFrontend, ThreadsThatStopStartingDuringTheFramesChangeNothing) {
    expect_a_child_without_threads_computes_as_alone(4, [](const std::vector<float> & x) {
        // This system can refuse a thread: threads start again until the
        // input is first read.
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, size_t{8} << 20) != 0 ||
            pthread_setattr_default_np(&attr) != 0) {
            ::_exit(3);
        }
        g_guarded_bytes = (x.size() * sizeof(float) + 4095) / 4096 * 4096;
        void * mem = ::mmap(nullptr, g_guarded_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) ::_exit(8);
        g_guarded = static_cast<char *>(mem);
        std::copy(x.begin(), x.end(), reinterpret_cast<float *>(g_guarded));
        struct sigaction sa = {};
        sa.sa_sigaction = stop_threads_at_first_read;
        sa.sa_flags = SA_SIGINFO;
        if (::sigaction(SIGSEGV, &sa, nullptr) != 0 || ::mprotect(g_guarded, g_guarded_bytes, PROT_NONE) != 0) {
            ::_exit(8);
        }
        return reinterpret_cast<const float *>(g_guarded);
    });
}

}  // namespace
