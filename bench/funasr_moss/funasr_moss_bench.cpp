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
#include <chrono>
#include <string>
#include <vector>

#include "arch/funasr_nano/funasr_nano.h"
#include "arch/moss/moss.h"
#include "decoder_rate.h"
#include "transcribe.h"

namespace {

using bench::EncodedUtterance;
using bench::ms_since;
using Clock = std::chrono::steady_clock;
namespace fn = transcribe::funasr_nano;
namespace ms = transcribe::moss;

bool encode_funasr_nano(transcribe_session * session, const std::vector<float> & pcm, EncodedUtterance & e) {
    auto & s = static_cast<fn::FunAsrNanoSession &>(*session);
    const auto & m = static_cast<const fn::FunAsrNanoModel &>(*s.model);
    auto t0 = Clock::now();
    const int32_t T = m.fbank->compute(pcm.data(), pcm.size(), s.feats);
    if (T <= 0) return false;
    e.mel_ms = ms_since(t0);
    int32_t n_audio = 0;
    int64_t enc_us = 0;
    t0 = Clock::now();
    if (fn::encode_features(s, m, T, n_audio, enc_us, false)) return false;
    e.enc_ms = ms_since(t0);
    if (fn::build_funasr_nano_prompt(m.tok, m.chat, "", nullptr, false, n_audio, e.u.prompt, e.u.prefix)) return false;
    e.u.n_audio = n_audio;
    bench::use_decoder(e, m, s, fn::family());
    return true;
}

bool encode_moss(transcribe_session * session, const std::vector<float> & pcm, EncodedUtterance & e) {
    auto & s = static_cast<ms::MossSession &>(*session);
    const auto & m = static_cast<const ms::MossModel &>(*s.model);
    int32_t T_enc = 0;
    int64_t mel_us = 0, enc_us = 0;
    const auto t0 = Clock::now();
    if (ms::encode_one(s, m, pcm.data(), static_cast<int32_t>(pcm.size()), false, s.audio, T_enc, mel_us, enc_us)) {
        return false;
    }
    e.mel_ms = mel_us / 1000.0;
    e.enc_ms = ms_since(t0) - e.mel_ms;
    ms::build_prompt_tokens(m.hp, T_enc, e.u.prompt, e.u.audio_rows);
    e.u.prefix = static_cast<int32_t>(m.hp.prompt_prefix_tokens.size());
    e.u.n_audio = T_enc;
    bench::use_decoder(e, m, s, ms::family());
    return true;
}

}  // namespace

int main(int argc, char ** argv) {
    return bench::decoder_rate_main(argc, argv, "bench_funasr_moss",
                                    {{"funasr_nano", encode_funasr_nano}, {"moss", encode_moss}});
}
