// Real-time factor of the word-timing worker on a real-size synthetic model
// (24 encoder blocks of width 768, 4 decoder layers of width 1024, 16,384
// tokens, Q8_0 matrices; its decoder speaks a script of 96 words per chunk,
// so every chunk is decoded and aligned as a real one would be): a 10 minute
// recording transcribed with word times at each listed thread count, each
// in a child process of its own, then the lexstamp program itself once (at
// its own thread count) on the same file.
//
//   bench_lexstamp [--model PATH] [--threads 1,2,8] [--seconds 600] [--reps 1] [--no-cli] [--log]
//
// Every figure is printed with the load average before and after it and the
// process's CPU time, which tell a busy machine apart from a slow worker.
// Without --model the file is used from the cache folder
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/lexstamp-q8_0.gguf and written
// there first when it is missing.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "cohere_v2.h"
#include "modelwriter.h"
#include "wav.h"

namespace {

using bench::load_average;
using bench::seconds_since;

using Clock = std::chrono::steady_clock;

struct Options {
    std::string model;
    std::vector<int> threads = {1, 2, 8};
    double seconds = 600.0;
    int reps = 1;
    bool cli = true;
    bool log = false;
};

// Speech-like audio: voiced stretches with a moving pitch and short pauses.
std::vector<float> audio(double seconds) {
    std::vector<float> x(static_cast<size_t>(seconds * 16000));
    uint32_t s = 12345;
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        const double gate = std::fmod(t, 2.3) < 1.8 ? 1.0 : 0.02;
        s = s * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(s >> 8) / (1 << 24) - 0.5) * 0.02;
        x[i] = static_cast<float>(gate * 0.25 * std::sin(2 * M_PI * (140 + 30 * std::sin(0.7 * t)) * t) + noise);
    }
    return x;
}

// The bench's audio as a WAV in the cache's bench folder; empty, after a line
// that says so, when it cannot be written (a model given with --model leaves
// the folder unmade).
std::string write_wav(const std::vector<float> & x) {
    const std::string dir = bench::cache_dir() + "/bench";
    const std::string path = dir + "/lexstamp-bench.wav";
    const std::string w = bench::wav_of(
        x, [](float v) { return static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(0.99997, v)) * 32767)); });
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::ofstream out(path, std::ios::binary);
    out.write(w.data(), static_cast<std::streamsize>(w.size()));
    out.close();
    if (ec || !out) {
        std::fprintf(stderr, "bench_lexstamp: cannot write %s\n", path.c_str());
        std::remove(path.c_str());
        return {};
    }
    return path;
}

std::string model_path() { return bench::real_size_q8_0("lexstamp_q8_0", "lexstamp-q8_0.gguf"); }

struct Figures {
    double load_s = 0, run_s = 0, cpu_s = 0;
    int words = 0, tokens = 0;
    bool ok = false;
};

// One run in this process: load, transcribe with word times, free.
Figures run_once(const Options & o, int threads, const std::vector<float> & x) {
    Figures f;
    cohere_v2_context_params p = cohere_v2_context_default_params();
    p.n_threads = threads;
    p.verbosity = o.log ? 2 : 0;
    p.timestamps = true;
    auto t0 = Clock::now();
    cohere_v2_context * ctx = cohere_v2_init_from_file(o.model.c_str(), &p);
    f.load_s = seconds_since(t0);
    if (!ctx) return f;
    t0 = Clock::now();
    cohere_v2_result * r = cohere_v2_transcribe_ex(ctx, x.data(), static_cast<int32_t>(x.size()), "en", "clean");
    f.run_s = seconds_since(t0);
    if (r) {
        f.ok = !r->error;
        f.words = r->n_words;
        f.tokens = r->n_tokens;
        if (r->error) std::fprintf(stderr, "word timing: %s\n", r->error);
    }
    cohere_v2_result_free(r);
    cohere_v2_free(ctx);
    return f;
}

// Runs `child` in a forked process; returns its figures, peak memory (MiB) and CPU seconds.
template <class F>
bool in_child(F child, Figures & f, double & peak_mib) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        Figures r = child();
        if (::write(pipefd[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(2);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    const bool got = ::read(pipefd[0], &f, sizeof f) == static_cast<ssize_t>(sizeof f);
    ::close(pipefd[0]);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
    f.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    bool no_cli = false;
    const bool ok = bench::parse_cli(
        argc, argv,
        {{"--model", [&](const char * v) { o.model = v; }},
         {"--threads", [&](const char * v) { o.threads = bench::parse_list<int>(v); }},
         {"--seconds", [&](const char * v) { o.seconds = std::atof(v); }},
         {"--reps", [&](const char * v) { o.reps = std::atoi(v); }},
         {"--no-cli", nullptr, &no_cli},
         {"--log", nullptr, &o.log}},
        "bench_lexstamp [--model PATH] [--threads 1,2,8] [--seconds 600] [--reps 1] [--no-cli] [--log]");
    if (!ok) return 2;
    if (no_cli) o.cli = false;
    if (o.model.empty()) o.model = model_path();
    if (o.model.empty()) return 1;
    struct stat st {};
    ::stat(o.model.c_str(), &st);
    const auto x = audio(o.seconds);
    std::printf("lexstamp: %s (%.0f MiB), %.0f s of audio, word times on\n", o.model.c_str(), st.st_size / 1048576.0, o.seconds);
    std::printf("%-10s %8s %9s %10s %8s %9s %8s %7s %11s\n", "threads", "load s", "run s", "real-time", "cpu s", "peak MiB",
                "tokens", "words", "load avg");
    for (int threads : o.threads) {
        for (int rep = 0; rep < o.reps; ++rep) {
            const double before = load_average();
            Figures f;
            double peak = 0;
            const bool ok = in_child([&] { return run_once(o, threads, x); }, f, peak);
            const double after = load_average();
            if (!ok || !f.ok) {
                std::printf("%-10d failed\n", threads);
                continue;
            }
            std::printf("%-10d %8.2f %9.2f %10.4f %8.1f %9.0f %8d %7d %5.1f→%.1f\n", threads, f.load_s, f.run_s, f.run_s / o.seconds,
                        f.cpu_s, peak, f.tokens, f.words, before, after);
            std::fflush(stdout);
        }
    }
    if (o.cli) {
        // The program itself, as the desktop runs it (its own thread count).
        const std::string wav = write_wav(x);
        if (wav.empty()) return 1;
        const std::string cmd = std::string("\"") + OSSLER_BIN_DIR + "/lexstamp\" --model \"" + o.model + "\" --audio \"" + wav +
                                "\" --lang en --mode clean > /dev/null 2>&1";
        const double before = load_average();
        const auto t0 = Clock::now();
        const int rc = std::system(cmd.c_str());
        const double wall = seconds_since(t0);
        std::printf("lexstamp program: exit %d, %.2f s wall for %.0f s (real-time factor %.4f, load and all), load avg %.1f→%.1f\n",
                    WEXITSTATUS(rc), wall, o.seconds, wall / o.seconds, before, load_average());
        std::remove(wav.c_str());
    }
    return 0;
}
