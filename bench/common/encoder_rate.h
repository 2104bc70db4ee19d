// The measuring loop of the recogniser benchmarks that report a real-time
// factor and the encoder's share of the FMA peak: every thread count runs in
// its own child process (so its peak memory is its own), warms up once, keeps
// the best of a few runs, then measures the FMA peak with the same number of
// threads in the same process. Each figure is printed with the load average
// before and after it and the process's CPU time, which tell a busy machine
// apart from a slow engine.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench_session.h"
#include "bench_support.h"
#include "fma_peak.h"
#include "transcribe.h"

namespace bench {

struct EncoderRateOptions {
    std::string model;
    std::vector<int> threads = {1, 2, 8};
    int reps = 3;
    double seconds = 10.0;
    bool log = false;
};

// Parses --model, --threads, --reps, --seconds and --log; false (after the
// usage line) for anything else.
inline bool parse_encoder_rate_options(int argc, char ** argv, const char * program, EncoderRateOptions & o) {
    return parse_cli(argc, argv,
                     {{"--model", [&](const char * v) { o.model = v; }},
                      {"--threads", [&](const char * v) { o.threads = parse_list<int>(v); }},
                      {"--reps", [&](const char * v) { o.reps = at_least_one(v); }},
                      {"--seconds", [&](const char * v) { o.seconds = seconds_at_least_one(v); }},
                      {"--log", nullptr, &o.log}},
                     std::string(program) + " [--model PATH] [--threads 1,2,8] [--reps N] [--seconds S] [--log]");
}

// The figures of one timed run: wall and CPU seconds, the engine's own
// timings of its stages and the tokens it decoded.
struct RunFigures {
    double wall_s = 0, cpu_s = 0, mel_ms = 0, enc_ms = 0, dec_ms = 0;
    int tokens = 0;
};

// One run of `pcm` with `params` (null: the engine's defaults), timed; false
// after the message of a failed run.
inline bool timed_run(transcribe_session * s, const std::vector<float> & pcm, RunFigures & out,
                      const transcribe_run_params * params = nullptr) {
    const double c0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const transcribe_status st = transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), params);
    out.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.cpu_s = cpu_seconds() - c0;
    if (st != TRANSCRIBE_STATUS_OK) {
        std::fprintf(stderr, "run failed: %s\n", transcribe_status_string(st));
        return false;
    }
    const transcribe_timings tm = timings_of(s);
    out.mel_ms = tm.mel_ms;
    out.enc_ms = tm.encode_ms;
    out.dec_ms = tm.decode_ms;
    out.tokens = transcribe_n_tokens(s);
    return true;
}

namespace detail {

// One thread count in this process: prints its figures, 0 on success.
inline int measure(const EncoderRateOptions & o, int threads,
                   const std::function<double(const transcribe_model *, int64_t)> & encoder_flops) {
    if (!o.log) transcribe_log_set(transcribe_log_disabled, nullptr);
    BenchSession bs;
    if (!bs.open(o.model, threads, TRANSCRIBE_BACKEND_CPU)) return 1;
    transcribe_model * model = bs.model;
    transcribe_session * s = bs.session;
    const std::vector<float> pcm = speech_like_audio(o.seconds);
    const double load0 = load_average();
    RunFigures best, r;
    if (!timed_run(s, pcm, r)) return 1;  // warm-up
    best.wall_s = 1e30;
    for (int i = 0; i < o.reps; ++i) {
        if (!timed_run(s, pcm, r)) return 1;
        if (r.wall_s < best.wall_s) best = r;
    }
    const double flops = encoder_flops(model, static_cast<int64_t>(pcm.size()));
    const double peak = fma_peak_gflops(threads, 0.5);
    const double gflops = flops / (best.enc_ms * 1e-3) / 1e9;
    std::printf("threads %d  RTF %.4f  (wall %.0f ms: features %.0f ms, encoder %.0f ms, decoding %.1f ms, %d tokens)\n",
                threads, best.wall_s / o.seconds, best.wall_s * 1e3, best.mel_ms, best.enc_ms, best.dec_ms,
                best.tokens);
    std::printf("          encoder %.1f GFLOP = %.0f GFLOP/s vs same-run FMA peak %.0f GFLOP/s at %d threads (%.0f%%)\n",
                flops / 1e9, gflops, peak, threads, 100.0 * gflops / peak);
    std::printf("          cpu %.2f s (%.1f threads busy)  load average %.1f before, %.1f after  peak RSS %.0f MiB\n",
                best.cpu_s, best.cpu_s / best.wall_s, load0, load_average(), peak_rss() / 1048576.0);
    std::fflush(stdout);
    return 0;
}

}  // namespace detail

// Runs every thread count in a child process; the exit status of main.
inline int run_encoder_rate(const EncoderRateOptions & o,
                            const std::function<double(const transcribe_model *, int64_t)> & encoder_flops) {
    const int failures = failed_in_children(o.threads, [&](int t) { return detail::measure(o, t, encoder_flops); });
    return failures ? 1 : 0;
}

// The whole of an encoder-rate benchmark: its options, the model (without
// --model, the real-size `profile` written once as `file`), one headline,
// then every thread count; the exit status of main. Without `headline`:
// "<profile> <model>, <seconds> s of speech-like audio, best of <reps> runs".
inline int encoder_rate_main(int argc, char ** argv, const char * program, const std::string & profile,
                             const std::string & file,
                             const std::function<double(const transcribe_model *, int64_t)> & encoder_flops,
                             const std::function<void(const EncoderRateOptions &)> & headline = {}) {
    EncoderRateOptions o;
    if (!parse_encoder_rate_options(argc, argv, program, o)) return 2;
    if (o.model.empty()) o.model = real_size_model(profile, file);
    if (o.model.empty()) return 1;
    if (headline) {
        headline(o);
    } else {
        std::printf("%s %s, %.0f s of speech-like audio, best of %d runs\n", profile.c_str(), o.model.c_str(), o.seconds,
                    o.reps);
    }
    return run_encoder_rate(o, encoder_flops);
}

}  // namespace bench
