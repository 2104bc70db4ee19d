// Speed and memory of the funasr_nano and moss families on real-size model
// files (funasr_nano: SAN-M 50 + 20 blocks of 512, decoder 28 x 1024; moss:
// encoder 32 x 1280 over 30 s windows, decoder 28 x 1280; random Q8_0
// weights): the audio encoder's real-time factor on one utterance, the
// decoder's prefill rate over that utterance's prompt and its step rate, at
// each thread count. Every configuration runs in its own child process so
// that its peak resident memory is its own; the peak is printed against the
// model file.
//
//   bench_funasr_moss [--family funasr_nano|moss] [--threads 1,2,8] [--seconds 10] [--steps 32]
//                     [--reps 2] [--model-dir DIR] [--log]
//
// Without --model-dir the files are used from the cache folder
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/<family>-q8_0.gguf and written there
// first when missing (a few minutes each, about 1 to 1.5 GB). Figures come with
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

#include "arch/funasr_nano/funasr_nano.h"
#include "arch/moss/moss.h"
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
namespace fn = transcribe::funasr_nano;
namespace ms = transcribe::moss;

struct Options {
    std::vector<std::string> families = {"funasr_nano", "moss"};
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
    if (family == "funasr_nano") {
        auto & s = static_cast<fn::FunAsrNanoSession &>(*session);
        const auto & m = static_cast<const fn::FunAsrNanoModel &>(*s.model);
        auto t0 = Clock::now();
        const int32_t T = m.fbank->compute(pcm.data(), pcm.size(), s.feats);
        if (T <= 0) return false;
        f.mel_ms = ms_since(t0);
        int32_t n_audio = 0;
        int64_t enc_us = 0;
        t0 = Clock::now();
        if (fn::encode_features(s, m, T, n_audio, enc_us, false)) return false;
        f.enc_ms = ms_since(t0);
        if (fn::build_funasr_nano_prompt(m.tok, m.chat, "", nullptr, false, n_audio, u.prompt, u.prefix)) return false;
        u.n_audio = n_audio;
        u.audio = s.audio.data();
        n_ctx = m.hp.dec_max_position_embeddings, eos = m.hp.eos_token_id;
        fam = &fn::family(), view = &m.decoder, plan = &m.plan;
    } else {
        auto & s = static_cast<ms::MossSession &>(*session);
        const auto & m = static_cast<const ms::MossModel &>(*s.model);
        int32_t T_enc = 0;
        int64_t mel_us = 0, enc_us = 0;
        const auto t0 = Clock::now();
        if (ms::encode_one(s, m, pcm.data(), n, false, s.audio, T_enc, mel_us, enc_us)) return false;
        f.mel_ms = mel_us / 1000.0;
        f.enc_ms = ms_since(t0) - f.mel_ms;
        ms::build_prompt_tokens(m.hp, T_enc, u.prompt, u.audio_rows);
        u.prefix = static_cast<int32_t>(m.hp.prompt_prefix_tokens.size());
        u.n_audio = T_enc;
        u.audio = s.audio.data();
        n_ctx = m.hp.dec_max_position_embeddings, eos = m.hp.eos_token_id;
        fam = &ms::family(), view = &m.decoder, plan = &m.plan;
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
                         "usage: bench_funasr_moss [--family funasr_nano|moss] [--threads 1,2,8] [--seconds S] "
                         "[--steps N] [--reps N] [--model-dir DIR] [--log]\n");
            return 2;
        }
    }
    int failures = 0;
    for (const std::string & family : o.families) {
        if (family != "funasr_nano" && family != "moss") {
            std::fprintf(stderr, "bench_funasr_moss: unknown family %s\n", family.c_str());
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
