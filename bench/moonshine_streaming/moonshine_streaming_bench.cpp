// The moonshine_streaming family on its small geometry (random Q8_0 weights
// of the real dimensions, written once into the cache): a live stream fed in
// 100 ms chunks, with the latency of each chunk (median, 90th percentile and
// maximum over the stream), the latency of the final call, and the real-time
// factors of the whole stream and of a one-shot run of the same audio, at 1, 2
// and 8 threads.
//
//   bench_moonshine_streaming [model.gguf | ""] [seconds] [threads...]   (defaults: 10 s; 1 2 8)
//
// Random weights never predict the end token, so every decode runs to its
// token budget (6.5 tokens per second of audio plus 24): the decoder share is
// an upper bound of what speech costs. The load average is printed with the
// figures; the machine is shared.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "transcribe.h"

namespace {

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

}  // namespace

int main(int argc, char ** argv) {
    transcribe_log_set([](transcribe_log_level level, const char * msg, void *) {
        if (level <= TRANSCRIBE_LOG_ERROR) std::fprintf(stderr, "%s\n", msg);
    }, nullptr);
    std::string path = argc > 1 ? argv[1] : "";
    if (path.empty()) path = bench::real_size_model("moonshine_streaming", "moonshine-streaming-small-q8_0.gguf");
    if (path.empty()) return 1;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    std::vector<int32_t> threads = {1, 2, 8};
    if (argc > 3) {
        threads.clear();
        for (int i = 3; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
    }

    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        return 1;
    }
    const std::vector<float> audio = bench::speech_like_audio(seconds);
    const int32_t n = static_cast<int32_t>(audio.size());
    const int32_t chunk = 1600;  // 100 ms
    std::printf("moonshine_streaming small (%s), %.0f s of audio, 100 ms chunks, load average %.1f\n",
                path.c_str(), seconds, bench::load_average());
    std::printf("%7s %12s %12s %12s %12s %11s %11s\n", "threads", "chunk p50", "chunk p90", "chunk max", "finalize",
                "stream RTF", "one-shot RTF");
    for (int32_t t : threads) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = t;
        transcribe_session * s = nullptr;
        if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_STATUS_OK) return 1;

        // One-shot (one warm-up run first).
        double one_shot = 0.0;
        for (int rep = 0; rep < 2; ++rep) {
            const double t0 = now_ms();
            const transcribe_status st = transcribe_run(s, audio.data(), n, nullptr);
            one_shot = now_ms() - t0;
            if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED &&
                st != TRANSCRIBE_STATUS_OUTPUT_REPETITION) {
                std::fprintf(stderr, "run failed: %d\n", st);
                return 1;
            }
        }

        // Live stream.
        if (transcribe_stream_begin(s, nullptr, nullptr) != TRANSCRIBE_STATUS_OK) return 1;
        std::vector<double> lat;
        double total = 0.0;
        for (int32_t at = 0; at < n; at += chunk) {
            const int32_t k = std::min(chunk, n - at);
            const double t0 = now_ms();
            if (transcribe_stream_feed(s, audio.data() + at, k, nullptr) != TRANSCRIBE_STATUS_OK) return 1;
            lat.push_back(now_ms() - t0);
            total += lat.back();
        }
        const double t0 = now_ms();
        if (transcribe_stream_finalize(s, nullptr) != TRANSCRIBE_STATUS_OK) return 1;
        const double fin = now_ms() - t0;
        total += fin;
        std::printf("%7d %9.1f ms %9.1f ms %9.1f ms %9.1f ms %11.3f %11.3f\n", t, percentile(lat, 0.5),
                    percentile(lat, 0.9), percentile(lat, 1.0), fin, total / (seconds * 1000.0),
                    one_shot / (seconds * 1000.0));
        std::fflush(stdout);
        transcribe_session_free(s);
    }
    std::printf("load average after: %.1f\n", bench::load_average());
    transcribe_model_free(model);
    return 0;
}
