// Real-time factor, encoder rate and peak memory of the parakeet family on a
// real-size model (24 layers, d_model 1024, d_ff 4096, 8 heads, 128 mels):
// one 18 s window (the longest live window) and a 10 minute long-form file,
// each at the listed thread counts. Every configuration runs in its own
// child process so that its peak resident memory is its own.
//
//   bench_parakeet [--model PATH] [--threads 8,2] [--reps 3] [--window 18] [--longform 600]
//                  [--only window|longform] [--weights q8_0|f16] [--log]
//
// Every figure is printed with the machine's load average before and after
// it and the process's CPU time, which tell a busy machine apart from a slow
// engine (pin with taskset when other work runs). The FMA peak is measured
// in the same process right after the runs.
//
// Without --model the Q8_0 file is used from the cache folder
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/parakeet-q8_0.gguf and written
// there first when it is missing; --weights f16 takes parakeet-f16.gguf
// (F16 matrices) instead. TRANSCRIBE_NO_INT8=1 keeps Q8_0 products on ggml.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "fma_peak.h"
#include "bench_session.h"
#include "bench_support.h"
#include "encoder_rate.h"
#include "modelwriter.h"
#include "transcribe.h"

namespace {

using bench::file_size;
using bench::load_average;
using bench::cpu_seconds;
using bench::peak_rss;
std::vector<float> audio(double seconds) { return bench::speech_like_audio(seconds); }

struct Options {
    std::string model;
    std::vector<int> threads = {8, 2};
    int reps = 3;
    double window_s = 18.0;
    double longform_s = 600.0;
    std::string only;
    std::string weights = "q8_0";  // the cached real-size file without --model: q8_0 or f16
    bool log = false;
};

// Floating-point operations (2 per multiply-add) of the encoder on `samples`.
double encoder_flops(const transcribe::parakeet::ParakeetHParams & hp, int64_t samples) {
    const double D = hp.d_model, F = hp.d_ff, K = hp.conv_kernel, C = hp.subsampling_channels;
    int64_t t = samples / hp.hop_length + 1;
    int64_t f = hp.num_mels;
    double flops = 0;
    for (int stage = 0; stage < 3; ++stage) {
        t = (t - 1) / 2 + 1;
        f = (f - 1) / 2 + 1;
        const double cells = static_cast<double>(t) * static_cast<double>(f);
        flops += 2 * 9 * C * cells;                  // full or depthwise 3x3
        if (stage > 0) flops += 2 * C * C * cells;   // pointwise
    }
    const double T = static_cast<double>(t);
    flops += 2 * C * static_cast<double>(f) * D * T;  // output projection
    const int32_t left = hp.att_context_left, right = hp.att_context_right;
    const bool full = left < 0 || right < 0 || std::min(left, right) >= t - 1;
    const double n_pos = full ? 2 * T - 1 : left + right + 1;
    const double keys = full ? T : std::min<double>(T, left + right + 1);
    double layer = 0;
    layer += 2 * (2 * 2 * D * F * T);      // two feed-forwards
    layer += 4 * 2 * D * D * T;            // q, k, v, out
    layer += 2 * D * D * n_pos;            // position projection
    layer += 2 * D * 2 * D * T + 2 * D * D * T;  // pointwise convolutions
    layer += 2 * K * D * T;                // depthwise convolution
    layer += 2 * 2 * T * keys * D;         // scores and values
    layer += 2 * n_pos * T * D;            // position scores
    return flops + layer * hp.n_layers;
}

using bench::RunFigures;

bool run_once(transcribe_session * s, const std::vector<float> & pcm, RunFigures & out) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    return bench::timed_run(s, pcm, out, &rp);
}

int run_config(const Options & o, const std::string & mode, int threads) {
    if (!o.log) transcribe_log_set(transcribe_log_disabled, nullptr);
    const bool longform = mode == "longform";
    const double seconds = longform ? o.longform_s : o.window_s;
    const std::vector<float> pcm = audio(seconds);

    bench::BenchSession bs;
    if (!bs.open(o.model, threads)) return 1;
    transcribe_session * s = bs.session;
    const auto & hp = static_cast<const transcribe::parakeet::ParakeetModel *>(bs.model)->hp;

    const double load0 = load_average();
    // Warm-up on a window, then the measured runs (the best of them).
    const std::vector<float> warm = audio(std::min(seconds, o.window_s));
    RunFigures best, r;
    if (!run_once(s, warm, r)) return 1;
    const int reps = longform ? 1 : o.reps;
    best.wall_s = 1e30;
    for (int i = 0; i < reps; ++i) {
        if (!run_once(s, pcm, r)) return 1;
        if (r.wall_s < best.wall_s) best = r;
    }

    // Encoder work: the window whole, or long-form segments of at most
    // max_segment_seconds (the benchmark file marks all audio as speech).
    double flops = 0;
    if (longform) {
        const int64_t seg = static_cast<int64_t>(std::llround(hp.max_segment_seconds * 16000.0));
        for (int64_t at = 0; at < static_cast<int64_t>(pcm.size()); at += seg) {
            flops += encoder_flops(hp, std::min<int64_t>(seg, static_cast<int64_t>(pcm.size()) - at));
        }
    } else {
        flops = encoder_flops(hp, static_cast<int64_t>(pcm.size()));
    }
    const double peak = fma_peak_gflops(threads, 0.5);
    const double gflops = flops / (best.enc_ms * 1e-3) / 1e9;
    const long long rss = peak_rss();
    const long long fsz = file_size(o.model);
    std::printf("%-8s %5.0f s  threads %d  RTF %.4f  (wall %.3f s: mel %.0f ms, encoder %.0f ms, decoder %.0f ms, %d tokens)\n",
                mode.c_str(), seconds, threads, best.wall_s / seconds, best.wall_s, best.mel_ms, best.enc_ms,
                best.dec_ms, best.tokens);
    std::printf("         cpu %.2f s (%.1f threads busy)  load average %.1f before, %.1f after\n", best.cpu_s,
                best.cpu_s / best.wall_s, load0, load_average());
    std::printf("         encoder %.1f GFLOP in %.0f ms = %.0f GFLOP/s  vs FMA peak %.0f GFLOP/s (%.0f%%)\n", flops / 1e9,
                best.enc_ms, gflops, peak, 100.0 * gflops / peak);
    std::printf("         peak RSS %.0f MiB  model file %.0f MiB  ratio %.2f  (load %.2f s)\n", rss / 1048576.0,
                fsz / 1048576.0, static_cast<double>(rss) / static_cast<double>(fsz), bs.load_s);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    const bool ok = bench::parse_cli(
        argc, argv,
        {{"--model", [&](const char * v) { o.model = v; }},
         {"--threads", [&](const char * v) { o.threads = bench::parse_list<int>(v); }},
         {"--reps", [&](const char * v) { o.reps = bench::at_least_one(v); }},
         {"--window", [&](const char * v) { o.window_s = std::atof(v); }},
         {"--longform", [&](const char * v) { o.longform_s = std::atof(v); }},
         {"--weights", [&](const char * v) { o.weights = v; }},
         {"--log", nullptr, &o.log},
         {"--only", [&](const char * v) { o.only = v; }}},
        "bench_parakeet [--model PATH] [--threads 8,2] [--reps N] [--window S] [--longform S] "
        "[--only window|longform] [--weights q8_0|f16] [--log]");
    if (!ok) return 2;
    if (o.model.empty() && o.weights == "f16") o.model = bench::real_size_model("parakeet", "parakeet-f16.gguf");
    if (!bench::model_or_real_size_parakeet_q8_0(o.model)) return 1;
    std::printf("model %s\n", o.model.c_str());
    int failures = 0;
    for (const char * mode : {"window", "longform"}) {
        if (!o.only.empty() && o.only != mode) continue;
        failures += bench::failed_in_children(o.threads, [&](int t) { return run_config(o, mode, t); });
    }
    return failures == 0 ? 0 : 1;
}
