// The qwen3_asr family: a convolutional, chunked audio encoder whose output
// rows take the place of audio placeholder tokens in a chat prompt read by a
// Qwen3-style causal language model (the shared decoder of audio_lm/).
//
// Audio: log-mel features are cut into chunks of 2 * n_window frames; a
// stem of three stride-2 convolutions shrinks each chunk by 8 in time and
// projects it to the encoder width; a transformer with per-chunk sinusoidal
// positions attends over all audio tokens of the utterance; two projections
// map them to the decoder width. One audio token stands for 8 mel frames.
//
// Shapes are innermost first (ggml order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/kit/mel_keys.h"
#include "audio_lm/decoder.h"
#include "audio_lm/encoder_block.h"
#include "audio_lm/family.h"
#include "audio_lm/load_keys.h"
#include "audio_lm/model.h"
#include "audio_lm/session.h"
#include "core/model.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/loader.h"
#include "transcribe.h"

namespace transcribe::qwen3_asr {

extern const ArchOps arch;
// Messages and names of the family's decoder graphs and decode.
const audio_lm::Family & family();

inline constexpr const char * k_default_variant = "qwen3-asr";
inline constexpr const char * k_tag = "qwen3_asr";

// The encoder and decoder keys, the tokenizer's figures and the front end's
// keys (the base structs) with the family's own.
struct QwenAsrHParams : audio_lm::EncoderKeys, audio_lm::DecoderHParams, audio_lm::TokenizerIds, kit::MelWindowKeys {
    // encoder: the shared keys and
    int32_t enc_downsample_hidden = 0;
    int32_t enc_output_dim = 0;
    int32_t enc_n_window = 0;
    int32_t enc_n_window_infer = 0;
    int32_t enc_conv_chunksize = 0;
    int32_t dec_mrope_t = 0;
    int32_t dec_mrope_h = 0;
    int32_t dec_mrope_w = 0;
    bool dec_mrope_interleaved = true;
    int32_t audio_token_id = 0;
    int32_t audio_start_token_id = 0;
    int32_t audio_end_token_id = 0;
    // From the tokenizer after loading: the ids of the base struct and
    int32_t pad_token_id = -1;  // stays -1
    std::string frontend_type;  // then the front end's shared keys
};

// One encoder block (pre-norm transformer layer with biases, GELU).
using QwenAsrEncBlock = audio_lm::EncoderBlock;

using QwenAsrDecBlock = audio_lm::DecoderBlock;

struct QwenAsrWeights {
    ggml_tensor * conv0_w = nullptr, * conv0_b = nullptr;  // [3, 3, 1, C], [C]
    ggml_tensor * conv1_w = nullptr, * conv1_b = nullptr;  // [3, 3, C, C], [C]
    ggml_tensor * conv2_w = nullptr, * conv2_b = nullptr;
    ggml_tensor * conv_out = nullptr;  // [C * F', d]
    std::vector<QwenAsrEncBlock> enc;
    ggml_tensor * ln_post_w = nullptr, * ln_post_b = nullptr;  // [d]
    ggml_tensor * proj1_w = nullptr, * proj1_b = nullptr;      // [d, d], [d]
    ggml_tensor * proj2_w = nullptr, * proj2_b = nullptr;      // [d, O], [O]
    ggml_tensor * token_embd = nullptr;                        // [H, V], also the output head
    std::vector<QwenAsrDecBlock> dec;
    ggml_tensor * output_norm = nullptr;  // [H]
};

// Ids of the chat template's pieces, -1 until resolved.
using ChatTokens = audio_lm::ChatTokens;

struct QwenAsrModel : audio_lm::Model<QwenAsrHParams, QwenAsrWeights> {
    std::string chat_template;  // stored, never interpreted
    ChatTokens chat;
};

struct QwenAsrSession : audio_lm::Session {
    // Encoder phase of the last one-shot run, for the profile lines.
    int64_t enc_build_us = 0;    // stem, graph, allocation and uploads
    int64_t enc_compute_us = 0;  // the transformer
    int64_t enc_read_us = 0;     // embeddings to the host
};

// ---- audio encoder

// Chunk arithmetic of one utterance.
struct EncoderTiming {
    int32_t n_frames = 0;
    int32_t chunk_frames = 0;  // 2 * n_window
    int32_t n_chunks = 0;
    int32_t last_chunk_frames = 0;
    int32_t tokens_per_chunk = 0;
    int32_t last_chunk_tokens = 0;
    int32_t padded_tokens = 0;
    int32_t valid_tokens = 0;
    int32_t aftercnn_total = 0;
};

// Length left by three convolutions of kernel 3, stride 2 and border 1.
int32_t aftercnn_len(int32_t n);
EncoderTiming compute_encoder_timing(int32_t n_frames, const QwenAsrHParams & hp);
// n_chunks blocks of n_mels x chunk_frames, zero beyond the last chunk's frames.
void pack_mel_chunks(const float * mel, int32_t n_mels, int32_t n_frames, const EncoderTiming & t,
                     std::vector<float> & out);
// Row p: sin(p * exp(inc * j)) in column j, cos in column half + j.
std::vector<float> build_sinusoid_pe(int32_t channels, int32_t length, double max_timescale);

struct SubsampleGraph {
    ggml_tensor * in = nullptr;   // "enc.mel_in" [chunk_frames, num_mel_bins, 1, g]
    ggml_tensor * out = nullptr;  // "enc.subsample.pass" [d, tokens_per_chunk, g]
    ggml_cgraph * graph = nullptr;
};

struct EncoderGraph {
    ggml_tensor * in = nullptr;   // "enc.subsample.out" [d, tokens_per_chunk, n_chunks]
    ggml_tensor * pos = nullptr;  // "enc.pos_emb.in" [d, tokens_per_chunk]
    ggml_tensor * out = nullptr;  // "enc.proj.out" [O, valid_tokens]
    ggml_tensor * pos_add = nullptr;
    ggml_tensor * block0 = nullptr;
    ggml_tensor * block_last = nullptr;
    ggml_tensor * ln_post = nullptr;
    ggml_cgraph * graph = nullptr;
    EncoderTiming timing;
};

struct BatchedEncoderGraph {
    ggml_tensor * in = nullptr;    // "enc.subsample.out" [d, tokens_per_chunk, n * max_chunks]
    ggml_tensor * pos = nullptr;   // "enc.pos_emb.in" [d, tokens_per_chunk]
    ggml_tensor * mask = nullptr;  // "enc.attn_mask.in" [g, g, 1, n], F16 with flash, else F32
    ggml_tensor * out = nullptr;   // "enc.proj.out" [O, g, n]
    ggml_cgraph * graph = nullptr;
    int32_t n = 0, max_chunks = 0, tokens_per_chunk = 0, g = 0;
};

// cpu_gelu: GELUs as the CPU's fast exact form (runtime/gelu_erf.h).
SubsampleGraph build_subsample_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                     int32_t n_chunks, bool cpu_gelu);
EncoderGraph build_encoder_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                 const EncoderTiming & t, bool flash, bool cpu_gelu);
BatchedEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const QwenAsrWeights & w,
                                                const QwenAsrHParams & hp, int32_t tokens_per_chunk,
                                                int32_t max_chunks, int32_t n, bool flash, bool cpu_gelu);
// x [d, T, B] -> [d, T, B]; mask null for none.
ggml_tensor * build_enc_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mask, const QwenAsrEncBlock & b,
                              int32_t d_model, int32_t n_heads, bool flash, bool cpu_gelu);

// The stem over n_chunks packed chunks (512 per graph): out gets
// n_chunks * tokens_per_chunk * d_model floats.
transcribe_status run_subsample(QwenAsrSession & s, const QwenAsrModel & m, const float * packed, int32_t n_chunks,
                                const EncoderTiming & t, std::vector<float> & out);

// Encoder phase of the one-shot run, in two halves around the early length
// check: features and timing, then the graphs, leaving s.audio filled with
// n_audio rows of output_dim floats.
transcribe_status encode_features(QwenAsrSession & s, const QwenAsrModel & m, const float * pcm, int32_t n_samples,
                                  EncoderTiming & t);
transcribe_status encode_audio(QwenAsrSession & s, const QwenAsrModel & m, const EncoderTiming & t,
                               int32_t & n_audio);

// Batch encoding: features of every utterance in parallel, then one encoder
// graph over all valid ones (each attends only to its own audio tokens).
// An utterance without samples or features stays invalid with INVALID_ARGUMENT; one whose audio tokens exceed
// `admissible` gets INPUT_TOO_LONG (logged).
struct BatchEncoded {
    std::vector<uint8_t> valid;
    std::vector<transcribe_status> status;
    std::vector<std::vector<float>> audio;  // n_audio rows of output_dim each
    std::vector<int32_t> n_audio;
    int64_t mel_us = 0;  // summed feature time
    int64_t enc_us = 0;  // stem and encoder graph
};
transcribe_status encode_all_batched(QwenAsrSession & s, const QwenAsrModel & m, const float * const * pcm,
                                     const int32_t * n_samples, int32_t n, int32_t admissible, BatchEncoded & out);

// ---- prompt and decoding

struct LanguageName {
    const char * code;
    const char * name;
};
extern const LanguageName k_qwen3_asr_language_names[30];

transcribe_status encode_language_prefix(const Tokenizer & tok, const char * language, std::vector<int32_t> & out);
transcribe_status encode_system_context(const Tokenizer & tok, const transcribe_run_params * params, int32_t budget,
                                        std::vector<int32_t> & out);
void build_prompt_tokens(const QwenAsrHParams & hp, const ChatTokens & chat, int32_t n_audio,
                         const std::vector<int32_t> & system_ids, const std::vector<int32_t> * hint_ids,
                         std::vector<int32_t> & out, std::vector<int64_t> & audio_positions);
// The transcript after "<asr_text>" (the whole text without it) and, when
// `detect`, the language named before it ("" when none of the table).
std::string extract_transcript(const std::string & raw, bool detect, std::string & language);

// ---- operation table slots

transcribe_status read_qwen3_asr_hparams(const gguf_context * ctx, QwenAsrHParams & hp);
transcribe_status build_qwen3_asr_weights(ggml_context * ctx, const QwenAsrHParams & hp, QwenAsrWeights & w);
void apply_family_invariants(transcribe_model & m);

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);

// Whether the GELUs of this model's graphs may use the CPU's fast form.
bool cpu_gelu(const QwenAsrModel & m);

}  // namespace transcribe::qwen3_asr
