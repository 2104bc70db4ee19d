// bench_silero [MODEL] [SECONDS] [THREADS,...]
//
// Scores SECONDS of audio (default 600: ten minutes of a speech-like signal
// with pauses) with the voice-activity model (default: the converted v6
// GGUF in the setup cache) in calls of 10 s, as a stream, and prints the
// speed as a multiple of real time, with the share of the encoder graph and
// of the recurrent step. Each thread count runs three times; the best run
// counts. Target: at least 1,000x real time at 1 thread.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/model.h"
#include "transcribe.h"

namespace {

// Noise bursts shaped like syllables (4 Hz envelope) with a pause every few
// seconds, so the network sees speech-like and silent stretches.
std::vector<float> test_signal(size_t n) {
    std::mt19937 rng(7);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / 16000.0;
        const double env = std::fmod(t, 5.0) < 3.5 ? std::fabs(std::sin(2 * M_PI * 2.0 * t)) : 0.0;
        v[i] = static_cast<float>(env * (d(rng) + 0.3 * std::sin(2 * M_PI * 180.0 * t)));
    }
    return v;
}

}  // namespace

int main(int argc, char ** argv) {
    const std::string model_path = argc > 1 ? argv[1] : bench::cache_dir() + "/models/silero-vad-v6.gguf";
    const double seconds = argc > 2 ? std::atof(argv[2]) : 600.0;
    const std::vector<int> threads = argc > 3 ? bench::parse_list<int>(argv[3]) : std::vector<int>{1, 2, 4};
    transcribe_log_set(transcribe_log_disabled, nullptr);

    transcribe_model * raw = nullptr;
    if (transcribe_model_load_file(model_path.c_str(), nullptr, &raw) != TRANSCRIBE_STATUS_OK || !raw ||
        !raw->ops->vad_ops) {
        std::fprintf(stderr, "bench_silero: cannot load the voice-activity model %s (run scripts/setup)\n",
                     model_path.c_str());
        return 1;
    }
    std::unique_ptr<transcribe_model, void (*)(transcribe_model *)> model(raw, transcribe_model_free);
    const transcribe::VadOps * ops = model->ops->vad_ops;
    const int32_t F = ops->frame_samples(model.get());
    const int64_t frames = static_cast<int64_t>(seconds * 16000.0) / F;
    const int64_t per_call = 10 * 16000 / F;
    const std::vector<float> audio = test_signal(static_cast<size_t>(frames * F));
    const double audio_s = double(frames * F) / 16000.0;

    std::printf("silero_vad %s: %.0f s of audio, %lld frames, calls of %lld frames\n", model->variant.c_str(),
                audio_s, static_cast<long long>(frames), static_cast<long long>(per_call));
    std::printf("%8s %12s %10s %10s %10s\n", "threads", "x real time", "wall ms", "graph ms", "step ms");
    for (int n : threads) {
        double best = 1e30, best_enc = 0, best_dec = 0;
        for (int rep = 0; rep < 3; ++rep) {
            transcribe_vad_session * s = nullptr;
            if (ops->new_session(model.get(), &s) != TRANSCRIBE_STATUS_OK) return 1;
            std::unique_ptr<transcribe_vad_session> session(s);
            session->n_threads = n;
            ops->reset(s);
            std::vector<float> probs;
            const auto t0 = std::chrono::steady_clock::now();
            for (int64_t done = 0; done < frames; done += per_call) {
                const int64_t k = std::min(per_call, frames - done);
                if (ops->score(s, audio.data() + done * F, k, probs) != TRANSCRIBE_STATUS_OK) return 1;
            }
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (wall < best) {
                best = wall;
                best_enc = double(s->encode_us) / 1000.0;
                best_dec = double(s->decode_us) / 1000.0;
            }
        }
        std::printf("%8d %12.0f %10.1f %10.1f %10.1f\n", n, audio_s / best, best * 1000.0, best_enc, best_dec);
    }
    return 0;
}
