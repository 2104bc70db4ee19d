// Speed and memory of the voxtral families on real-size model files
// (voxtral: encoder 32 x 1280, decoder 30 x 3072; voxtral_realtime: encoder
// 32 x 1280, decoder 26 x 3072; random Q8_0 weights).
//
// voxtral: the encoder's real-time factor on one utterance, the prefill rate
// over its prompt and the step rate beside the step's memory floor.
// voxtral_realtime: an offline run without speculation: the encoder's
// real-time factor, the prompt's prefill and the one-token steps (one per
// audio position) beside their memory floor. With --stream also the offline
// runs with speculation and a live stream fed in 4000-sample pieces with the
// default 1000 ms step: the time of each feed that ran a pass (the latency
// per chunk) and of the finalisation. Every configuration runs in its own
// child process so that its peak resident memory is its own; --reps measured
// runs follow a warm-up (voxtral; --no-warm-up leaves it out, as the prefill
// reads every weight before the steps) and the best is printed.
//
//   bench_voxtral [--family voxtral|voxtral_realtime] [--threads 2,8] [--seconds 10] [--steps 16]
//                 [--reps 1] [--stream] [--no-warm-up] [--model-dir DIR] [--log]
//
// Without --model-dir the files are used from the cache folder
// ($OSSLER_CACHE or ~/.cache/ossler)/bench/<family>-q8_0.gguf and written
// there first when missing (a few minutes each, 3 to 5 GB). Figures come
// with the machine's load average before and after.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "arch/voxtral/voxtral.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "audio_lm/decode.h"
#include "decoder_rate.h"
#include "transcribe.h"

namespace {

using bench::ms_since;
using Options = bench::DecoderBenchOptions;
using Clock = std::chrono::steady_clock;
namespace vx = transcribe::voxtral;
namespace vr = transcribe::voxtral_realtime;

// voxtral: the encoder over the audio's windows, then the decoder over the
// transcription prompt with a budget of `steps` + 1 tokens; a warm-up (unless
// `warm_up` is false: the prefill reads every weight before the steps), then
// the best of o.reps runs.
bool bench_voxtral(transcribe_session * session, const Options & o, bool warm_up, const std::vector<float> & pcm) {
    auto & s = static_cast<vx::VoxtralSession &>(*session);
    const auto & m = static_cast<const vx::VoxtralModel &>(*s.model);
    double best_enc = 0, best_prefill = 0, best_steps = 0, mel = 0;
    int32_t prompt = 0, steps = 0;
    for (int rep = warm_up ? 0 : 1; rep <= o.reps; ++rep) {
        int32_t n_audio = 0;
        auto t0 = Clock::now();
        if (vx::encode_utterance(s, m, pcm.data(), static_cast<int32_t>(pcm.size()), n_audio)) return false;
        const double enc_ms = ms_since(t0) - s.mel_us / 1000.0;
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
        const double prefill = s.stats.prefill_us / 1000.0, steps_ms = s.stats.steps_us / 1000.0;
        if (rep == 1 || enc_ms < best_enc) best_enc = enc_ms, mel = s.mel_us / 1000.0;
        if (rep == 1 || prefill < best_prefill) best_prefill = prefill;
        if (rep == 1 || (s.stats.steps == steps && steps_ms < best_steps)) best_steps = steps_ms;
        prompt = s.stats.prompt_tokens;
        if (rep == 1) steps = s.stats.steps;
    }
    std::printf("voxtral          encoder RTF %.3f (%.0f ms for %.0f s, features %.0f ms)  prefill %d tokens %.0f ms = "
                "%.0f tokens/s  decode %d steps %.0f ms = %.2f tokens/s\n",
                best_enc / (o.seconds * 1000.0), best_enc, o.seconds, mel, prompt, best_prefill,
                prompt / (best_prefill / 1000.0), steps, best_steps, steps / (best_steps / 1000.0));
    bench::print_step_floor("                 ", m.decoder, s.n_threads, best_steps, steps);
    return true;
}

// Bytes of weights one voxtral_realtime step reads: every decoder layer's
// matrices and norms, the final norm and the output head (the token table).
// The delay conditioning's matrices are applied once per delay, not per step.
double realtime_step_bytes(const vr::Model & m) {
    double bytes = bench::tensors_bytes({m.w.token_embd, m.w.output_norm});
    for (const vr::DecBlock & b : m.w.dec) {
        bytes += bench::tensors_bytes({b.norm_attn, b.norm_ffn, b.q, b.k, b.v, b.o, b.down});
        bytes += b.gate_up ? bench::tensor_bytes(b.gate_up) : bench::tensors_bytes({b.gate, b.up});
    }
    return bytes;
}

// One offline voxtral_realtime run with `n_spec` proposals; false on failure.
bool run_offline(transcribe_session * s, const std::vector<float> & pcm, int32_t n_spec, double & total_ms) {
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
    rp.draft_tokens = n_spec;
    const auto t0 = Clock::now();
    if (transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &rp) != TRANSCRIBE_STATUS_OK) return false;
    total_ms = ms_since(t0);
    return true;
}

// voxtral_realtime: o.reps offline runs without speculation (the best
// step time is kept; the encoder and the prefill before the steps read every
// weight first); with --stream then the runs with speculation and a live
// stream in 4000-sample pieces.
bool bench_realtime(transcribe_session * s, const Options & o, bool stream, const std::vector<float> & pcm) {
    const auto & vs = static_cast<const vr::Session &>(*s);
    const auto & m = static_cast<const vr::Model &>(*vs.model);
    double total = 0, best_step_ms = 0, steps_ms = 0;
    int32_t steps = 0;
    for (int rep = 0; rep < o.reps; ++rep) {
        if (!run_offline(s, pcm, 0, total)) return false;
        const int32_t n = vs.decoder_evaluations;
        const double step_ms = n > 0 ? vs.steps_us / 1000.0 / n : 0.0;
        if (rep == 0 || step_ms < best_step_ms) best_step_ms = step_ms, steps = n, steps_ms = vs.steps_us / 1000.0;
        std::printf("voxtral_realtime offline: %.0f ms (RTF %.3f)  features %.0f ms  encoder %.0f ms (RTF %.3f)  "
                    "decoder %.0f ms: prefill %d tokens %.0f ms = %.0f tokens/s, %d steps in %.0f ms = %.1f steps/s\n",
                    total, total / (o.seconds * 1000.0), vs.mel_us / 1000.0, vs.encode_us / 1000.0,
                    vs.encode_us / 1000.0 / (o.seconds * 1000.0), vs.decode_us / 1000.0, vs.prompt_tokens,
                    vs.prefill_us / 1000.0, vs.prompt_tokens / (vs.prefill_us / 1e6), n, vs.steps_us / 1000.0,
                    n / (vs.steps_us / 1e6));
    }
    bench::print_floor_of("                 ", realtime_step_bytes(m), vs.n_threads, steps_ms, steps);
    if (!stream) return true;
    for (int32_t n_spec : {1, 8}) {
        if (!run_offline(s, pcm, n_spec, total)) return false;
        const int32_t positions = static_cast<int32_t>(vs.offline_ids.size());
        std::printf("voxtral_realtime offline n_spec %d: %.0f ms (RTF %.3f)  decoder %d positions in %d evaluations, "
                    "%.0f ms = %.1f positions/s\n",
                    n_spec, total, total / (o.seconds * 1000.0), positions, vs.decoder_evaluations,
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

int run_config(const Options & o, bool stream, bool warm_up, const std::string & family, const std::string & path,
               int threads) {
    if (!o.log) transcribe_log_set(transcribe_log_disabled, nullptr);
    const double load0 = bench::load_average();
    bench::BenchSession bs;
    if (!bs.open(path, threads)) return 1;
    const std::vector<float> pcm = bench::speech_like_audio(o.seconds);
    std::printf("--- %s, %d threads\n", family.c_str(), threads);
    const bool ok = family == "voxtral" ? bench_voxtral(bs.session, o, warm_up, pcm) : bench_realtime(bs.session, o, stream, pcm);
    if (!ok) {
        std::fprintf(stderr, "%s: run failed\n", family.c_str());
        return 1;
    }
    bench::print_memory_line("    ", bench::peak_rss(), path, bs.load_s, load0);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    const std::vector<std::string> known = {"voxtral", "voxtral_realtime"};
    Options o;
    o.families = known;
    o.threads = {2, 8};
    o.steps = 16;
    o.reps = 1;
    bool stream = false, no_warm_up = false;
    o.extra = {{"--stream", nullptr, &stream}, {"--no-warm-up", nullptr, &no_warm_up}};
    o.extra_usage = " [--stream] [--no-warm-up]";
    if (!bench::parse_decoder_bench_options(argc, argv, "bench_voxtral", o)) return 2;
    return bench::run_per_thread_count(o, "bench_voxtral", known,
                                       [&](const std::string & family, const std::string & path, int threads) {
                                           return run_config(o, stream, !no_warm_up, family, path, threads);
                                       });
}
