// Speed and memory of the voxtral families on real-size model files
// (voxtral: encoder 32 x 1280, decoder 30 x 3072; voxtral_realtime: encoder
// 32 x 1280, decoder 26 x 3072; random Q8_0 weights).
//
// voxtral: the encoder's real-time factor on one utterance, the prefill rate
// over its prompt and the step rate. voxtral_realtime: the offline run's
// encoder real-time factor and decoder positions per second with and
// without speculation, and a live stream fed in 4000-sample pieces with the
// default 1000 ms step: the time of each feed that ran a pass (the latency
// per chunk) and of the finalisation. Every configuration runs in its own
// child process so that its peak resident memory is its own.
//
//   bench_voxtral [--family voxtral|voxtral_realtime] [--threads 2,8] [--seconds 10] [--steps 16]
//                 [--model-dir DIR] [--log]
//
// Without --model-dir the files are used from the cache folder
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/<family>-q8_0.gguf and written
// there first when missing (a few minutes each, 3 to 5 GB). Figures come
// with the machine's load average before and after.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "audio_lm/decode.h"
#include "bench_support.h"
#include "modelwriter.h"
#include "transcribe.h"

namespace {

using bench::file_size;
using bench::load_average;
using bench::peak_rss;
std::vector<float> audio(double seconds) { return bench::speech_like_audio(seconds); }

using Clock = std::chrono::steady_clock;
namespace vx = transcribe::voxtral;
namespace vr = transcribe::voxtral_realtime;

struct Options {
    std::vector<std::string> families = {"voxtral", "voxtral_realtime"};
    std::vector<int> threads = {2, 8};
    double seconds = 10.0;
    int steps = 16;
    std::string model_dir;
    bool log = false;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string model_file(const Options & o, const std::string & family) {
    const std::string dir = o.model_dir.empty() ? bench::cache_dir() + "/bench" : o.model_dir;
    const std::string path = dir + "/" + family + "-q8_0.gguf";
    if (file_size(path) > 0) return path;
    std::printf("writing %s (real-size Q8_0, a few minutes) ...\n", path.c_str());
    std::fflush(stdout);
    ::mkdir(bench::cache_dir().c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    modelwriter::ProfileOptions po;
    po.real_size = true;
    const std::string part = path + ".part";
    if (!modelwriter::write_profile(family, part, po) || std::rename(part.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::remove(part.c_str());
        return {};
    }
    return path;
}

// voxtral: the encoder over the audio's windows, then the decoder over the
// transcription prompt with a budget of `steps` + 1 tokens.
bool bench_voxtral(transcribe_session * session, const Options & o, const std::vector<float> & pcm) {
    auto & s = static_cast<vx::VoxtralSession &>(*session);
    const auto & m = static_cast<const vx::VoxtralModel &>(*s.model);
    for (int rep = 0; rep < 2; ++rep) {
        int32_t n_audio = 0;
        auto t0 = Clock::now();
        if (vx::encode_utterance(s, m, pcm.data(), static_cast<int32_t>(pcm.size()), n_audio)) return false;
        const double enc_ms = ms_since(t0);
        transcribe::audio_lm::Utterance u;
        int32_t start = 0, after = 0;
        if (vx::build_transcription_prompt(m, nullptr, n_audio, u.prompt, start, after)) return false;
        u.prefix = start;
        u.n_audio = n_audio;
        u.audio = s.audio.data();
        transcribe::audio_lm::Decoded d;
        if (transcribe::audio_lm::decode_greedy(s, vx::family(), m.decoder, m.plan, u, m.hp.dec_max_position_embeddings,
                                                o.steps + 1, m.specials.eos, d)) {
            return false;
        }
        session->release_scratch();
        if (rep == 0) continue;  // warm-up
        std::printf("voxtral          encoder RTF %.3f (%.0f ms for %.0f s, features %.0f ms)  prefill %d tokens %.0f ms = "
                    "%.0f tokens/s  decode %d steps %.0f ms = %.2f tokens/s\n",
                    (enc_ms - s.mel_us / 1000.0) / (o.seconds * 1000.0), enc_ms - s.mel_us / 1000.0, o.seconds,
                    s.mel_us / 1000.0, s.stats.prompt_tokens, s.stats.prefill_us / 1000.0,
                    s.stats.prompt_tokens / (s.stats.prefill_us / 1e6), s.stats.steps, s.stats.steps_us / 1000.0,
                    s.stats.steps / (s.stats.steps_us / 1e6));
    }
    return true;
}

// voxtral_realtime: offline runs without and with speculation, then a live
// stream in 4000-sample pieces.
bool bench_realtime(transcribe_session * s, const Options & o, const std::vector<float> & pcm) {
    const auto & vs = static_cast<const vr::Session &>(*s);
    for (int32_t n_spec : {0, 1, 8}) {
        transcribe_run_params rp;
        transcribe_run_params_init(&rp);
        rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
        rp.draft_tokens = n_spec;
        const auto t0 = Clock::now();
        if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != TRANSCRIBE_STATUS_OK) return false;
        const double total = ms_since(t0);
        const int32_t positions = static_cast<int32_t>(vs.offline_ids.size());
        std::printf("voxtral_realtime offline n_spec %d: %.0f ms (RTF %.3f)  features %.0f ms  encoder %.0f ms (RTF %.3f)  "
                    "decoder %d positions in %d evaluations, %.0f ms = %.1f positions/s\n",
                    n_spec, total, total / (o.seconds * 1000.0), vs.mel_us / 1000.0, vs.encode_us / 1000.0,
                    vs.encode_us / 1000.0 / (o.seconds * 1000.0), positions, vs.decoder_evaluations,
                    vs.decode_us / 1000.0, positions / (vs.decode_us / 1e6));
    }
    transcribe_stream_params sp{};
    sp.struct_size = sizeof sp;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    if (transcribe_stream_begin(s, &rp, &sp) != TRANSCRIBE_STATUS_OK) return false;
    std::vector<double> pass_ms;
    for (size_t at = 0; at < pcm.size(); at += 4000) {
        transcribe_stream_update u{};
        const int32_t n = static_cast<int32_t>(std::min<size_t>(4000, pcm.size() - at));
        // The feed runs a pass once a step's worth of audio is waiting.
        const bool pass = static_cast<int64_t>(vs.stream_pcm.size()) + n - vs.stream_pcm_at_last_pass >=
                          16000LL * vs.stream_step_ms / 1000;
        const auto t0 = Clock::now();
        if (transcribe_stream_feed(s, pcm.data() + at, n, &u) != TRANSCRIBE_STATUS_OK) return false;
        if (pass) pass_ms.push_back(ms_since(t0));
    }
    transcribe_stream_update u{};
    const auto t0 = Clock::now();
    if (transcribe_stream_finalize(s, &u) != TRANSCRIBE_STATUS_OK) return false;
    const double fin = ms_since(t0);
    double sum = 0, worst = 0;
    for (double v : pass_ms) sum += v, worst = std::max(worst, v);
    std::printf("voxtral_realtime stream (delay %d tokens, 1000 ms step): %zu passes, latency per chunk mean %.0f ms, "
                "max %.0f ms (chunk RTF %.3f); finalisation %.0f ms\n",
                vs.stream_delay_tokens, pass_ms.size(), pass_ms.empty() ? 0.0 : sum / pass_ms.size(), worst,
                pass_ms.empty() ? 0.0 : sum / pass_ms.size() / 1000.0, fin);
    return true;
}

int run_config(const Options & o, const std::string & family, const std::string & path, int threads) {
    if (!o.log) transcribe_log_set(transcribe_log_disabled, nullptr);
    const double load0 = load_average();
    const auto t0 = Clock::now();
    transcribe_model * model = nullptr;
    if (transcribe_model_load_file(path.c_str(), nullptr, &model) != TRANSCRIBE_STATUS_OK) {
        std::fprintf(stderr, "cannot load %s\n", path.c_str());
        return 1;
    }
    const double load_s = ms_since(t0) / 1000.0;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session * s = nullptr;
    if (transcribe_session_init(model, &sp, &s) != TRANSCRIBE_STATUS_OK) return 1;
    const std::vector<float> pcm = audio(o.seconds);
    std::printf("--- %s, %d threads\n", family.c_str(), threads);
    const bool ok = family == "voxtral" ? bench_voxtral(s, o, pcm) : bench_realtime(s, o, pcm);
    if (!ok) {
        std::fprintf(stderr, "%s: run failed\n", family.c_str());
        return 1;
    }
    const long long rss = peak_rss(), fsz = file_size(path);
    std::printf("    peak RSS %.0f MiB  model file %.0f MiB  ratio %.2f  (load %.1f s)  load average %.1f before, %.1f "
                "after\n",
                rss / 1048576.0, fsz / 1048576.0, static_cast<double>(rss) / static_cast<double>(fsz), load_s, load0,
                load_average());
    std::fflush(stdout);
    transcribe_session_free(s);
    transcribe_model_free(model);
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--family" && i + 1 < argc) {
            o.families = {argv[++i]};
        } else if (a == "--threads" && i + 1 < argc) {
            o.threads = bench::parse_list<int>(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            o.seconds = std::max(1.0, std::atof(argv[++i]));
        } else if (a == "--steps" && i + 1 < argc) {
            o.steps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--model-dir" && i + 1 < argc) {
            o.model_dir = argv[++i];
        } else if (a == "--log") {
            o.log = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_voxtral [--family voxtral|voxtral_realtime] [--threads 2,8] [--seconds S] "
                         "[--steps N] [--model-dir DIR] [--log]\n");
            return 2;
        }
    }
    int failures = 0;
    for (const std::string & family : o.families) {
        if (family != "voxtral" && family != "voxtral_realtime") {
            std::fprintf(stderr, "bench_voxtral: unknown family %s\n", family.c_str());
            return 2;
        }
        const std::string path = model_file(o, family);
        if (path.empty()) return 1;
        std::printf("model %s\n", path.c_str());
        for (int t : o.threads) {
            std::fflush(stdout);
            const pid_t pid = fork();
            if (pid == 0) _exit(run_config(o, family, path, t));
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
