// The voxtral family: a whisper-style audio encoder (two convolutions,
// learned positions, pre-norm transformer blocks with GELU) over fixed
// windows, a two-layer projector that folds `downsample_factor` encoder frames
// into one decoder embedding, and a causal language model (the shared decoder
// of audio_lm/, with its own output matrix) that writes the transcript, a
// translation or the answer to a free instruction after the control tokens
// "[INST]", "[BEGIN_AUDIO]", "[/INST]" and "[TRANSCRIBE]".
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

namespace transcribe::voxtral {

extern const ArchOps arch;
// Messages and names of the family's decoder graphs and decode.
const audio_lm::Family & family();

inline constexpr const char * k_default_variant = "voxtral-mini-3b-2507";
inline constexpr const char * k_tag = "voxtral";

// Tokens kept free in the decoder context for the prompt and for the output.
inline constexpr int32_t k_prompt_reserve = 16;
inline constexpr int32_t k_output_reserve = 448;

// The encoder and decoder keys, the tokenizer's figures and the front end's
// keys (the base structs) with the family's own.
struct VoxtralHParams : audio_lm::EncoderKeys, audio_lm::DecoderHParams, audio_lm::TokenizerIds, kit::MelWindowKeys {
    // encoder: the shared keys and
    int32_t enc_head_dim = 0;
    // projector
    int32_t proj_downsample_factor = 0;
    int32_t proj_input_dim = 0;
    std::string proj_hidden_act;
    // decoder: the shared keys (tie_word_embeddings is stored only: the
    // output matrix is always its own)
    int32_t audio_token_id = 0;
    // From the tokenizer after loading: the ids of the base struct and
    int32_t pad_token_id = -1;  // stays -1
    // front end: the shared keys, after their type
    std::string frontend_type;
};

// One encoder block (pre-norm transformer layer, biases except on the key).
using VoxtralEncBlock = audio_lm::EncoderBlock;

using VoxtralDecBlock = audio_lm::DecoderBlock;

struct VoxtralWeights {
    ggml_tensor * conv0_w = nullptr, * conv0_b = nullptr;  // [3, mels, d], [d]
    ggml_tensor * conv1_w = nullptr, * conv1_b = nullptr;  // [3, d, d], [d]
    ggml_tensor * pos_emb = nullptr;                       // [d, max_source_positions]
    ggml_tensor * ln_post_w = nullptr, * ln_post_b = nullptr;
    std::vector<VoxtralEncBlock> enc;
    ggml_tensor * proj1_w = nullptr;  // [input_dim, H]
    ggml_tensor * proj2_w = nullptr;  // [H, H]
    ggml_tensor * token_embd = nullptr;  // [H, V]
    ggml_tensor * output = nullptr;      // [H, V]
    std::vector<VoxtralDecBlock> dec;
    ggml_tensor * output_norm = nullptr;  // [H]
};

// Ids of the prompt's control tokens, -1 until resolved.
struct PromptSpecials {
    int32_t bos = -1;
    int32_t inst = -1;         // "[INST]"
    int32_t begin_audio = -1;  // "[BEGIN_AUDIO]"
    int32_t inst_end = -1;     // "[/INST]"
    int32_t transcribe = -1;   // "[TRANSCRIBE]"
    int32_t eos = -1;
};

struct VoxtralModel : audio_lm::Model<VoxtralHParams, VoxtralWeights> {
    PromptSpecials specials;
};

using VoxtralSession = audio_lm::Session;

// ---- audio encoder and projector

// Window arithmetic of the hyper-parameters.
struct WindowFigures {
    int64_t W = 0;  // samples per window
    int32_t F = 0;  // mel frames per window
    int32_t q = 0;  // audio tokens per window (0 when the projector figures are unusable)
};
WindowFigures window_figures(const VoxtralHParams & hp);
// Windows that n samples start: ceil(n / W), at least 1.
int32_t window_count(int64_t n, int64_t W);

struct EncoderGraph {
    ggml_tensor * in = nullptr;        // "enc.mel.in" [mels, F]
    ggml_tensor * out = nullptr;       // "proj.out" [H, q]
    ggml_tensor * enc_out = nullptr;   // "enc.out" [d, F / 2]
    ggml_tensor * proj_out = nullptr;  // the same tensor as out, kept for dumps
    std::vector<ggml_tensor *> blocks;
    ggml_cgraph * graph = nullptr;
};

struct BatchedEncoderGraph {
    ggml_tensor * in = nullptr;   // "enc.mel.in.batched" [mels, F, n_windows]
    ggml_tensor * out = nullptr;  // "proj.out.batched" [H, q, n_windows]
    ggml_cgraph * graph = nullptr;
};

// cpu_gelu: GELUs in the CPU's fast exact form (runtime/gelu_erf.h).
EncoderGraph build_encoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                 int32_t n_mel_frames, bool flash, bool cpu_gelu = false);
BatchedEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const VoxtralWeights & w,
                                                const VoxtralHParams & hp, int32_t n_mel_frames, int32_t n_windows,
                                                bool flash, bool cpu_gelu = false);

// The encoding stage of a run: windows, features, one graph per window;
// leaves K * q rows of the decoder width in s.audio and their count in
// n_audio.
transcribe_status encode_utterance(VoxtralSession & s, const VoxtralModel & m, const float * pcm, int32_t n_samples,
                                   int32_t & n_audio);

// ---- prompts and decoding

struct LanguageName {
    const char * code;
    const char * name;
};
extern const LanguageName k_lang_names[8];

// "Translate this to <name>." for a target code (English when none).
std::string translation_instruction(const char * target);
// Whether the run takes the instruction layout, with its text in `out`.
bool instruct_instruction(const transcribe_run_params * params, std::string & out);

transcribe_status build_transcription_prompt(const VoxtralModel & m, const char * language, int32_t n_audio,
                                             std::vector<int32_t> & ids, int32_t & audio_start, int32_t & n_after);
transcribe_status build_instruct_prompt(const VoxtralModel & m, const std::string & text, int32_t n_audio,
                                        std::vector<int32_t> & ids, int32_t & audio_start, int32_t & n_after);

// The decoding figures of one run of prompt length T with n_audio audio
// tokens: the context limit, the generation allowance and the output budget.
struct DecodeFigures {
    int32_t L = 0;
    int32_t G = 0;
    int32_t B = 0;
};
DecodeFigures decode_figures(int32_t requested_ctx, int32_t max_positions, int32_t T, int32_t n_audio, bool instruct);

// The "input too long" refusal (17): logged with `who` ("voxtral run", or
// "voxtral run_batch: utterance %d").
void log_too_long(const char * who, int32_t n_audio, int32_t T, int32_t L);

// ---- operation table slots

transcribe_status read_voxtral_hparams(const gguf_context * ctx, VoxtralHParams & hp);
transcribe_status build_voxtral_weights(ggml_context * ctx, const VoxtralHParams & hp, VoxtralWeights & w);
uint64_t voxtral_max_audio_ms(const VoxtralHParams & hp);
transcribe_status resolve_specials(const Tokenizer & tok, const VoxtralHParams & hp, PromptSpecials & out);
void apply_family_invariants(transcribe_model & m);

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);

// Whether this model's graphs may use the CPU's fast GELU.
bool cpu_gelu(const VoxtralModel & m);

}  // namespace transcribe::voxtral
