// Small helpers the benchmark programs share: the cache folder, comma lists
// on the command line, the real-size model files they run on, the machine's
// load and speech-like test audio.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "modelwriter.h"

namespace bench {

// The setup cache (OSSLER_CACHE, else ~/.cache/ossler).
inline std::string cache_dir() {
    if (const char * c = std::getenv("OSSLER_CACHE"); c && *c) return c;
    const char * home = std::getenv("HOME");
    return std::string(home ? home : "/tmp") + "/.cache/ossler";
}

// "8,2" → {8, 2}.
template <class T>
std::vector<T> parse_list(const char * s) {
    std::vector<T> out;
    for (const char * p = s; *p;) {
        out.push_back(static_cast<T>(std::atof(p)));
        const char * c = std::strchr(p, ',');
        if (!c) break;
        p = c + 1;
    }
    return out;
}

// One command-line option: "--name VALUE" hands VALUE to `take`; an option
// without `take` is a flag that sets `*flag`.
struct CliOption {
    std::string name;
    std::function<void(const char *)> take;
    bool * flag = nullptr;
};

// Reads argv by `options`; false after printing "usage: <usage>" for
// anything else (or an option's missing value).
inline bool parse_cli(int argc, char ** argv, const std::vector<CliOption> & options, const std::string & usage) {
    for (int i = 1; i < argc; ++i) {
        const CliOption * hit = nullptr;
        for (const CliOption & o : options) {
            if (o.name == argv[i] && (!o.take || i + 1 < argc)) hit = &o;
        }
        if (!hit) {
            std::fprintf(stderr, "usage: %s\n", usage.c_str());
            return false;
        }
        if (hit->take) {
            hit->take(argv[++i]);
        } else {
            *hit->flag = true;
        }
    }
    return true;
}

// Whole numbers of at least 1 and seconds of at least 1 from the command line.
inline int at_least_one(const char * v) { return std::max(1, std::atoi(v)); }
inline double seconds_at_least_one(const char * v) { return std::max(1.0, std::atof(v)); }

// Runs `child` in a process of its own and tells whether it exited with 0: a
// measurement's peak memory is then its own, and a writer's pages are not
// inherited by what runs after it. Output buffered on either side is flushed
// first, so that nothing is printed twice or lost at the child's _exit; a
// fork that fails counts as a failed run.
template <class F>
bool ran_in_child(F && child) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int rc = child();
        std::fflush(stdout);
        _exit(rc);
    }
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `run(threads)` in a child process (see ran_in_child) for each of the
// thread counts, one after the other; how many of them failed.
template <class F>
int failed_in_children(const std::vector<int> & thread_counts, F && run) {
    int failures = 0;
    for (int t : thread_counts) {
        if (!ran_in_child([&] { return run(t); })) ++failures;
    }
    return failures;
}

// The file `name` in `dir` when it is there; otherwise it is written once by
// `write(path)` after a line that says so (`what` in brackets). Empty, after
// "<who>cannot write <path>", when that fails.
template <class W>
std::string written_once(const std::string & dir, const std::string & name, const std::string & what, W && write,
                         const char * who = "") {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return path;
    std::printf("writing %s (%s) ...\n", path.c_str(), what.c_str());
    std::fflush(stdout);
    ::mkdir(cache_dir().c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    if (!write(path)) {
        std::fprintf(stderr, "%scannot write %s\n", who, path.c_str());
        return {};
    }
    return path;
}

// Writes `path` through `write(part)` in a child process, so that the
// writer's memory never shows in the caller's peak, and renames the part into
// place; the part is removed when either fails.
template <class W>
bool written_by_child(const std::string & path, W && write) {
    const std::string part = path + ".part";
    const bool written = ran_in_child([&] { return write(part) ? 0 : 1; });
    if (written && std::rename(part.c_str(), path.c_str()) == 0) return true;
    std::remove(part.c_str());
    return false;
}

// A real-size model of a model-writer profile, written by this process.
inline bool real_size_profile(const std::string & profile, const std::string & path) {
    modelwriter::ProfileOptions po;
    po.real_size = true;
    return modelwriter::write_profile(profile, path, po);
}

// A real-size model of a model-writer profile in the cache's bench folder,
// written once under `file` by this process; empty when it cannot be
// written.
inline std::string real_size_q8_0(const std::string & profile, const std::string & file) {
    return written_once(cache_dir() + "/bench", file, "real-size Q8_0, a few minutes",
                        [&](const std::string & path) { return real_size_profile(profile, path); });
}

// A real-size model of a model-writer profile, written once under `file` in
// `dir` (empty: the cache's bench folder) by a child process, so that the
// writer's memory never shows in the caller's peak; empty when it cannot be
// written.
inline std::string real_size_model(const std::string & profile, const std::string & file,
                                   const std::string & in_dir = {}) {
    return written_once(in_dir.empty() ? cache_dir() + "/bench" : in_dir, file,
                        "real-size " + profile + ", a few minutes", [&](const std::string & path) {
                            return written_by_child(path, [&](const std::string & part) {
                                return real_size_profile(profile, part);
                            });
                        });
}

// The real-size Q8_0 parakeet model in the cache, written once by the
// model writer; empty when it cannot be written.
inline std::string real_size_parakeet_q8_0() { return real_size_q8_0("parakeet_q8_0", "parakeet-q8_0.gguf"); }

// `model` as the command line gave it, or else the real-size Q8_0 parakeet
// model of the cache (written once); false when that cannot be written.
inline bool model_or_real_size_parakeet_q8_0(std::string & model) {
    if (model.empty()) model = real_size_parakeet_q8_0();
    return !model.empty();
}

// Milliseconds since `t0`.
inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds since `t0`.
inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Size of a file in bytes, 0 when it cannot be read.
inline long long file_size(const std::string & p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// User and system CPU time of this process so far.
inline double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The median of `v` (the upper one of an even count); 0 when empty.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Peak resident set of this process in bytes (VmHWM).
inline long long peak_rss() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    }
    return 0;
}

// The 1-minute load average.
inline double load_average() {
    std::ifstream f("/proc/loadavg");
    double l = 0;
    f >> l;
    return l;
}

// A configuration's peak memory `rss` (bytes) against its model file, with
// the model's load time and the load average before the configuration and
// now, on one line after `indent`.
inline void print_memory_line(const char * indent, long long rss, const std::string & model, double load_s,
                              double load_before) {
    const long long fsz = file_size(model);
    std::printf("%speak RSS %.0f MiB  model file %.0f MiB  ratio %.2f  (load %.1f s)  load average %.1f before, %.1f "
                "after\n",
                indent, rss / 1048576.0, fsz / 1048576.0, static_cast<double>(rss) / static_cast<double>(fsz), load_s,
                load_before, load_average());
}

// Speech-like test audio at 16 kHz: voiced bursts of a few harmonics with
// noise.
inline std::vector<float> speech_like_audio(double seconds) {
    const int64_t n = static_cast<int64_t>(seconds * 16000);
    std::vector<float> v(static_cast<size_t>(n));
    uint32_t x = 12345;
    for (int64_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        x = x * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(x >> 8) / (1 << 24) - 0.5) * 0.02;
        const double f0 = 120 + 30 * std::sin(2 * M_PI * 0.7 * t);
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t);
        double s = 0;
        for (int h = 1; h <= 6; ++h) s += std::sin(2 * M_PI * f0 * h * t) / h;
        v[static_cast<size_t>(i)] = static_cast<float>(0.2 * env * s + noise);
    }
    return v;
}

// Runs a program (found on PATH) with its arguments and waits for it; true
// when it exits with 0.
inline bool run_program(const std::vector<std::string> & argv) {
    std::vector<char *> args;
    for (const auto & a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The samples of a 16-bit PCM WAV file, scaled to [-1, 1).
inline std::vector<float> read_pcm16(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    for (size_t pos = 12; pos + 8 <= b.size();) {
        uint32_t size = 0;
        std::memcpy(&size, b.data() + pos + 4, 4);
        if (b.compare(pos, 4, "data") == 0) {
            for (size_t i = 0; i + 1 < size && pos + 8 + i + 1 < b.size(); i += 2) {
                int16_t v;
                std::memcpy(&v, b.data() + pos + 8 + i, 2);
                out.push_back(static_cast<float>(v) / 32768.0f);
            }
            break;
        }
        pos += 8 + size + (size & 1);
    }
    return out;
}

// `seconds` of spoken English at 16 kHz, made by espeak-ng and sox (no
// dither), cut or padded with silence to exactly that length; empty when
// either program is missing.
inline std::vector<float> spoken_english(double seconds) {
    static const char * const text =
        "Good morning everyone. Let us start with the quarterly numbers, which look better than we expected. "
        "Sales grew in every region, and the new office in Berlin opened on time. Next week we will review "
        "the budget for the coming year and agree on the hiring plan.";
    char dir[] = "/tmp/ossler-bench-speech-XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string raw = std::string(dir) + "/raw.wav";
    const std::string wav = std::string(dir) + "/speech.wav";
    std::vector<float> pcm;
    if (run_program({"espeak-ng", "-w", raw, text}) &&
        run_program({"sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", wav})) {
        pcm = read_pcm16(wav);
    }
    std::remove(raw.c_str());
    std::remove(wav.c_str());
    rmdir(dir);
    if (pcm.empty()) return pcm;
    pcm.resize(static_cast<size_t>(seconds * 16000), 0.0f);
    return pcm;
}

}  // namespace bench
