// Speed and memory of the audio-language families on real-size model files
// (qwen3_asr: encoder 24 x 1024 and decoder 28 x 2048; canary_qwen:
// FastConformer 32 x 1024 and decoder 28 x 2048; random Q8_0 weights): the
// audio encoder's real-time factor on one utterance, the decoder's prefill
// rate over that utterance's prompt and its step rate, at each thread count.
// Every configuration runs in its own child process so that its peak
// resident memory is its own; the peak is printed against the model file.
//
//   bench_audio_lm [--family qwen3_asr|canary_qwen] [--threads 1,2,8] [--seconds 10] [--steps 32]
//                  [--reps 2] [--model-dir DIR] [--log]
//
// Without --model-dir the files are used from the cache folder
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/<family>-q8_0.gguf and written there
// first when missing (a few minutes each, about 2.5 GB). Figures come with
// the machine's load average before and after, and the process's CPU time.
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

#include "arch/canary_qwen/canary_qwen.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "audio_lm/decode.h"
#include "bench_support.h"
#include "modelwriter.h"
#include "transcribe.h"

namespace {

using bench::file_size;
using bench::load_average;
using bench::cpu_seconds;
using bench::peak_rss;
std::vector<float> audio(double seconds) { return bench::speech_like_audio(seconds); }

using Clock = std::chrono::steady_clock;
namespace alm = transcribe::audio_lm;
namespace qa = transcribe::qwen3_asr;
namespace cq = transcribe::canary_qwen;

struct Options {
    std::vector<std::string> families = {"qwen3_asr", "canary_qwen"};
    std::vector<int> threads = {1, 2, 8};
    double seconds = 10.0;
    int steps = 32;
    int reps = 2;
    std::string model_dir;
    bool log = false;
};

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The real-size file of a family, written once into the cache folder.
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

struct Figures {
    double mel_ms = 0, enc_ms = 0;
    int32_t prompt = 0, steps = 0;
    double prefill_ms = 0, steps_ms = 0;
};

// The family's encoder on the audio (features apart), then its decoder over
// the utterance's prompt with a budget of `steps` + 1 tokens.
bool run_once(const std::string & family, transcribe_session * session, const std::vector<float> & pcm, int steps,
              Figures & f) {
    const int32_t n = static_cast<int32_t>(pcm.size());
    alm::Utterance u;
    int32_t n_ctx = 0, eos = 0;
    const alm::Family * fam = nullptr;
    const alm::DecoderView * view = nullptr;
    const transcribe::BackendPlan * plan = nullptr;
    if (family == "qwen3_asr") {
        auto & s = static_cast<qa::QwenAsrSession &>(*session);
        const auto & m = static_cast<const qa::QwenAsrModel &>(*s.model);
        qa::EncoderTiming t;
        auto t0 = Clock::now();
        if (qa::encode_features(s, m, pcm.data(), n, t)) return false;
        f.mel_ms = ms_since(t0);
        int32_t n_audio = 0;
        t0 = Clock::now();
        if (qa::encode_audio(s, m, t, n_audio)) return false;
        f.enc_ms = ms_since(t0);
        std::vector<int64_t> positions;
        qa::build_prompt_tokens(m.hp, m.chat, n_audio, {}, nullptr, u.prompt, positions);
        u.prefix = static_cast<int32_t>(positions.front());
        u.n_audio = n_audio;
        u.audio = s.audio.data();
        n_ctx = m.hp.dec_max_position_embeddings, eos = m.hp.eos_token_id;
        fam = &qa::family(), view = &m.decoder, plan = &m.plan;
    } else {
        auto & s = static_cast<cq::CanaryQwenSession &>(*session);
        const auto & m = static_cast<const cq::CanaryQwenModel &>(*s.model);
        int32_t n_mels = 0, frames = 0, n_audio = 0;
        auto t0 = Clock::now();
        if (m.mel->compute(pcm.data(), pcm.size(), s.mel, n_mels, frames, s.n_threads, 0)) return false;
        f.mel_ms = ms_since(t0);
        t0 = Clock::now();
        if (cq::encoder_pass(s, m, frames, n_audio)) return false;
        f.enc_ms = ms_since(t0);
        u.prompt = cq::build_prompt(m, n_audio);
        u.prefix = static_cast<int32_t>(m.prefix_ids.size());
        u.n_audio = n_audio;
        u.audio = s.audio.data();
        n_ctx = m.hp.dec_max_position_embeddings, eos = m.hp.eos_token_id;
        fam = &cq::family(), view = &m.decoder, plan = &m.plan;
    }
    auto & s = static_cast<alm::Session &>(*session);
    alm::Decoded d;
    if (alm::decode_greedy(s, *fam, *view, *plan, u, n_ctx, steps + 1, eos, d)) return false;
    f.prompt = s.stats.prompt_tokens;
    f.prefill_ms = s.stats.prefill_us / 1000.0;
    f.steps = s.stats.steps;
    f.steps_ms = s.stats.steps_us / 1000.0;
    session->release_scratch();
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

    Figures best, r;
    if (!run_once(family, s, pcm, o.steps, r)) return 1;  // warm-up
    best = r;
    const double cpu0 = cpu_seconds();
    const auto w0 = Clock::now();
    for (int i = 0; i < o.reps; ++i) {
        if (!run_once(family, s, pcm, o.steps, r)) return 1;
        best.mel_ms = std::min(best.mel_ms, r.mel_ms);
        best.enc_ms = std::min(best.enc_ms, r.enc_ms);
        best.prefill_ms = std::min(best.prefill_ms, r.prefill_ms);
        if (r.steps == best.steps) best.steps_ms = std::min(best.steps_ms, r.steps_ms);
    }
    const double busy = (cpu_seconds() - cpu0) / (ms_since(w0) / 1000.0);
    const long long rss = peak_rss(), fsz = file_size(path);
    std::printf("%-11s threads %d  encoder RTF %.4f (%.0f ms for %.0f s; features %.0f ms)  prefill %d tokens %.0f ms "
                "= %.0f tokens/s  decode %d steps %.0f ms = %.1f tokens/s\n",
                family.c_str(), threads, best.enc_ms / (o.seconds * 1000.0), best.enc_ms, o.seconds, best.mel_ms,
                best.prompt, best.prefill_ms, best.prompt / (best.prefill_ms / 1000.0), best.steps, best.steps_ms,
                best.steps / (best.steps_ms / 1000.0));
    std::printf("            peak RSS %.0f MiB  model file %.0f MiB  ratio %.2f  (load %.1f s)  %.1f threads busy  "
                "load average %.1f before, %.1f after\n",
                rss / 1048576.0, fsz / 1048576.0, static_cast<double>(rss) / static_cast<double>(fsz), load_s, busy,
                load0, load_average());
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
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--steps" && i + 1 < argc) {
            o.steps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--reps" && i + 1 < argc) {
            o.reps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--model-dir" && i + 1 < argc) {
            o.model_dir = argv[++i];
        } else if (a == "--log") {
            o.log = true;
        } else {
            std::fprintf(stderr,
                         "usage: bench_audio_lm [--family qwen3_asr|canary_qwen] [--threads 1,2,8] [--seconds S] "
                         "[--steps N] [--reps N] [--model-dir DIR] [--log]\n");
            return 2;
        }
    }
    int failures = 0;
    for (const std::string & family : o.families) {
        if (family != "qwen3_asr" && family != "canary_qwen") {
            std::fprintf(stderr, "bench_audio_lm: unknown family %s\n", family.c_str());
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
