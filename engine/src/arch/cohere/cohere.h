// The cohere family (architecture "cohere_asr"): a multilingual attention
// encoder-decoder recogniser on the shared base (arch/encdec). Its own parts:
// the "stt.cohere.*" keys and tensor names, the encoder's query bias folded
// into the relative-position biases at load, a decoder head tied to the token
// embedding, and a fixed ten-token prompt naming the language.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/encdec/encdec.h"
#include "arch/kit/mel_keys.h"
#include "gguf.h"
#include "loader/loader.h"

namespace transcribe::cohere_asr {
extern const ArchOps arch;
}  // namespace transcribe::cohere_asr

namespace transcribe::cohere {

using cohere_asr::arch;

inline constexpr const char * k_default_variant = "cohere-asr";
inline constexpr int32_t k_prompt_tokens = 10;

// Filled from the GGUF keys in this order by read_cohere_hparams: the
// encoder's (encdec::EncoderKeys; use_bias is stored only, the networks
// always use every bias), then the fields, the front end's (kit::MelKeys)
// after frontend_type; the last three from the tokenizer by load.
struct CohereHParams : encdec::EncoderKeys<true>, kit::MelKeys {
    int32_t dec_n_layers = 0;
    int32_t dec_hidden = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_inner = 0;
    int32_t dec_max_seq_len = 0;
    std::string dec_activation;
    int32_t decoder_start_token_id = 0;  // stored; the prompt is built from texts
    bool head_log_softmax = true;
    bool head_tied = true;  // stored; the head is always the token embedding
    std::string frontend_type;
    int32_t vocab_size = 0;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
};

using CohereWeights = encdec::Weights;
using CohereBlock = encdec::EncoderBlock;
using CohereDecBlock = encdec::DecoderLayer;
using CohereKvCache = encdec::KvCache;

struct CohereModel : encdec::Model {
    CohereHParams hp;
};

struct CohereSession : encdec::Session {};

// The family's names and messages.
const encdec::Texts & texts();

transcribe_status read_cohere_hparams(const gguf_context * ctx, CohereHParams & hp);
// The shared base's sizes of these hyper-parameters.
encdec::Geometry geometry(const CohereHParams & hp);
transcribe_status build_cohere_weights(ggml_context * ctx, const CohereHParams & hp, CohereWeights & w);
void apply_family_invariants(CohereModel & model);
// Adds the encoder's query bias to both position biases of every block (in a
// buffer of its own) and drops it from the query projection.
transcribe_status fuse_encoder_q_bias(CohereModel & model);
int64_t cohere_max_audio_ms(const CohereHParams & hp);
int32_t cohere_predict_t_enc(int32_t n_mel_frames, int32_t factor);

// The prompt of a run: "▁", start of context, start of transcript, the
// undefined emotion, the language twice ("en" without one), punctuation on,
// no normalisation, no timestamps, no diarization. On a missing piece the
// text that was not found goes to `missing` and the result is empty.
std::vector<int32_t> build_prompt(const CohereModel & m, const transcribe_run_params * params, std::string & missing);

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);

}  // namespace transcribe::cohere
