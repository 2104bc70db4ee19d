// Speed and memory of the English moonshine model on ten seconds of speech:
// real-time factor of the encoder and of the decoder apart, at 1, 2 and 8
// threads, and the peak resident memory of each configuration (every
// configuration runs in its own child process, so peaks do not mix).
//
//   bench_moonshine [model.gguf | ""] [runs] [threads...]   (threads default: 1 2 8)
//
// The speech is made by espeak-ng and sox (no dither) and cut or padded to
// exactly ten seconds. Times are medians over the runs after one warm-up run;
// the CPU time of the process over the same runs is printed beside the wall
// time, which tells a busy machine apart from a slow engine.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_session.h"
#include "bench_support.h"
#include "transcribe.h"

namespace {

using bench::cpu_seconds;
using bench::median;

constexpr int k_seconds = 10;

std::vector<float> ten_seconds_of_speech() { return bench::spoken_english(k_seconds); }

// One configuration, run in a child: prints one result line.
int measure(const std::string & model_path, const std::vector<float> & pcm, int threads, int runs) {
    transcribe_log_set(transcribe_log_disabled, nullptr);
    bench::BenchSession bs;
    if (!bs.open(model_path, threads, TRANSCRIBE_BACKEND_CPU, "bench_moonshine: ")) return 1;
    transcribe_session * session = bs.session;

    const int32_t n = static_cast<int32_t>(pcm.size());
    std::vector<double> enc, dec, wall;
    std::string text;
    double cpu = 0.0;
    for (int r = 0; r <= runs; ++r) {
        const double c0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        const transcribe_status st = transcribe_run(session, pcm.data(), n, nullptr);
        const auto t1 = std::chrono::steady_clock::now();
        if (st != TRANSCRIBE_STATUS_OK) {
            std::fprintf(stderr, "bench_moonshine: run failed: %s\n", transcribe_status_string(st));
            return 1;
        }
        if (r == 0) {
            text = transcribe_full_text(session);
            continue;  // warm-up
        }
        cpu += cpu_seconds() - c0;
        const transcribe_timings tm = bench::timings_of(session);
        enc.push_back(tm.encode_ms);
        dec.push_back(tm.decode_ms);
        wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double audio_ms = 1000.0 * k_seconds;
    std::printf("%7d  %9.4f  %9.4f  %9.4f  %8.1f  %8.1f  %8.1f  %9.1f\n", threads, median(enc) / audio_ms,
                median(dec) / audio_ms, median(wall) / audio_ms, median(enc), median(dec), 1000.0 * cpu / runs,
                static_cast<double>(ru.ru_maxrss) / 1024.0);
    if (threads == 1) std::printf("         transcript: %s\n", text.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    std::string model_path;
    if (argc > 1 && *argv[1]) {
        model_path = argv[1];
    } else {
        const char * cache = std::getenv("OSSLER_CACHE");
        const char * home = std::getenv("HOME");
        model_path = cache && *cache ? std::string(cache) : std::string(home ? home : "") + "/.cache/ossler";
        model_path += "/models/moonshine-tiny-en.gguf";
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::vector<float> pcm = ten_seconds_of_speech();
    if (pcm.empty()) {
        std::fprintf(stderr, "bench_moonshine: espeak-ng and sox are needed to make the speech\n");
        return 1;
    }
    std::printf("moonshine, %d s of speech, median of %d runs (target: real-time factor <= 0.01 at 1 thread)\n",
                k_seconds, runs);
    std::printf("threads  rtf(enc)   rtf(dec)   rtf(all)   enc(ms)   dec(ms)   cpu(ms)  peak(MiB)\n");
    std::fflush(stdout);
    std::vector<int> thread_counts;
    for (int i = 3; i < argc; ++i) thread_counts.push_back(std::max(1, std::atoi(argv[i])));
    if (thread_counts.empty()) thread_counts = {1, 2, 8};
    const int failures =
        bench::failed_in_children(thread_counts, [&](int threads) { return measure(model_path, pcm, threads, runs); });
    return failures ? 1 : 0;
}
