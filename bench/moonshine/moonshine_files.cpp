// Transcripts and times of the English moonshine model on WAV files, for
// word error rates (bench/moonshine/wer.sh) and per-file timings:
//
//   bench_moonshine_files MODEL THREADS RUNS WAV...
//
// Each 16 kHz mono 16-bit WAV is run RUNS times after one warm-up run in one
// session; one line per file: "<file>\t<encoder ms>\t<decoder ms>\t<text>",
// the times the medians of the runs. The engine's switches
// (TRANSCRIBE_NO_INT8, TRANSCRIBE_NO_BF16, TRANSCRIBE_NO_Q8_ROWS) choose the
// path, as in every other program.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_session.h"
#include "engine/wav.h"
#include "transcribe.h"

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void log_errors(transcribe_log_level level, const char * message, void *) {
    if (level == TRANSCRIBE_LOG_ERROR) std::fprintf(stderr, "%s\n", message);
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_moonshine_files MODEL THREADS RUNS WAV...\n");
        return 2;
    }
    transcribe_log_set(log_errors, nullptr);
    bench::BenchSession bs;
    if (!bs.open(argv[1], std::max(1, std::atoi(argv[2])), TRANSCRIBE_BACKEND_CPU, "bench_moonshine_files: ")) return 1;
    transcribe_session * session = bs.session;
    const int runs = std::max(1, std::atoi(argv[3]));
    int failures = 0;
    for (int i = 4; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto pcm = engine::read_wav(bytes);
        if (!in || !pcm) {
            std::fprintf(stderr, "bench_moonshine_files: %s: %s\n", argv[i], pcm ? "cannot read" : pcm.error().c_str());
            ++failures;
            continue;
        }
        const std::vector<float> & samples = pcm.value();
        std::vector<double> enc, dec;
        std::string text;
        for (int r = 0; r <= runs; ++r) {
            const transcribe_status st =
                transcribe_run(session, samples.data(), static_cast<int32_t>(samples.size()), nullptr);
            if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED &&
                st != TRANSCRIBE_STATUS_OUTPUT_REPETITION) {
                std::fprintf(stderr, "bench_moonshine_files: %s: %s\n", argv[i], transcribe_status_string(st));
                ++failures;
                break;
            }
            if (r == 0) {
                const char * t = transcribe_full_text(session);
                text = t ? t : "";
                continue;
            }
            const transcribe_timings tm = bench::timings_of(session);
            enc.push_back(tm.encode_ms);
            dec.push_back(tm.decode_ms);
        }
        std::replace(text.begin(), text.end(), '\t', ' ');
        std::replace(text.begin(), text.end(), '\n', ' ');
        std::printf("%s\t%.2f\t%.2f\t%s\n", argv[i], median(enc), median(dec), text.c_str());
        std::fflush(stdout);
    }
    return failures ? 1 : 0;
}
