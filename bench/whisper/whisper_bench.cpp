// Speed of the whisper family on a real-size model (the base geometry: d_model
// 512, 8 heads, 6 + 6 layers, 80 mels, 51865 tokens, F16 weights; "tiny" on
// request): real-time factors of the encoder and of the decoder apart at 1,
// 2 and 8 threads on one 30 s window of speech-like audio, and the encoder's
// share of the same-run FMA peak.
//
//   bench_whisper [--model PATH] [--geometry base|tiny] [--tokens 120] [--threads 1,2,8] [--reps 3] [--log]
//
// The model's decoder is a chain that writes a timestamp, `tokens` text
// tokens, a closing timestamp and end-of-text whatever it hears, so every
// run decodes the same number of steps (a real 30 s window holds about 100
// tokens); its weights are as large as the real ones, so each step costs what
// a real step costs. Without --model the file is used from the cache folder
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/whisper-<geometry>-<tokens>-f16.gguf
// and written there first when it is missing.
//
// Each thread count runs in its own child process, warms up once and keeps
// the best of the runs; the FMA peak is measured in the same process right
// after. The decoder figure covers language detection, the cross-attention
// keys and values, the prompt pass and every step.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "arch/whisper/whisper.h"
#include "bench_session.h"
#include "bench_support.h"
#include "encoder_rate.h"
#include "memory_floor.h"
#include "fma_peak.h"
#include "profiles/whisper_profile.h"
#include "transcribe.h"

namespace {

struct Options {
    std::string model;
    std::string geometry = "base";
    int tokens = 120;
    std::vector<int> threads = {1, 2, 8};
    int reps = 3;
    bool log = false;
};

bool parse(int argc, char ** argv, Options & o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--model" && i + 1 < argc) {
            o.model = argv[++i];
        } else if (a == "--geometry" && i + 1 < argc) {
            o.geometry = argv[++i];
        } else if (a == "--tokens" && i + 1 < argc) {
            o.tokens = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--threads" && i + 1 < argc) {
            o.threads = bench::parse_list<int>(argv[++i]);
        } else if (a == "--reps" && i + 1 < argc) {
            o.reps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--log") {
            o.log = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_whisper [--model PATH] [--geometry base|tiny] [--tokens N] [--threads 1,2,8] "
                         "[--reps N] [--log]\n");
            return false;
        }
    }
    return o.geometry == "base" || o.geometry == "tiny";
}

// The model file in the cache, written once by a child process (so the
// writer's memory never shows in a measurement).
std::string cached_model(const Options & o) {
    return bench::written_once(
        bench::cache_dir() + "/bench", "whisper-" + o.geometry + "-" + std::to_string(o.tokens) + "-f16.gguf",
        "real-size whisper " + o.geometry, [&](const std::string & path) {
            return bench::written_by_child(path, [&](const std::string & part) {
                return modelwriter::write_whisper_pair(modelwriter::whisper_real_size(o.geometry, o.tokens), part, "");
            });
        });
}

// Floating-point operations (2 per multiply-add) of the encoder over one
// window of `frames` mel frames.
double encoder_flops(const transcribe::whisper::WhisperHParams & hp, int frames) {
    const double n = frames, T = frames / 2, M = hp.encoder.num_mel_bins, d = hp.encoder.d_model,
                 f = hp.encoder.ffn_dim;
    const double convs = 2 * 3 * M * d * n + 2 * 3 * d * d * T;
    const double layer = 2 * 4 * d * d * T  // q, k, v and output projections
                         + 2 * 2 * T * T * d  // scores and values
                         + 2 * 2 * d * f * T;  // feed-forward
    return convs + hp.encoder.n_layers * layer;
}

// A run's figures and the decoder's steps with their time.
struct Figures : bench::RunFigures {
    double steps_ms = 0;
    int steps = 0;
};

// Bytes of weights one decoder step reads: every layer but the cross keys and
// values (made once per window), the final norm and the head (the token
// embedding).
double step_weight_bytes(const transcribe::whisper::WhisperWeights & w) {
    double bytes = bench::tensors_bytes({w.token_embd, w.dec_final_norm_w, w.dec_final_norm_b});
    for (const auto & b : w.dec) {
        bytes += bench::tensors_bytes({b.norm_self_w, b.norm_self_b, b.self_q_w, b.self_q_b, b.self_k_w, b.self_v_w,
                                       b.self_v_b, b.self_out_w, b.self_out_b, b.norm_cross_w, b.norm_cross_b,
                                       b.cross_q_w, b.cross_q_b, b.cross_out_w, b.cross_out_b, b.norm_ffn_w,
                                       b.norm_ffn_b, b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b});
    }
    return bytes;
}

int measure(const Options & o, int threads) {
    if (!o.log) transcribe_log_set(transcribe_log_disabled, nullptr);
    bench::BenchSession bs;
    if (!bs.open(o.model, threads, TRANSCRIBE_BACKEND_CPU)) return 1;
    transcribe_model * model = bs.model;
    transcribe_session * s = bs.session;
    const auto & wm = static_cast<const transcribe::whisper::WhisperModel &>(*model);
    const double seconds = transcribe::whisper::window_samples(wm) / 16000.0;
    const std::vector<float> pcm = bench::speech_like_audio(seconds);
    const double load0 = bench::load_average();
    Figures best, r;
    best.wall_s = 1e30;
    for (int i = 0; i <= o.reps; ++i) {  // the first run warms up
        if (!bench::timed_run(s, pcm, r)) return 1;
        const auto & p = static_cast<transcribe::whisper::WhisperSession *>(s)->perf;
        r.steps = p.steps;
        r.steps_ms = (p.step_build + p.step_alloc + p.step_compute + p.step_tget + p.step_cpu) / 1000.0;
        if (i > 0 && r.wall_s < best.wall_s) best = r;
    }
    const double flops = encoder_flops(wm.hp, transcribe::whisper::window_frames(wm));
    const double peak = fma_peak_gflops(threads, 0.5);
    const double gflops = flops / (best.enc_ms * 1e-3) / 1e9;
    std::printf("threads %d  RTF %.4f  encoder %.4f  decoder %.4f  (wall %.0f ms: features %.0f ms, encoder %.0f ms, "
                "decoder %.0f ms for %d steps, %.2f ms a step)\n",
                threads, best.wall_s / seconds, best.enc_ms * 1e-3 / seconds, best.dec_ms * 1e-3 / seconds,
                best.wall_s * 1e3, best.mel_ms, best.enc_ms, best.dec_ms, best.steps,
                best.steps ? best.dec_ms / best.steps : 0.0);
    std::printf("          encoder %.1f GFLOP = %.0f GFLOP/s vs same-run FMA peak %.0f GFLOP/s at %d threads (%.0f%%)\n",
                flops / 1e9, gflops, peak, threads, 100.0 * gflops / peak);
    bench::print_floor_of("          decoder ", step_weight_bytes(wm.w), threads, best.steps_ms, best.steps);
    std::printf("          cpu %.2f s (%.1f threads busy)  load average %.1f before, %.1f after\n", best.cpu_s,
                best.cpu_s / best.wall_s, load0, bench::load_average());
    std::printf("          text: %.60s...\n", transcribe_full_text(s));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    if (!parse(argc, argv, o)) return 2;
    if (o.model.empty()) o.model = cached_model(o);
    if (o.model.empty()) return 1;
    std::printf("whisper %s, one 30 s window of speech-like audio, best of %d runs\n", o.model.c_str(), o.reps);
    const int failures = bench::failed_in_children(o.threads, [&](int t) { return measure(o, t); });
    return failures ? 1 : 0;
}
