// Speed and memory of the granite_speech family on a real-size model file
// (conformer 16 x 1024 in blocks of 200 frames, query projector 2 x 1024,
// decoder 40 x 2048; random Q8_0 weights): the audio encoder's (with the
// projector's) real-time factor on one utterance, the decoder's prefill rate
// over that utterance's prompt and its step rate, at each thread count.
// Every configuration runs in its own child process so that its peak
// resident memory is its own; the peak is printed against the model file.
//
//   bench_granite_speech [--threads 1,2,8] [--seconds 10] [--steps 32] [--reps 2] [--model FILE] [--log]
//
// Without --model the file is used from the cache folder
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/granite_speech-q8_0.gguf and
// written there first when missing (a few minutes, about 2.8 GB). Figures
// come with the machine's load average before and after.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech.h"
#include "audio_lm/decode.h"
#include "bench_session.h"
#include "bench_support.h"
#include "memory_floor.h"
#include "transcribe.h"

namespace {

using bench::peak_rss;

using Clock = std::chrono::steady_clock;
namespace alm = transcribe::audio_lm;
namespace gs = transcribe::granite;

struct Options {
    std::vector<int> threads = {1, 2, 8};
    double seconds = 10.0;
    int steps = 32;
    int reps = 2;
    std::string model;
    bool log = false;
};

struct Figures {
    double mel_ms = 0, enc_ms = 0;
    int32_t prompt = 0, n_audio = 0, steps = 0;
    double prefill_ms = 0, steps_ms = 0;
};

// Stacked features, then encoder and projector, then the decoder over the
// plain transcription prompt with a budget of `steps` + 1 tokens.
bool run_once(transcribe_session * session, const std::vector<float> & pcm, int steps, Figures & f) {
    auto & s = static_cast<gs::GraniteSession &>(*session);
    const auto & m = static_cast<const gs::GraniteModel &>(*s.model);
    auto t0 = Clock::now();
    int32_t T = 0;
    if (gs::compute_mel_encoder_input(*m.mel, pcm.data(), static_cast<int32_t>(pcm.size()), s.n_threads, s.mel, T)) {
        return false;
    }
    f.mel_ms = bench::ms_since(t0);
    t0 = Clock::now();
    if (gs::encode_audio(s, m, T, "bench")) return false;
    f.enc_ms = bench::ms_since(t0);
    std::vector<int32_t> prefix, suffix;
    if (gs::build_granite_affixes(m, nullptr, 0, prefix, suffix)) return false;
    alm::Utterance u;
    u.prompt = prefix;
    u.prompt.insert(u.prompt.end(), static_cast<size_t>(s.n_audio), 0);
    u.prompt.insert(u.prompt.end(), suffix.begin(), suffix.end());
    u.prefix = static_cast<int32_t>(prefix.size());
    u.n_audio = s.n_audio;
    u.audio = s.audio.data();
    alm::Decoded d;
    if (alm::decode_greedy(s, gs::family(), m.decoder, m.plan, u, m.hp.dec_max_position_embeddings, steps + 1,
                           m.hp.eos_token_id, d)) {
        return false;
    }
    f.n_audio = s.n_audio;
    f.prompt = s.stats.prompt_tokens;
    f.prefill_ms = s.stats.prefill_us / 1000.0;
    f.steps = s.stats.steps;
    f.steps_ms = s.stats.steps_us / 1000.0;
    session->release_scratch();
    return true;
}

int run_config(const Options & o, const std::string & path, int threads) {
    if (!o.log) transcribe_log_set(transcribe_log_disabled, nullptr);
    const double load0 = bench::load_average();
    bench::BenchSession bs;
    if (!bs.open(path, threads)) return 1;
    transcribe_model * model = bs.model;
    transcribe_session * s = bs.session;
    const std::vector<float> pcm = bench::speech_like_audio(o.seconds);

    Figures best, r;
    if (!run_once(s, pcm, o.steps, r)) return 1;  // warm-up
    best = r;
    for (int i = 0; i < o.reps; ++i) {
        if (!run_once(s, pcm, o.steps, r)) return 1;
        best.mel_ms = std::min(best.mel_ms, r.mel_ms);
        best.enc_ms = std::min(best.enc_ms, r.enc_ms);
        best.prefill_ms = std::min(best.prefill_ms, r.prefill_ms);
        if (r.steps == best.steps) best.steps_ms = std::min(best.steps_ms, r.steps_ms);
    }
    const long long rss = peak_rss();
    std::printf("granite_speech threads %d  encoder+projector RTF %.4f (%.0f ms for %.0f s, %d audio tokens; features "
                "%.0f ms)  prefill %d tokens %.0f ms = %.0f tokens/s  decode %d steps %.0f ms = %.1f tokens/s\n",
                threads, best.enc_ms / (o.seconds * 1000.0), best.enc_ms, o.seconds, best.n_audio, best.mel_ms,
                best.prompt, best.prefill_ms, best.prompt / (best.prefill_ms / 1000.0), best.steps, best.steps_ms,
                best.steps / (best.steps_ms / 1000.0));
    bench::print_step_floor("               ", static_cast<const gs::GraniteModel &>(*model).decoder, threads,
                            best.steps_ms, best.steps);
    bench::print_memory_line("               ", rss, path, bs.load_s, load0);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    const bool parsed = bench::parse_cli(
        argc, argv,
        {{"--threads", [&](const char * v) { o.threads = bench::parse_list<int>(v); }},
         {"--seconds", [&](const char * v) { o.seconds = bench::seconds_at_least_one(v); }},
         {"--steps", [&](const char * v) { o.steps = bench::at_least_one(v); }},
         {"--reps", [&](const char * v) { o.reps = bench::at_least_one(v); }},
         {"--model", [&](const char * v) { o.model = v; }},
         {"--log", nullptr, &o.log}},
        "bench_granite_speech [--threads 1,2,8] [--seconds S] [--steps N] [--reps N] [--model FILE] [--log]");
    if (!parsed) return 2;
    const std::string path =
        o.model.empty() ? bench::real_size_model("granite_speech", "granite_speech-q8_0.gguf") : o.model;
    if (path.empty()) return 1;
    std::printf("model %s\n", path.c_str());
    const int failures = bench::failed_in_children(o.threads, [&](int t) { return run_config(o, path, t); });
    return failures == 0 ? 0 : 1;
}
