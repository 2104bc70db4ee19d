// Speed of the attention encoder-decoder families at their published
// geometries: real-time factor of the encoder and of the decoder apart, at
// 1, 2 and 8 threads, with the peak resident memory of each configuration
// (each runs in its own child process, so peaks do not mix).
//
//   bench_aed [--family cohere|canary|all] [--threads 1,2,8] [--seconds 20] [--rate 4] [--reps 3]
//
// The files are synthetic (random weights, Q8_0 matrices, F16 convolution
// kernels) and written once into the cache folder
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/<family>-q8_0.gguf. Their end
// token's head bias keeps the random decoder from stopping, and the
// repetition guard is off in the children, so every run decodes exactly
// `rate` tokens per second of audio (speech runs at roughly three to four
// tokens per second): the decoder figure is the time of that many tokens
// after the prompt over the audio's duration. Times are medians over the
// runs after one warm-up run; the load average before and after each
// configuration and the process's CPU time tell a busy machine apart from a
// slow engine. The decoder's step line gives a step's own time (from its
// graph to the picked token; the median over the runs of each run's mean)
// beside its memory floor.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "arch/encdec/encdec.h"
#include "bench_session.h"
#include "bench_support.h"
#include "memory_floor.h"
#include "modelwriter.h"
#include "transcribe.h"

namespace {

using bench::cpu_seconds;
using bench::load_average;
using bench::median;

constexpr int32_t k_rate = 16000;
constexpr int32_t k_prompt = 10;  // both families' prompts at these geometries

struct Options {
    std::vector<std::string> families = {"cohere", "canary"};
    std::vector<int> threads = {1, 2, 8};
    int seconds = 20;
    int rate = 4;
    int reps = 3;
};

struct Family {
    const char * name;
    const char * profile;
    const char * geometry;
    int layers, d, ff, h;  // encoder layers, width and feed-forward width; decoder width
};

const Family k_families[] = {
    {"cohere", "cohere_q8_0",
     "48 encoder layers d1280/ff5120/8 heads, 8 decoder layers d1024/ff4096, 16384 pieces", 48, 1280, 5120, 1024},
    {"canary", "canary_q8_0",
     "32 encoder layers d1024/ff4096/8 heads, 8 decoder layers d1024/ff4096, 16384 pieces", 32, 1024, 4096, 1024},
};

// Floating-point operations of the encoder's conformer blocks and bridge for
// T frames (the subsampler adds a few per cent): per frame and block two
// feed-forward modules (8 d ff), the four attention projections, the two
// point-wise convolutions and the position projection (18 d^2), and the
// content and position scores (6 T d).
double encoder_gflop(const Family & f, double T) {
    const double d = f.d, per_frame = 8.0 * d * f.ff + 18.0 * d * d + 6.0 * T * d;
    return (T * f.layers * per_frame + T * 2.0 * d * f.h) / 1e9;
}

// A few tones under a slow envelope with a little noise: the weights are
// random, so the signal only has to be audio of the right length.
std::vector<float> audio(int seconds) {
    std::vector<float> v(static_cast<size_t>(k_rate) * static_cast<size_t>(seconds));
    uint32_t x = 12345;
    for (size_t i = 0; i < v.size(); ++i) {
        const float t = static_cast<float>(i) / k_rate;
        x = x * 1664525u + 1013904223u;
        const float noise = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.02f;
        v[i] = 0.3f * std::sin(6.2831853f * 220.0f * t) * (0.6f + 0.4f * std::sin(6.2831853f * 0.7f * t)) +
               0.1f * std::sin(6.2831853f * 1370.0f * t) + noise;
    }
    return v;
}

std::string model_file(const Family & f) {
    // The writer holds every value of the file in memory: it runs in a child
    // of its own, so that the measuring children do not inherit its pages.
    return bench::written_once(
        bench::cache_dir() + "/bench", std::string(f.name) + "-q8_0.gguf", "real-size Q8_0, a few minutes",
        [&](const std::string & path) {
            return bench::written_by_child(
                path, [&](const std::string & part) { return bench::real_size_profile(f.profile, part); });
        },
        "bench_aed: ");
}

// One configuration, in a child: one result line.
// Bytes of weights one decoder step reads: every layer but the cross keys and
// values (made once per utterance), the final norm and the head.
double step_weight_bytes(const transcribe::encdec::Weights & w) {
    double bytes = bench::tensors_bytes({w.final_norm_w, w.final_norm_b, w.head_w, w.head_b});
    for (const auto & l : w.dec) {
        bytes += bench::tensors_bytes({l.norm_self_w, l.norm_self_b, l.self_q_w, l.self_q_b, l.self_k_w, l.self_k_b,
                                       l.self_v_w, l.self_v_b, l.self_o_w, l.self_o_b, l.norm_cross_w, l.norm_cross_b,
                                       l.cross_q_w, l.cross_q_b, l.cross_o_w, l.cross_o_b, l.norm_ff_w, l.norm_ff_b,
                                       l.ff_up_w, l.ff_up_b, l.ff_down_w, l.ff_down_b});
    }
    return bytes;
}

int measure(const Family & f, const std::string & path, const std::vector<float> & pcm, int threads,
            const Options & o) {
    setenv("TRANSCRIBE_NO_REPETITION_GUARD", "1", 1);
    transcribe_log_set(transcribe_log_disabled, nullptr);
    transcribe_model * model = bench::load_model(path, TRANSCRIBE_BACKEND_CPU, "bench_aed: ");
    if (!model) return 1;
    const int32_t tokens = o.rate * o.seconds;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = k_prompt + tokens;
    transcribe_session * session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_STATUS_OK) return 1;
    const double load_before = load_average();
    std::vector<double> enc, dec, step;
    double cpu = 0.0;
    for (int r = 0; r <= o.reps; ++r) {
        const double c0 = cpu_seconds();
        const transcribe_status st = transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
        // The decode runs into its budget of `tokens` (18); anything else means
        // the figure does not cover the tokens it claims to.
        if (st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
            std::fprintf(stderr, "bench_aed: run gave %s instead of a budget stop\n", transcribe_status_string(st));
            return 1;
        }
        if (r == 0) continue;  // warm-up
        cpu += cpu_seconds() - c0;
        transcribe_timings tm;
        transcribe_timings_init(&tm);
        transcribe_get_timings(session, &tm);
        enc.push_back(tm.encode_ms);
        dec.push_back(tm.decode_ms);
        const auto & es = static_cast<const transcribe::encdec::Session &>(*session);
        step.push_back(es.steps > 0 ? static_cast<double>(es.step_us) / 1000.0 / es.steps : 0.0);
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const double audio_ms = 1000.0 * o.seconds;
    const double frames = std::ceil(o.seconds * 100.0 / 8.0);
    std::printf("%7d  %8.4f  %8.4f  %8.4f  %8.0f  %9.0f  %8.0f  %9.2f  %8.0f  %9.0f  %5.1f/%-5.1f\n", threads,
                median(enc) / audio_ms, median(dec) / audio_ms, (median(enc) + median(dec)) / audio_ms, median(enc),
                encoder_gflop(f, frames) / (median(enc) / 1000.0), median(dec), median(dec) / tokens,
                1000.0 * cpu / o.reps, static_cast<double>(ru.ru_maxrss) / 1024.0, load_before, load_average());
    // A step's own time (graph to picked token, without the prompt pass and
    // the cross keys and values) beside the floor.
    bench::print_floor_of("         decoder ", step_weight_bytes(static_cast<const transcribe::encdec::Model &>(*model).w),
                          threads, median(step), 1);
    std::fflush(stdout);
    transcribe_session_free(session);
    transcribe_model_free(model);
    return 0;
}

bool parse(int argc, char ** argv, Options & o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char * v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) return false;
        if (a == "--family") {
            const std::string f = v;
            if (f == "all") {
                o.families = {"cohere", "canary"};
            } else if (f == "cohere" || f == "canary") {
                o.families = {f};
            } else {
                return false;
            }
        } else if (a == "--threads") {
            o.threads = bench::parse_list<int>(v);
        } else if (a == "--seconds") {
            o.seconds = std::max(1, std::atoi(v));
        } else if (a == "--rate") {
            o.rate = std::max(1, std::atoi(v));
        } else if (a == "--reps") {
            o.reps = std::max(1, std::atoi(v));
        } else {
            return false;
        }
        ++i;
    }
    return !o.threads.empty();
}

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: bench_aed [--family cohere|canary|all] [--threads 1,2,8] [--seconds 20] [--rate 4] "
                     "[--reps 3]\n");
        return 2;
    }
    const std::vector<float> pcm = audio(o.seconds);
    int failures = 0;
    for (const Family & f : k_families) {
        if (std::find(o.families.begin(), o.families.end(), f.name) == o.families.end()) continue;
        const std::string path = model_file(f);
        if (path.empty()) return 1;
        std::printf("\n%s (%s), Q8_0, %d s of audio, %d decoded tokens, median of %d runs\n", f.name, f.geometry,
                    o.seconds, o.rate * o.seconds, o.reps);
        std::printf("encoder: %.0f GFLOP\n", encoder_gflop(f, std::ceil(o.seconds * 100.0 / 8.0)));
        std::printf("threads  rtf(enc)  rtf(dec)  rtf(all)   enc(ms)  enc GF/s   dec(ms)  ms/token   cpu(ms)  peak(MiB)  "
                    "load\n");
        std::fflush(stdout);
        failures += bench::failed_in_children(o.threads, [&](int threads) { return measure(f, path, pcm, threads, o); });
    }
    return failures ? 1 : 0;
}
