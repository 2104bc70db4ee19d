// Front ends on 60 s of 16 kHz audio. The "x_realtime" counter is seconds of
// audio processed per second of wall time; the log-mel front end must reach
// at least 200 on one thread and grow with threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "frontend/kaldi_fbank.h"
#include "frontend/mel_frontend.h"

namespace {

// Times two log-mel recipes and a Kaldi-style filter bank over one shared synthetic signal. Each
// benchmark builds its front end and fetches the signal before the timed loop, so only compute is
// measured. The mel variants differ only in their configuration and go through one helper, which
// takes its thread count from the registered argument.
constexpr int32_t kRate = 16000;
constexpr double kSeconds = 60.0;

// Built on the first call and then shared by reference: 60 x 16000 = 960000 samples.
const std::vector<float> & audio() {
    static const std::vector<float> x = [] {
        std::vector<float> v(static_cast<size_t>(kSeconds * kRate));
        uint32_t s = 12345;
        for (size_t i = 0; i < v.size(); ++i) {
            // Unsigned wraparound and the fixed seed give the same noise in every run. The top 24
            // bits divided by 2^24 lie in [0, 1), so the noise stays within ±0.025 around the 220
            // Hz tone.
            s = s * 1664525u + 1013904223u;
            const double t = static_cast<double>(i) / kRate;
            v[i] = static_cast<float>(0.3 * std::sin(2 * 3.141592653589793 * 220.0 * t) +
                                      0.05 * (static_cast<double>(s >> 8) / 16777216.0 - 0.5));
        }
        return v;
    }();
    return x;
}

void run_mel(benchmark::State & state, const transcribe::MelConfig & cfg) {
    const transcribe::MelFrontend fe(cfg);
    const auto & x = audio();
    // Needs an Arg on the registration.
    const auto threads = static_cast<int32_t>(state.range(0));
    std::vector<float> out;
    int32_t mels = 0, frames = 0;
    for (auto _ : state) {
        if (fe.compute(x.data(), x.size(), out, mels, frames, threads, 0) != 0) {
            // The return must follow, since SkipWithError does not leave the function.
            state.SkipWithError("compute failed");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // kIsRate divides by elapsed time: 10 iterations in 2 s give 600 / 2 = 300.
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["frames"] = frames;
}

// Default recipe: 128 bands, n_fft 512 (double-precision path), reflect
// padding, per-feature normalisation.
void BM_LogMel_Default(benchmark::State & state) { run_mel(state, transcribe::MelConfig{}); }

// 80 bands, n_fft 400 (single-precision mixed-radix path), clamped log10.
void BM_LogMel_Fft400(benchmark::State & state) {
    transcribe::MelConfig cfg;
    cfg.num_mels = 80;
    cfg.n_fft = 400;
    cfg.pre_emphasis = 0.0f;
    cfg.window = "hann_periodic";
    cfg.normalize = "per_utterance";
    run_mel(state, cfg);
}

void BM_KaldiFbank_Lfr(benchmark::State & state) {
    transcribe::KaldiFbankParams p;
    p.num_mels = 80;
    p.lfr_m = 7;
    p.lfr_n = 6;
    // 80 bands x 7 (lfr_m) = 560.
    p.out_dim = 560;
    p.upscale_samples = true;
    const transcribe::KaldiFbankFrontend fe(p);
    const auto & x = audio();
    std::vector<float> out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fe.compute(x.data(), x.size(), out));
    }
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// UseRealTime bases rates on wall time, because the main thread's CPU time would miss work done on
// other threads.
BENCHMARK(BM_LogMel_Default)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogMel_Fft400)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KaldiFbank_Lfr)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
