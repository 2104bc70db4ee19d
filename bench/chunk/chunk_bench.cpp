// transcribe_chunk end to end, as the page calls it, beside the engine's own
// run of the same audio with the same threads: the command's JSON
// arguments, Base64 and WAV decoding, the speech finder, the resident
// model's run and the Transcript reply, against transcribe_run on the same
// samples. By default on a real-size synthetic default model (24 layers,
// d_model 1024, Q8_0 matrices) for live windows of 2, 8 and 18 s; with
// --speech the windows hold spoken English (espeak-ng and sox), which a
// voice-activity model beside the speech model hears as speech. Each thread
// count runs in a child process of its own (0: the program's default, the
// engine's run then takes the count a live window gets); the models load
// once per child (a warm-up window, not counted) and every figure is the
// best of N calls.
//
//   bench_chunk [--model PATH] [--threads 8,2] [--windows 2,8,18] [--reps 3] [--speech]
//
// Pin it (taskset -c 0,1 bench_chunk ...) to see the program on a few
// processors. Without --model the file is ($OSSLER_CACHE or
// ~/.cache/ossler)/bench/parakeet-q8_0.gguf, written there first when
// missing (a few minutes).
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

#include "bench_support.h"
#include "commands/dispatcher.h"
#include "cpus.h"
#include "engine/decode.h"
#include "engine/wav.h"
#include "modelwriter.h"
#include "platform/base64.h"
#include "transcribe.h"
#include "wav.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::seconds_since;

struct Options {
    std::string model;
    std::vector<int> threads = {8, 2};
    std::vector<double> windows = {2, 8, 18};
    int reps = 3;
    bool speech = false;
};

// A 16 kHz mono 16-bit WAV of the samples.
std::string wav_of(const std::vector<float> & pcm) {
    return bench::wav_of(pcm, [](float x) {
        return static_cast<int16_t>(std::lround(32767 * std::clamp(static_cast<double>(x), -1.0, 1.0)));
    });
}

// The audio of one window: spoken English, or speech-like tones.
std::vector<float> window_audio(const Options & o, double seconds) {
    return o.speech ? bench::spoken_english(seconds) : bench::speech_like_audio(seconds);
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

// The engine's own run: the model loaded through the flat interface and run
// on the samples, with `threads` threads.
class EngineAlone {
public:
    EngineAlone(const std::string & path, int threads) {
        if (transcribe_model_load_file(path.c_str(), nullptr, &model_) != TRANSCRIBE_STATUS_OK) return;
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = threads;
        if (transcribe_session_init(model_, &sp, &session_) != TRANSCRIBE_STATUS_OK) session_ = nullptr;
    }
    ~EngineAlone() {
        transcribe_session_free(session_);
        transcribe_model_free(model_);
    }
    // Seconds of the best of `reps` runs; negative on failure.
    double best(const std::vector<float> & pcm, int reps) {
        if (!session_) return -1;
        double best = 1e30;
        for (int r = 0; r <= reps; ++r) {  // the first run warms up
            const auto t0 = Clock::now();
            const transcribe_status st = transcribe_run(session_, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
            if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) return -1;
            if (r > 0) best = std::min(best, seconds_since(t0));
        }
        return best;
    }
    EngineAlone(const EngineAlone &) = delete;
    EngineAlone & operator=(const EngineAlone &) = delete;

private:
    transcribe_model * model_ = nullptr;
    transcribe_session * session_ = nullptr;
};

int run_threads(const Options & o, int threads) {
    transcribe_log_set(transcribe_log_disabled, nullptr);
    ::setenv("TRANSCRIBE_MODEL", o.model.c_str(), 1);
    engine::testing::set_session_threads(threads);
    // The count a live window gets from the default, for the engine's own run.
    const int32_t same = threads > 0 ? threads : [] {
        cpus::WorkScope live(cpus::Work::live);
        return cpus::default_threads(8);
    }();

    const auto t0 = Clock::now();
    const commands::Answer warm = chunk(platform::base64_encode(wav_of(window_audio(o, 2.0))));
    if (!warm.ok) {
        std::fprintf(stderr, "transcribe_chunk failed: %s\n", warm.json.c_str());
        return 1;
    }
    std::printf("threads %d (engine alone: %d): model load and first 2 s window %.2f s\n", threads, same,
                seconds_since(t0));
    EngineAlone alone(o.model, same);
    for (double w : o.windows) {
        const std::vector<float> pcm = window_audio(o, w);
        const std::string wav = wav_of(pcm);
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
        const double engine = alone.best(samples.value(), o.reps);
        std::printf("  window %4.1f s: %7.1f ms  RTF %.4f  (Base64 %.2f ms, WAV %.2f ms of it; %zu KiB in, %zu B out)\n",
                    w, best * 1e3, best / w, b64_ms, wav_ms, b64.size() / 1024, reply);
        std::printf("                  engine alone %7.1f ms  program / engine %.2f\n", engine * 1e3,
                    engine > 0 ? best / engine : 0.0);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    const bool ok = bench::parse_cli(
        argc, argv,
        {{"--model", [&](const char * v) { o.model = v; }},
         {"--threads", [&](const char * v) { o.threads = bench::parse_list<int>(v); }},
         {"--windows", [&](const char * v) { o.windows = bench::parse_list<double>(v); }},
         {"--reps", [&](const char * v) { o.reps = bench::at_least_one(v); }},
         {"--speech", nullptr, &o.speech}},
        "bench_chunk [--model PATH] [--threads 8,2] [--windows 2,8,18] [--reps N] [--speech]");
    if (!ok) return 2;
    if (!bench::model_or_real_size_parakeet_q8_0(o.model)) return 1;
    if (o.speech && bench::spoken_english(1).empty()) {
        std::fprintf(stderr, "bench_chunk: espeak-ng and sox are needed for --speech\n");
        return 1;
    }
    std::printf("model %s, %d processors usable\n", o.model.c_str(), cpus::usable(cpus::now()));
    const int failures = bench::failed_in_children(o.threads, [&](int t) { return run_threads(o, t); });
    return failures == 0 ? 0 : 1;
}
