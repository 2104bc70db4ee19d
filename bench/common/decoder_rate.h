// The frame of the audio-language benchmarks: their shared command line, the
// real-size Q8_0 file of each family, one child process per family and
// thread count (so that each peak resident memory is its own), and the
// encoder-then-decoder measurement most of them print.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "audio_lm/decode.h"
#include "bench_session.h"
#include "bench_support.h"
#include "memory_floor.h"
#include "transcribe.h"

namespace bench {

struct DecoderBenchOptions {
    std::vector<std::string> families;  // every known family unless --family names one
    std::vector<int> threads = {1, 2, 8};
    double seconds = 10.0;
    int steps = 32;
    int reps = 2;  // 0: the program takes no --reps
    std::string model_dir;
    bool log = false;
    std::vector<CliOption> extra;  // a program's own options, with their usage text
    std::string extra_usage;
};

// Parses --family, --threads, --seconds, --steps, --reps (where o.reps is not
// 0), --model-dir, --log and the program's o.extra over the defaults in `o`;
// false after the usage line for anything else.
inline bool parse_decoder_bench_options(int argc, char ** argv, const char * program, DecoderBenchOptions & o) {
    std::string families, threads;
    for (const std::string & f : o.families) {
        if (!families.empty()) families += '|';
        families += f;
    }
    for (int t : o.threads) {
        if (!threads.empty()) threads += ',';
        threads += std::to_string(t);
    }
    std::vector<CliOption> options = {
        {"--family", [&](const char * v) { o.families = {v}; }},
        {"--threads", [&](const char * v) { o.threads = parse_list<int>(v); }},
        {"--seconds", [&](const char * v) { o.seconds = seconds_at_least_one(v); }},
        {"--steps", [&](const char * v) { o.steps = at_least_one(v); }},
        {"--model-dir", [&](const char * v) { o.model_dir = v; }},
        {"--log", nullptr, &o.log},
    };
    if (o.reps > 0) options.push_back({"--reps", [&](const char * v) { o.reps = at_least_one(v); }});
    options.insert(options.end(), o.extra.begin(), o.extra.end());
    return parse_cli(argc, argv, options,
                     std::string(program) + " [--family " + families + "] [--threads " + threads +
                         "] [--seconds S] [--steps N]" + (o.reps > 0 ? " [--reps N]" : "") +
                         " [--model-dir DIR] [--log]" + o.extra_usage);
}

// For each family in o.families (each must be in `known`): its real-size file
// (<family>-q8_0.gguf under --model-dir, else in the cache's bench folder,
// written there first when missing), then `run(family, path, threads)` in a
// child process per thread count. Exit code: 2 for an unknown family, 1 when
// a file cannot be written or a run failed, else 0.
inline int run_per_thread_count(const DecoderBenchOptions & o, const char * program,
                                const std::vector<std::string> & known,
                                const std::function<int(const std::string &, const std::string &, int)> & run) {
    int failures = 0;
    for (const std::string & family : o.families) {
        if (std::find(known.begin(), known.end(), family) == known.end()) {
            std::fprintf(stderr, "%s: unknown family %s\n", program, family.c_str());
            return 2;
        }
        const std::string path = real_size_model(family, family + "-q8_0.gguf", o.model_dir);
        if (path.empty()) return 1;
        std::printf("model %s\n", path.c_str());
        failures += failed_in_children(o.threads, [&](int t) { return run(family, path, t); });
    }
    return failures == 0 ? 0 : 1;
}

// One utterance ready for the shared decoder, with the time its features and
// its encoder took.
struct EncodedUtterance {
    transcribe::audio_lm::Utterance u;
    int32_t n_ctx = 0, eos = 0;
    const transcribe::audio_lm::Family * family = nullptr;
    const transcribe::audio_lm::DecoderView * view = nullptr;
    const transcribe::BackendPlan * plan = nullptr;
    double mel_ms = 0, enc_ms = 0;
};

// The decoder's side of an utterance of a family whose model keeps the shared
// decoder (`decoder`, `plan`, hp.dec_max_position_embeddings,
// hp.eos_token_id) and whose session keeps the audio rows (`audio`).
template <class Model, class Session>
void use_decoder(EncodedUtterance & e, const Model & m, const Session & s,
                 const transcribe::audio_lm::Family & family) {
    e.u.audio = s.audio.data();
    e.n_ctx = m.hp.dec_max_position_embeddings, e.eos = m.hp.eos_token_id;
    e.family = &family, e.view = &m.decoder, e.plan = &m.plan;
}

// A family's encoder on the audio, up to the decoder's input; false on failure.
using EncodeUtterance = std::function<bool(transcribe_session *, const std::vector<float> &, EncodedUtterance &)>;

// One thread count: the family's encoder on o.seconds of test audio, then
// the shared decoder over the utterance's prompt with a budget of o.steps + 1
// tokens; a warm-up, then the best of o.reps runs. Prints the encoder's
// real-time factor, the prefill and step rates, the peak memory against the
// model file, CPU use and the load average. 0 on success.
inline int decoder_rate_config(const DecoderBenchOptions & o, const std::string & family, const std::string & path,
                               int threads, const EncodeUtterance & encode) {
    namespace alm = transcribe::audio_lm;
    struct Figures {
        double mel_ms = 0, enc_ms = 0;
        int32_t prompt = 0, steps = 0;
        double prefill_ms = 0, steps_ms = 0;
    };
    if (!o.log) transcribe_log_set(transcribe_log_disabled, nullptr);
    const double load0 = load_average();
    BenchSession bs;
    if (!bs.open(path, threads)) return 1;
    const std::vector<float> pcm = speech_like_audio(o.seconds);
    const alm::DecoderView * view = nullptr;  // the decoder whose weights a step reads
    auto run_once = [&](Figures & f) {
        EncodedUtterance e;
        if (!encode(bs.session, pcm, e)) return false;
        view = e.view;
        auto & s = static_cast<alm::Session &>(*bs.session);
        alm::Decoded d;
        if (alm::decode_greedy(s, *e.family, *e.view, *e.plan, e.u, e.n_ctx, o.steps + 1, e.eos, d)) return false;
        f.mel_ms = e.mel_ms, f.enc_ms = e.enc_ms;
        f.prompt = s.stats.prompt_tokens;
        f.prefill_ms = s.stats.prefill_us / 1000.0;
        f.steps = s.stats.steps;
        f.steps_ms = s.stats.steps_us / 1000.0;
        bs.session->release_scratch();
        return true;
    };
    Figures best, r;
    if (!run_once(r)) return 1;  // warm-up
    best = r;
    const double cpu0 = cpu_seconds();
    const auto w0 = std::chrono::steady_clock::now();
    for (int i = 0; i < o.reps; ++i) {
        if (!run_once(r)) return 1;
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
    print_step_floor("            ", *view, threads, best.steps_ms, best.steps);
    std::printf("            peak RSS %.0f MiB  model file %.0f MiB  ratio %.2f  (load %.1f s)  %.1f threads busy  "
                "load average %.1f before, %.1f after\n",
                rss / 1048576.0, fsz / 1048576.0, static_cast<double>(rss) / static_cast<double>(fsz), bs.load_s, busy,
                load0, load_average());
    std::fflush(stdout);
    return 0;
}

// The main of a benchmark of families measured by decoder_rate_config: the
// command line over the defaults, then every family named (all of
// `encoders` by default) with its encoder.
inline int decoder_rate_main(int argc, char ** argv, const char * program,
                             const std::vector<std::pair<std::string, EncodeUtterance>> & encoders) {
    std::vector<std::string> known;
    for (const auto & e : encoders) known.push_back(e.first);
    DecoderBenchOptions o;
    o.families = known;
    if (!parse_decoder_bench_options(argc, argv, program, o)) return 2;
    auto run = [&](const std::string & family, const std::string & path, int threads) {
        for (const auto & e : encoders) {
            if (e.first == family) return decoder_rate_config(o, family, path, threads, e.second);
        }
        return 2;
    };
    return run_per_thread_count(o, program, known, run);
}

}  // namespace bench
