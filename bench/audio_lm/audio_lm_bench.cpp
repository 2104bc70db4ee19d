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
#include <chrono>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "decoder_rate.h"
#include "transcribe.h"

namespace {

using bench::EncodedUtterance;
using bench::ms_since;
using Clock = std::chrono::steady_clock;
namespace qa = transcribe::qwen3_asr;
namespace cq = transcribe::canary_qwen;

bool encode_qwen3_asr(transcribe_session * session, const std::vector<float> & pcm, EncodedUtterance & e) {
    auto & s = static_cast<qa::QwenAsrSession &>(*session);
    const auto & m = static_cast<const qa::QwenAsrModel &>(*s.model);
    qa::EncoderTiming t;
    auto t0 = Clock::now();
    if (qa::encode_features(s, m, pcm.data(), static_cast<int32_t>(pcm.size()), t)) return false;
    e.mel_ms = ms_since(t0);
    int32_t n_audio = 0;
    t0 = Clock::now();
    if (qa::encode_audio(s, m, t, n_audio)) return false;
    e.enc_ms = ms_since(t0);
    std::vector<int64_t> positions;
    qa::build_prompt_tokens(m.hp, m.chat, n_audio, {}, nullptr, e.u.prompt, positions);
    e.u.prefix = static_cast<int32_t>(positions.front());
    e.u.n_audio = n_audio;
    bench::use_decoder(e, m, s, qa::family());
    return true;
}

bool encode_canary_qwen(transcribe_session * session, const std::vector<float> & pcm, EncodedUtterance & e) {
    auto & s = static_cast<cq::CanaryQwenSession &>(*session);
    const auto & m = static_cast<const cq::CanaryQwenModel &>(*s.model);
    int32_t n_mels = 0, frames = 0, n_audio = 0;
    auto t0 = Clock::now();
    if (m.mel->compute(pcm.data(), pcm.size(), s.mel, n_mels, frames, s.n_threads, 0)) return false;
    e.mel_ms = ms_since(t0);
    t0 = Clock::now();
    if (cq::encoder_pass(s, m, frames, n_audio)) return false;
    e.enc_ms = ms_since(t0);
    e.u.prompt = cq::build_prompt(m, n_audio);
    e.u.prefix = static_cast<int32_t>(m.prefix_ids.size());
    e.u.n_audio = n_audio;
    bench::use_decoder(e, m, s, cq::family());
    return true;
}

}  // namespace

int main(int argc, char ** argv) {
    return bench::decoder_rate_main(argc, argv, "bench_audio_lm",
                                    {{"qwen3_asr", encode_qwen3_asr}, {"canary_qwen", encode_canary_qwen}});
}
