// transcribe_chunk end to end, as the page calls it: the command's JSON
// arguments, Base64 and WAV decoding, the resident model's run (features,
// encoder, decoder) and the Transcript reply, on a real-size synthetic
// default model (24 layers, d_model 1024, Q8_0 matrices) for live windows
// of 2, 8 and 18 s at the listed thread counts. Each thread count runs in a
// child process of its own; the model loads once per child (a warm-up
// window, not counted) and every window is timed as the best of N calls.
//
//   bench_chunk [--model PATH] [--threads 8,2] [--windows 2,8,18] [--reps 3]
//
// Without --model the file is ($OSSLER_CACHE or ~/.cache/ossler)/bench/
// parakeet-q8_0.gguf, written there first when missing (a few minutes).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "platform/base64.h"
#include "engine/decode.h"
#include "engine/wav.h"
#include "bench_support.h"
#include "modelwriter.h"
#include "transcribe.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string model;
    std::vector<int> threads = {8, 2};
    std::vector<double> windows = {2, 8, 18};
    int reps = 3;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Speech-like audio: voiced bursts of a few harmonics with some noise, as a
// 16 kHz mono 16-bit WAV.
std::string wav_of(double seconds) {
    const auto n = static_cast<uint32_t>(seconds * 16000);
    std::string w = "RIFF";
    const auto u32 = [&](uint32_t v) { w.append(reinterpret_cast<const char *>(&v), 4); };
    const auto u16 = [&](uint16_t v) { w.append(reinterpret_cast<const char *>(&v), 2); };
    u32(36 + 2 * n);
    w += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    w += "data";
    u32(2 * n);
    uint32_t x = 12345;
    for (uint32_t i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        x = x * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(x >> 8) / (1 << 24) - 0.5) * 0.02;
        const double f0 = 120 + 30 * std::sin(2 * M_PI * 0.7 * t);
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t);
        double s = 0;
        for (int h = 1; h <= 6; ++h) s += std::sin(2 * M_PI * f0 * h * t) / h;
        u16(static_cast<uint16_t>(static_cast<int16_t>(std::lround(32767 * std::clamp(0.2 * env * s + noise, -1.0, 1.0)))));
    }
    return w;
}


// One transcribe_chunk call through the program's dispatcher; its answer.
commands::Answer chunk(const std::string & wav_b64) {
    std::promise<commands::Answer> done;
    auto answer = done.get_future();
    commands::main_dispatcher().invoke("transcribe_chunk",
                                       commands::Payload::object({{"wavB64", wav_b64}, {"lang", "en"}}), nullptr,
                                       [&](commands::Answer a) { done.set_value(std::move(a)); });
    return answer.get();
}

int run_threads(const Options & o, int threads) {
    transcribe_log_set(transcribe_log_disabled, nullptr);
    ::setenv("TRANSCRIBE_MODEL", o.model.c_str(), 1);
    engine::testing::set_session_threads(threads);

    const auto t0 = Clock::now();
    const commands::Answer warm = chunk(platform::base64_encode(wav_of(2.0)));
    if (!warm.ok) {
        std::fprintf(stderr, "transcribe_chunk failed: %s\n", warm.json.c_str());
        return 1;
    }
    std::printf("threads %d: model load and first 2 s window %.2f s\n", threads, seconds_since(t0));
    for (double w : o.windows) {
        const std::string wav = wav_of(w);
        const std::string b64 = platform::base64_encode(wav);
        // The decoding steps alone, to show their share.
        auto d0 = Clock::now();
        const auto bytes = platform::base64_decode(b64);
        const double b64_ms = seconds_since(d0) * 1e3;
        d0 = Clock::now();
        const auto samples = engine::read_wav(bytes.value());
        const double wav_ms = seconds_since(d0) * 1e3;
        double best = 1e30;
        std::size_t reply = 0;
        for (int r = 0; r < o.reps; ++r) {
            const auto c0 = Clock::now();
            const commands::Answer a = chunk(b64);
            const double s = seconds_since(c0);
            if (!a.ok) {
                std::fprintf(stderr, "transcribe_chunk failed: %s\n", a.json.c_str());
                return 1;
            }
            reply = a.json.size();
            best = std::min(best, s);
        }
        std::printf("  window %4.1f s: %7.1f ms  RTF %.4f  (Base64 %.2f ms, WAV %.2f ms of it; %zu KiB in, %zu B out)\n", w,
                    best * 1e3, best / w, b64_ms, wav_ms, b64.size() / 1024, reply);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--model" && i + 1 < argc) {
            o.model = argv[++i];
        } else if (a == "--threads" && i + 1 < argc) {
            o.threads = bench::parse_list<int>(argv[++i]);
        } else if (a == "--windows" && i + 1 < argc) {
            o.windows = bench::parse_list<double>(argv[++i]);
        } else if (a == "--reps" && i + 1 < argc) {
            o.reps = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: bench_chunk [--model PATH] [--threads 8,2] [--windows 2,8,18] [--reps N]\n");
            return 2;
        }
    }
    if (o.model.empty()) {
        o.model = bench::real_size_parakeet_q8_0();
        if (o.model.empty()) return 1;
    }
    std::printf("model %s\n", o.model.c_str());
    int failures = 0;
    for (int t : o.threads) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            const int rc = run_threads(o, t);
            std::fflush(stdout);
            _exit(rc);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    }
    return failures == 0 ? 0 : 1;
}
