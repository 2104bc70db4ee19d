// Every encoder on the fast paths the defaults take (packed int8 or float
// products, the CPU's own nodes where a family has them), run on 1, 2 and 3
// threads (as many of them as the process has processors): its output must
// keep its bits. The engine's nodes cut their work
// into chunks that compute the same values whichever thread takes them
// (products/node_share.h) and ggml's own nodes give each output row to one
// thread, so a transcript must not follow the processors a session was
// given. Matrices are Q8_0 (rows of whole blocks) beside F16 kernels, so
// that both packed products run; one case per family, its encoder's output
// as the family's session holds it after a run (for whisper, the cross
// cache its decoder reads, which it projects from the encoder output; for
// the CTC families, the logits of the run). The conformer encoders with the
// CPU's own nodes have their own case (fast_paths_conformer_test.cpp).
#include <gtest/gtest.h>


#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen.h"
#include "arch/cohere/cohere.h"
#include "arch/encdec/encdec.h"
#include "arch/funasr_nano/funasr_nano.h"
#include "arch/gigaam/gigaam.h"
#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/granite_nar/granite_nar.h"
#include "arch/granite_speech/granite_speech.h"
#include "arch/medasr/medasr.h"
#include "arch/moonshine/moonshine.h"
#include "arch/moonshine_streaming/moonshine_streaming.h"
#include "arch/moss/moss.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/sensevoice/sensevoice.h"
#include "arch/voxtral/voxtral.h"
#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "arch/whisper/whisper.h"
#include "arch_fixture.h"
#include "engine_test_support.h"
#include "ggml-backend.h"
#include "model_files.h"
#include "modelwriter.h"
#include "packed_case.h"
#include "profiles/cohere_profile.h"
#include "profiles/gigaam_profile.h"
#include "profiles/granite5_ctc_profile.h"
#include "profiles/granite_nar_profile.h"
#include "profiles/medasr_profile.h"
#include "profiles/moonshine.h"
#include "profiles/moonshine_streaming.h"
#include "profiles/moss.h"
#include "profiles/sensevoice_profile.h"
#include "profiles/whisper_profile.h"
#include "q8_tiny_models.h"
#include "same_bits.h"
#include "transcribe.h"

namespace {

using engine_test::ModelPtr;
using engine_test::SessionPtr;
using engine_test::TempDir;

// Every model here is seeded with 3.
template <class Build>
std::string write(const TempDir & dir, const std::string & name, Build build) {
    // The build argument is a template parameter, so a plain function such as q8_tiny::voxtral and
    // a captureless lambda that sets up a plan both fit.
    return engine_test::write_gguf(dir, name, 3, build);
}

// A chirp with a little noise.
std::vector<float> audio(double seconds) {
    // The sample count is the duration at 16000 samples per second, cut to a whole number:
    // audio(0.5) gives 8000 samples.
    std::vector<float> v(static_cast<size_t>(seconds * 16000));
    // The generator restarts from the same state in each call, so equal durations give equal
    // samples. The test depends on this: each thread count calls audio() afresh and must feed the
    // encoder the same input.
    uint32_t x = 7;
    for (size_t i = 0; i < v.size(); ++i) {
        // A linear congruential step; x is unsigned, so the overflow wraps modulo 2^32 and is well
        // defined.
        x = x * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        // The frequency heard is the derivative of the phase, 200 + 600t Hz: 200 Hz at the start,
        // 800 Hz after one second. The noise takes the upper 24 bits of x over 2^24, a value in
        // [0, 1), shifts it to be centred on zero and scales it to within 0.01 either way, so a
        // sample stays within about 0.31 of zero.
        v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (200 + 300 * t) * t) + 0.02 * ((x >> 8) / 16777216.0 - 0.5));
    }
    return v;
}

// A run of one second on `s`, then the output the session of type `Session`
// holds in `field`.
template <class Session, std::vector<float> Session::*field>
void run_second(transcribe_model *, transcribe_session * s, std::vector<float> & out) {
    // The status is asserted here, unlike in the entries whose random decoder may end a run early.
    // A failed assertion returns from this function only, with out untouched; the test's
    // ASSERT_NO_FATAL_FAILURE is what stops the case.
    ASSERT_EQ(engine_test::run_once(s, audio(1.0)).status, TRANSCRIBE_STATUS_OK);
    // The cast is unchecked, so the Session argument must be the type that the family's model
    // creates. The output is copied because the session goes away at the end of each pass over the
    // thread counts.
    out = static_cast<const Session &>(*s).*field;
}

// One row of the table the test walks. Both members are plain function pointers, so the lambdas
// given for them must capture nothing, and encode returns void because gtest's ASSERT macros need
// that.
struct Family {
    const char * name;
    // Writes the family's tiny model into the directory and returns the path to load.
    std::string (*write)(const TempDir &);
    // The encoder output of one run on the session `s` (made on the
    // thread count under test) of the model `m`.
    void (*encode)(transcribe_model * m, transcribe_session * s, std::vector<float> & out);
};

// The entries reach the encoder output in one of two ways. Some call the family's encoder
// functions directly and assert each status, which keeps the decoder out of the run; the others
// run a whole transcription and then read what the session kept. Durations differ per family, but
// an entry uses the same one for each thread count.
const Family kFamilies[] = {
    {"qwen3_asr",
     [](const TempDir & dir) {
         return write(dir, "qwen3.gguf", q8_tiny::qwen3_asr);
     },
     [](transcribe_model * m, transcribe_session * s, std::vector<float> & out) {
         namespace qa = transcribe::qwen3_asr;
         auto & session = static_cast<qa::QwenAsrSession &>(*s);
         const std::vector<float> pcm = audio(0.45);
         qa::EncoderTiming t;
         int32_t n_audio = 0;
         const auto & model = static_cast<const qa::QwenAsrModel &>(*m);
         // This has to come before encode_audio, which is given no samples and works from what
         // this step left behind.
         ASSERT_EQ(qa::encode_features(session, model, pcm.data(), static_cast<int32_t>(pcm.size()), t),
                   TRANSCRIBE_STATUS_OK);
         ASSERT_EQ(qa::encode_audio(session, model, t, n_audio), TRANSCRIBE_STATUS_OK);
         // Copied out, since the session holding it lives for one thread count only.
         out = session.audio;
     }},
    {"moss",
     [](const TempDir & dir) {
         return write(dir, "moss.gguf", [](modelwriter::GgufBuilder & b) {
             modelwriter::MossTiny spec;
             spec.matrix = GGML_TYPE_Q8_0;
             // The convolution kernels are set apart from the Q8_0 matrices so that the float
             // product runs beside the int8 one in the same encoder.
             spec.conv = GGML_TYPE_F16;
             modelwriter::build_moss_tiny(b, spec);
         });
     },
     [](transcribe_model * m, transcribe_session * s, std::vector<float> & out) {
         namespace mo = transcribe::moss;
         const std::vector<float> pcm = audio(0.7);
         int32_t T_enc = 0;
         int64_t mel_us = 0, enc_us = 0;
         // This encoder writes straight into out instead of a session field. The frame count and
         // the two timings are outputs the comparison has no use for; timings differ from run to
         // run in any case.
         ASSERT_EQ(mo::encode_one(static_cast<mo::MossSession &>(*s), static_cast<const mo::MossModel &>(*m),
                                  pcm.data(), static_cast<int32_t>(pcm.size()), false, out, T_enc, mel_us, enc_us),
                   TRANSCRIBE_STATUS_OK);
     }},
    {"voxtral",
     [](const TempDir & dir) {
         return write(dir, "voxtral.gguf", q8_tiny::voxtral);
     },
     [](transcribe_model * m, transcribe_session * s, std::vector<float> & out) {
         namespace vx = transcribe::voxtral;
         auto & session = static_cast<vx::VoxtralSession &>(*s);
         const std::vector<float> pcm = audio(0.3);
         int32_t n_audio = 0;
         ASSERT_EQ(vx::encode_utterance(session, static_cast<const vx::VoxtralModel &>(*m), pcm.data(),
                                        static_cast<int32_t>(pcm.size()), n_audio),
                   TRANSCRIBE_STATUS_OK);
         out = session.audio;
     }},
    {"canary_qwen",
     [](const TempDir & dir) {
         return write(dir, "canary_qwen.gguf", q8_tiny::canary_qwen);
     },
     [](transcribe_model * m, transcribe_session * s, std::vector<float> & out) {
         namespace cq = transcribe::canary_qwen;
         auto & session = static_cast<cq::CanaryQwenSession &>(*s);
         const auto & model = static_cast<const cq::CanaryQwenModel &>(*m);
         const std::vector<float> pcm = audio(0.61);
         int32_t n_mels = 0, frames = 0, n_audio = 0;
         // The features go into session.mel, and the frame count set here is what encoder_pass
         // takes next, so the two calls cannot be swapped.
         ASSERT_EQ(model.mel->compute(pcm.data(), pcm.size(), session.mel, n_mels, frames, 1, 0), TRANSCRIBE_STATUS_OK);
         ASSERT_EQ(cq::encoder_pass(session, model, frames, n_audio), TRANSCRIBE_STATUS_OK);
         out = session.audio;
     }},
    {"funasr_nano",
     [](const TempDir & dir) {
         return write(dir, "funasr.gguf", q8_tiny::funasr_nano);
     },
     [](transcribe_model * m, transcribe_session * s, std::vector<float> & out) {
         namespace fn = transcribe::funasr_nano;
         auto & session = static_cast<fn::FunAsrNanoSession &>(*s);
         const auto & model = static_cast<const fn::FunAsrNanoModel &>(*m);
         const std::vector<float> pcm = audio(0.7);
         // The front end returns the frame count rather than a status, so the first assertion of
         // this entry is the one on the encoder, which is given that count.
         const int32_t T = model.fbank->compute(pcm.data(), pcm.size(), session.feats);
         int32_t n_audio = 0;
         int64_t us = 0;
         ASSERT_EQ(fn::encode_features(session, model, T, n_audio, us, false), TRANSCRIBE_STATUS_OK);
         out = session.audio;
     }},
    {"granite_speech",
     [](const TempDir & dir) {
         return write(dir, "granite.gguf", q8_tiny::granite_speech);
     },
     [](transcribe_model * m, transcribe_session * s, std::vector<float> & out) {
         namespace gs = transcribe::granite;
         auto & session = static_cast<gs::GraniteSession &>(*s);
         const auto & model = static_cast<const gs::GraniteModel &>(*m);
         const std::vector<float> pcm = audio(0.7);
         int32_t T = 0;
         // Fills session.mel and sets T, both of which must be in place before encode_audio runs.
         ASSERT_EQ(gs::compute_mel_encoder_input(*model.mel, pcm.data(), static_cast<int32_t>(pcm.size()), 1,
                                                 session.mel, T),
                   TRANSCRIBE_STATUS_OK);
         ASSERT_EQ(gs::encode_audio(session, model, T, "test"), TRANSCRIBE_STATUS_OK);
         out = session.audio;
     }},
    {"cohere",
     [](const TempDir & dir) {
         return write(dir, "cohere.gguf", [](modelwriter::GgufBuilder & b) {
             modelwriter::cohere::build(b, q8_tiny::aed_plan(modelwriter::cohere::tiny_plan(), GGML_TYPE_Q8_0));
         });
     },
     [](transcribe_model *, transcribe_session * s, std::vector<float> & out) {
         // The status is dropped: how the decoder ends says nothing about the encoder output,
         // which is read from the session afterwards.
         engine_test::run_once(s, audio(0.9));  // a random decoder may stop on a repetition
         out = static_cast<const transcribe::encdec::Session &>(*s).enc_out;
     }},
    {"moonshine",
     [](const TempDir & dir) {
         return write(dir, "moonshine.gguf", [](modelwriter::GgufBuilder & b) {
             modelwriter::MoonshineTiny spec;
             spec.matrix_type = GGML_TYPE_Q8_0;
             modelwriter::build_moonshine_tiny(b, spec);
         });
     },
     [](transcribe_model *, transcribe_session * s, std::vector<float> & out) {
         engine_test::run_once(s, audio(0.8));  // a random decoder may stop on a repetition
         out = static_cast<const transcribe::moonshine::MoonshineSession &>(*s).enc_out;
     }},
    {"whisper",
     [](const TempDir & dir) {
         return write(dir, "whisper.gguf",
                      [](modelwriter::GgufBuilder & b) { modelwriter::build_whisper_story(b, GGML_TYPE_Q8_0); });
     },
     [](transcribe_model *, transcribe_session * s, std::vector<float> & out) {
         engine_test::run_once(s, audio(0.9));
         const auto & cache = static_cast<const transcribe::whisper::WhisperSession &>(*s).cache;
         // With the run's status dropped, this is the check that the encoder output was projected
         // into the cross cache; without it the values read next could be ones this run did not
         // write.
         ASSERT_TRUE(cache.cross_ready);
         out = engine_test::cross_values(cache);
     }},
    {"voxtral_realtime",
     [](const TempDir & dir) {
         return write(dir, "voxtral_realtime.gguf", q8_tiny::voxtral_realtime);
     },
     [](transcribe_model *, transcribe_session * s, std::vector<float> & out) {
         engine_test::run_once(s, audio(0.5));
         out = static_cast<const transcribe::voxtral_realtime::Session &>(*s).audio_embeds;
     }},
    {"moonshine_streaming",
     [](const TempDir & dir) {
         return write(dir, "moonshine_streaming.gguf", [](modelwriter::GgufBuilder & b) {
             modelwriter::MoonshineStreamingTiny spec;
             spec.matrix_type = GGML_TYPE_Q8_0;
             modelwriter::build_moonshine_streaming_tiny(b, spec);
         });
     },
     [](transcribe_model *, transcribe_session * s, std::vector<float> & out) {
         // By that ratio 1600 samples make 50 frames, 32 samples each, so 64 frames are used up at
         // 2048 samples, or 0.128 seconds. A longer signal needs a larger model.
         engine_test::run_once(s, audio(0.1));  // 50 encoder frames of the 64 the tiny model takes
         const auto & cache = static_cast<const transcribe::moonshine_streaming::MoonshineStreamingSession &>(*s).cache;
         ASSERT_TRUE(cache.cross_ready);
         out = engine_test::cross_values(cache);
     }},
    {"granite_nar",
     [](const TempDir & dir) {
         return write(dir, "granite_nar.gguf", [](modelwriter::GgufBuilder & b) {
             modelwriter::granite_nar::Plan plan = modelwriter::granite_nar::q8_plan();
             plan.bpe_output_dim = plan.vocab + 1;  // the blank and one class per decoder token
             modelwriter::granite_nar::build(b, plan);
         });
     },
     [](transcribe_model *, transcribe_session * s, std::vector<float> & out) {
         engine_test::run_once(s, audio(0.7));
         const auto & session = static_cast<const transcribe::granite_nar::GraniteNarSession &>(*s);
         out = session.captured;
         // Joined to the captured values so that one comparison covers both; a changed bit in
         // either part fails the case.
         out.insert(out.end(), session.audio_embd.begin(), session.audio_embd.end());
     }},
    // The CTC families: a run of one second, the output their session holds.
    {"gigaam",
     [](const TempDir & dir) {
         return write(dir, "gigaam.gguf", [](modelwriter::GgufBuilder & b) {
             modelwriter::gigaam::Plan plan;
             // Q8_0 stores a row in blocks of 32 values, so row lengths must be multiples of 32: a
             // width of 32 is one block, the feed-forward width of 64 two. Four heads split the
             // width into 8 values each.
             plan.d_model = 32;
             plan.heads = 4;
             plan.d_ff = 64;
             plan.matrix_type = GGML_TYPE_Q8_0;
             plan.conv_type = GGML_TYPE_F16;
             plan.head = "ctc";
             modelwriter::gigaam::build(b, plan);
         });
     },
     run_second<transcribe::gigaam::GigaamSession, &transcribe::gigaam::GigaamSession::enc_out>},
    {"medasr",
     [](const TempDir & dir) {
         return write(dir, "medasr.gguf", [](modelwriter::GgufBuilder & b) {
             modelwriter::medasr::Plan plan;
             plan.hidden = 32;
             plan.heads = plan.kv_heads = 4;
             // Heads times head_dim gives back the hidden width, 4 * 8 = 32; change one and the
             // others must follow.
             plan.head_dim = 8;
             plan.intermediate = 64;
             plan.mel_bins = plan.mels = 32;
             plan.sub_channels = 32;
             plan.matrix_type = GGML_TYPE_Q8_0;
             // Names the two pointwise kernels of each block, such as
             // enc.blocks.0.conv_pointwise1.weight, as F16 beside the Q8_0 matrices, so that the
             // float product has work too. The map must be filled before build reads the plan.
             for (uint32_t i = 0; i < plan.n_layers; ++i) {
                 for (const char * k : {"conv_pointwise1", "conv_pointwise2"}) {
                     plan.types["enc.blocks." + std::to_string(i) + "." + k + ".weight"] = GGML_TYPE_F16;
                 }
             }
             modelwriter::medasr::build(b, plan);
         });
     },
     run_second<transcribe::medasr::MedAsrSession, &transcribe::medasr::MedAsrSession::logits>},
    {"sensevoice",
     [](const TempDir & dir) {
         return write(dir, "sensevoice.gguf", [](modelwriter::GgufBuilder & b) {
             modelwriter::sensevoice::Plan plan;
             plan.d_model = 32;
             plan.d_ff = 64;
             plan.mels = 32;
             // Must follow the line that sets mels. As mels is 32, the product is a multiple of 32
             // for any lfr_m, so input rows stay whole blocks: an lfr_m of 7, say, would give 224
             // values, or 7 blocks.
             plan.d_input = plan.mels * plan.lfr_m;
             plan.matrix_type = GGML_TYPE_Q8_0;
             modelwriter::sensevoice::build(b, plan);
         });
     },
     run_second<transcribe::sensevoice::SenseVoiceSession, &transcribe::sensevoice::SenseVoiceSession::log_probs>},
    {"granite5_ctc",
     [](const TempDir & dir) {
         return write(dir, "granite5_ctc.gguf", [](modelwriter::GgufBuilder & b) {
             modelwriter::granite5_ctc::Plan plan;
             plan.hidden = 32;
             plan.heads = 4;
             plan.intermediate = 64;
             plan.matrix_type = GGML_TYPE_Q8_0;
             // This tensor and each block's relative position table are named as F32, exceptions
             // to the Q8_0 set for the matrices above.
             plan.types["enc.ctc_bypass.weight"] = GGML_TYPE_F32;
             for (uint32_t i = 0; i < plan.n_layers; ++i) {
                 plan.types["enc.blocks." + std::to_string(i) + ".attn.rel_pos_emb.weight"] = GGML_TYPE_F32;
             }
             modelwriter::granite5_ctc::build(b, plan);
         });
     },
     run_second<transcribe::granite5_ctc::Granite5CtcSession, &transcribe::granite5_ctc::Granite5CtcSession::logits>},
};

TEST(EncoderThreads, EveryEncoderGivesTheSameBitsOnAnyThreadCount) {
    for (const Family & f : kFamilies) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const std::string path = f.write(dir);
        // Loaded once per family, outside the thread loop, so that all sessions share the same
        // weights and a difference can come only from the run.
        ModelPtr m = engine_test::load_copied(path);
        ASSERT_NE(m, nullptr);
        // Must live across the whole thread loop: made anew for each session, it would have no
        // earlier output to compare with.
        engine_test::SameBitsAsTheFirstRun runs;
        // On a process with a single processor one count is left, so the encoder runs but there is
        // no second output to compare.
        for (int32_t threads : engine_test::thread_counts({1, 2, 3})) {
            SCOPED_TRACE(std::to_string(threads) + " thread(s)");
            // A new session for each count, so that no cache or buffer of an earlier run can stand
            // in for output this one failed to produce.
            SessionPtr s = engine_test::session(m.get(), threads, 1);  // F32 caches
            ASSERT_NE(s, nullptr);
            std::vector<float> got;
            // An ASSERT inside encode leaves only that function; this wrapper ends the test there,
            // before an empty or partial output is compared.
            ASSERT_NO_FATAL_FAILURE(f.encode(m.get(), s.get(), got));
            ASSERT_NO_FATAL_FAILURE(runs.take(got));
        }
    }
}

}  // namespace
