// The whisper family: an attention encoder-decoder recogniser over 30 s
// windows of log-mel features. Two convolutions and a transformer encoder
// turn a window of mel frames into encoder positions; a transformer decoder
// with a self-attention cache and cross-attention to the encoder writes text
// and timestamp tokens through a head tied to its token embedding. Windows
// are decoded one after another, each under a temperature fallback with the
// timestamp rules, and cut into timed segments.
//
// Models come from GGUF files (whisper_load) or from legacy .bin files
// (load_from_bin); both give the same WhisperModel.
//
// Shapes are written innermost first (ggml order). Times: a mel frame is
// 10 ms, a timestamp step 20 ms.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/kit/compute_ctx.h"
#include "arch/kit/frame_keys.h"
#include "arch/kit/loaded_model.h"
#include "arch/kit/decoded_text.h"
#include "backend/transcribe_backend.h"
#include "blocks/flat_kv.h"
#include "core/model.h"
#include "frontend/mel_frontend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "products/registry.h"
#include "loader/weights.h"
#include "text/tokenizer.h"
#include "transcribe.h"

namespace transcribe {
class Loader;
}

namespace transcribe::whisper {

extern const ArchOps arch;

inline constexpr const char * k_default_variant = "whisper";

// ---------------------------------------------------------------- hyper-parameters

// One field per key of the family's key table, named by the key's last
// component and filled in table order (see read_whisper_hparams).
struct WhisperHParams {
    struct Encoder {
        int32_t n_layers = 0;
        int32_t d_model = 0;
        int32_t n_heads = 0;
        int32_t ffn_dim = 0;
        int32_t num_mel_bins = 0;
        int32_t max_source_positions = 0;
        std::string activation;
    } encoder;
    struct Decoder {
        int32_t n_layers = 0;
        int32_t d_model = 0;
        int32_t n_heads = 0;
        int32_t ffn_dim = 0;
        int32_t max_target_positions = 0;
        int32_t vocab_size = 0;
        std::string activation;
        bool tie_word_embeddings = true;
        bool scale_embedding = false;
    } decoder;
    int32_t decoder_start_token_id = -1;
    int32_t no_timestamps_token_id = -1;
    int32_t sot_token_id = -1;
    int32_t transcribe_token_id = -1;
    int32_t translate_token_id = -1;
    int32_t prev_sot_token_id = -1;
    std::vector<int32_t> suppress_tokens;
    std::vector<int32_t> begin_suppress_tokens;
    // The shared frame keys (the base struct), read after the type.
    struct Frontend : kit::FrameKeys {
        std::string type;
        float f_min = 0.0f;
        float f_max = 0.0f;
        std::string pad_mode;
        bool center = true;
        std::string mel_norm;
        int32_t chunk_length = 0;
        int32_t n_samples = 0;      // samples per window; the run takes 480000 when not positive
        int32_t nb_max_frames = 0;  // mel frames per window; the run takes 3000 when not positive
    } frontend;
    struct Capability {
        bool lang_detect = false;
        bool translate = false;
        bool timestamps = false;
    } capability;
};

// ---------------------------------------------------------------- weights

struct WhisperEncBlock {
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * q_w = nullptr, * q_b = nullptr;
    ggml_tensor * k_w = nullptr;  // no key bias
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr, * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;  // [d, f], [f]
    ggml_tensor * fc2_w = nullptr, * fc2_b = nullptr;  // [f, d], [d]
};

struct WhisperDecBlock {
    ggml_tensor * norm_self_w = nullptr, * norm_self_b = nullptr;
    ggml_tensor * self_q_w = nullptr, * self_q_b = nullptr;
    ggml_tensor * self_k_w = nullptr;
    ggml_tensor * self_v_w = nullptr, * self_v_b = nullptr;
    ggml_tensor * self_out_w = nullptr, * self_out_b = nullptr;
    ggml_tensor * norm_cross_w = nullptr, * norm_cross_b = nullptr;
    ggml_tensor * cross_q_w = nullptr, * cross_q_b = nullptr;
    ggml_tensor * cross_k_w = nullptr;
    ggml_tensor * cross_v_w = nullptr, * cross_v_b = nullptr;
    ggml_tensor * cross_out_w = nullptr, * cross_out_b = nullptr;
    ggml_tensor * norm_ffn_w = nullptr, * norm_ffn_b = nullptr;
    ggml_tensor * fc1_w = nullptr, * fc1_b = nullptr;
    ggml_tensor * fc2_w = nullptr, * fc2_b = nullptr;
};

// Handles into the model's tensor context. The logits use the token
// embedding (tied head); there is no separate output projection.
struct WhisperWeights {
    ggml_tensor * mel_filterbank = nullptr;  // [n_fft/2 + 1, M]
    ggml_tensor * window = nullptr;          // [n_fft]
    ggml_tensor * conv0_w = nullptr;         // [3, M, d]
    ggml_tensor * conv0_b = nullptr;         // [d]
    ggml_tensor * conv1_w = nullptr;         // [3, d, d]
    ggml_tensor * conv1_b = nullptr;         // [d]
    ggml_tensor * enc_pos_emb = nullptr;     // [d, max_source_positions]
    ggml_tensor * enc_final_norm_w = nullptr, * enc_final_norm_b = nullptr;
    std::vector<WhisperEncBlock> enc;
    ggml_tensor * token_embd = nullptr;   // [d, V]
    ggml_tensor * dec_pos_emb = nullptr;  // [d, max_target_positions]
    ggml_tensor * dec_final_norm_w = nullptr, * dec_final_norm_b = nullptr;
    std::vector<WhisperDecBlock> dec;
};

// `packed`: the encoder's Q8_0 and F16 products.
struct WhisperModel : kit::LoadedModel {
    WhisperHParams hp;
    WhisperWeights w;
    std::vector<std::string> lang_codes;  // file order
    std::vector<int32_t> lang_tokens;     // one per code; only with language detection
    std::unique_ptr<MelFrontend> mel;     // present once install_mel_from_buffers succeeded
};

// ---------------------------------------------------------------- caches

// The encoder output of the current window on the primary back end.
struct WhisperEncOut {
    ggml_tensor * tensor = nullptr;  // "enc_out" F32 [d, T]
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    int32_t d = 0;
    int32_t T = 0;

    void free();
};

// Decoder caches: self keys and values, and the encoder output projected per
// decoder layer for cross-attention. One buffer holds the four 1-D tensors,
// all F32 or all F16; a position holds d values (its H head vectors).
//   single:  self  layer l at l * n_ctx * d, position p at + p * d
//            cross layer l at l * S * d (S = T_enc rounded up to 256; the
//            positions beyond T_enc are never written and always masked)
//   batched: self  layer l at l * B * n_ctx * d, sequence b at + b * n_ctx * d
//            cross layer l at l * B * T * d, sequence b at + b * T * d (S = T)
struct WhisperKvCache : blocks::FlatKv {
    int32_t n_ctx = 0;     // self-attention capacity in positions
    int32_t batch = 1;
    int32_t n_past = 0;    // positions written
    int32_t n_past_2 = 0;  // kept equal to n_past
    int32_t T_enc = 0;
    int32_t cross_stride = 0;
    bool cross_ready = false;

    // Frees buffer and context and resets everything but n_ctx.
    void free();
};

bool enc_out_init(WhisperEncOut & out, ggml_backend_t backend, int32_t d, int32_t T);
// Expects an empty cache (WhisperKvCache::free first). Type F32 or F16.
bool kv_cache_init(WhisperKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                   int32_t n_layers, ggml_type type);
bool kv_cache_init_batched(WhisperKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t d,
                           int32_t n_layers, int32_t batch, ggml_type type);

// ---------------------------------------------------------------- sessions

// Wall-clock counters of one run, per phase, for the TRANSCRIBE_PERF_DEBUG summary.
struct WhisperPerf {
    int32_t chunks = 0, encs = 0, crosses = 0, prompts = 0, steps = 0;
    int64_t enc_build = 0, enc_alloc = 0, enc_compute = 0, enc_tget = 0;
    int64_t cross_build = 0, cross_alloc = 0, cross_compute = 0;
    int64_t prompt_build = 0, prompt_alloc = 0, prompt_compute = 0, prompt_tget = 0, prompt_cpu = 0;
    int64_t step_build = 0, step_alloc = 0, step_compute = 0, step_tget = 0, step_cpu = 0;
    // host work split: suppression, timestamp rules, sampling, log-probability
    int64_t prompt_suppress = 0, prompt_ts = 0, prompt_sample = 0, prompt_logprob = 0;
    int64_t step_suppress = 0, step_ts = 0, step_sample = 0, step_logprob = 0;
};

struct WhisperSession : transcribe_session {
    ~WhisperSession() override;
    void on_scratch_released() override { compute_size = 0; }

    size_t compute_size = 0;  // capacity of compute_ctx, 0 when none is known
    WhisperEncOut enc_out;
    WhisperKvCache cache;
    bool enc_flash = true;
    bool dec_flash = true;

    // working state of the last run
    std::vector<float> mel;       // frames x mel bins, frame-major
    std::vector<float> enc_host;  // host copy of the encoder output (language detection)
    int32_t T_enc = 0;
    std::vector<transcribe_whisper_chunk_trace> traces;
    WhisperPerf perf;
    std::vector<double> sample_scratch;
};

// Chunk traces of the session's last run (kept until its next run).
int32_t n_chunk_traces(const transcribe_session * session);
// Copies trace `index` into a record prepared with transcribe_whisper_chunk_trace_init
// (its first struct_size bytes, at most 48): OK, INVALID_ARGUMENT for a bad
// index or record, BAD_STRUCT_SIZE for a struct_size below 48.
transcribe_status get_chunk_trace(const transcribe_session * session, int32_t index,
                                  transcribe_whisper_chunk_trace * out);

// Keeps the session's compute context when it holds at least `bytes` (it is
// then reset), else replaces it by one of exactly `bytes`; false on failure.
bool ensure_compute_ctx(WhisperSession & s, size_t bytes);

// ---------------------------------------------------------------- graphs

struct WhisperEncoderGraph {
    ggml_tensor * mel = nullptr;  // "enc.mel.in" F32 [M, n]
    ggml_tensor * out = nullptr;  // "enc.final" [d, T_enc]
    ggml_tensor * conv1 = nullptr, * conv2 = nullptr, * pos_emb = nullptr, * embed = nullptr;
    ggml_tensor * first_block = nullptr, * last_block = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_cgraph * graph = nullptr;
};

struct WhisperDecoderGraph {
    ggml_tensor * tokens = nullptr;       // "dec.token_ids" I32 [n]
    ggml_tensor * positions = nullptr;    // "dec.pos_ids" I32 [n] (cache decoder)
    ggml_tensor * encoder_out = nullptr;  // "dec.encoder_out"
    ggml_tensor * causal_mask = nullptr;  // "dec.causal_mask" F32
    ggml_tensor * cross_mask = nullptr;   // "dec.cross_mask" F32
    ggml_tensor * out = nullptr;
    ggml_tensor * token_emb = nullptr, * pos_emb = nullptr, * embed_sum = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_tensor * before_head = nullptr, * logits_raw = nullptr, * logits = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct WhisperStepGraph {
    ggml_tensor * token = nullptr;       // "step.token_id" I32 [1]
    ggml_tensor * position = nullptr;    // "step.pos_id" I32 [1]
    ggml_tensor * kv_idx = nullptr;      // "step.kv_idx" I64 [1]
    ggml_tensor * mask = nullptr;        // "step.mask" F16 [K, 1]; none in the rows form
    ggml_tensor * cross_mask = nullptr;  // "step.cross_mask" F32 [S, 1] or none
    ggml_tensor * logits = nullptr;      // "step.logits_raw" [V, 1]
    int32_t max_n_kv = 0;
    ggml_cgraph * graph = nullptr;
};

struct WhisperBatchedStepGraph {
    ggml_tensor * tokens = nullptr;      // "step.token_ids" I32 [B]
    ggml_tensor * positions = nullptr;   // "step.pos_ids" I32 [B]
    ggml_tensor * kv_idx = nullptr;      // "step.kv_idx" I64 [1, B]
    ggml_tensor * self_mask = nullptr;   // "step.self_mask" F16 [K, 1, 1, B]
    ggml_tensor * cross_mask = nullptr;  // "step.cross_mask" F16 [C, 1, 1, B]
    ggml_tensor * logits = nullptr;      // "step.logits_raw_b" [V, B]
    int32_t max_n_kv = 0;
    int32_t batch = 0;
    ggml_cgraph * graph = nullptr;
};

// Every builder describes nodes only; a refused argument is logged and
// gives a record without a graph. `cpu_gelu` picks the CPU's fast exact GELU
// (runtime/gelu_erf.h) over ggml's own.
WhisperEncoderGraph build_encoder_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                        int32_t n_mel_frames, bool flash, const char * backend_name,
                                        bool cpu_gelu = true);
WhisperDecoderGraph build_decoder_prefill_graph(ggml_context * ctx, const WhisperWeights & w,
                                                const WhisperHParams & hp, int32_t seq_len, int32_t T_enc, bool flash,
                                                bool cpu_gelu = true);
WhisperDecoderGraph build_cross_kv_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                         const WhisperKvCache & cache, ggml_tensor * encoder_out, int32_t T_enc);
WhisperDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                           const WhisperKvCache & cache, int32_t n_tokens, int32_t n_past,
                                           int32_t T_enc, int32_t key_pad, bool raw_logits, bool flash,
                                           bool cpu_gelu = true);
// rows: the CPU form, whose self-attention reads rows 0..pos of the cache
// through one node (no "step.mask"), so max_n_kv may be the whole context;
// `paths` (the model's plan.paths) say whether its products are step-product
// nodes and whether they read Q8_0 weights in place.
WhisperStepGraph build_step_graph(ggml_context * ctx, const WhisperWeights & w, const WhisperHParams & hp,
                                  const WhisperKvCache & cache, int32_t max_n_kv, int32_t T_enc, bool flash,
                                  bool cpu_gelu = true, bool rows = false,
                                  const products::Paths & paths = products::default_paths());
WhisperDecoderGraph build_cross_kv_graph_batched(ggml_context * ctx, const WhisperWeights & w,
                                                 const WhisperHParams & hp, const WhisperKvCache & cache, int32_t T,
                                                 int32_t batch);
WhisperBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const WhisperWeights & w,
                                                 const WhisperHParams & hp, const WhisperKvCache & cache,
                                                 int32_t max_n_kv, int32_t cross_len, int32_t batch, bool flash,
                                                 bool cpu_gelu = true);

// Attention sub-layers: x [d, n] -> [d, n] (output projection and bias included).
ggml_tensor * mha_decoder(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kv_source, ggml_tensor * mask,
                          ggml_tensor * wq, ggml_tensor * bq, ggml_tensor * wk, ggml_tensor * wv, ggml_tensor * bv,
                          ggml_tensor * wo, ggml_tensor * bo, int32_t H, int32_t d, bool flash);
ggml_tensor * mha_cross_cached(ggml_context * ctx, ggml_tensor * x, const WhisperKvCache & cache,
                               ggml_tensor * cross_mask, ggml_tensor * wq, ggml_tensor * bq, ggml_tensor * wo,
                               ggml_tensor * bo, int32_t H, int32_t d, int32_t layer, int32_t T_enc, bool flash);

// The key width of the cache decoder for n_kv attended positions and a key
// padding P, lowered to at most n_ctx.
int32_t padded_key_width(int32_t n_kv, int32_t key_pad, int32_t n_ctx);

// ---------------------------------------------------------------- token rules

// Greedy choice: the first index of the largest value, and its log-probability.
int32_t sample_argmax_and_logprob(const std::vector<float> & logits, float & logprob);
// Temperature sampling; consumes exactly two generator outputs when it draws.
int32_t sample_from_logits(const std::vector<float> & logits, float temperature, std::mt19937 & gen,
                           std::vector<double> * scratch);
// Log-probability of a sampled token at the temperature.
float logprob_of_token_hf(const std::vector<float> & logits, int32_t id, float temperature);
// Masks the logits row after the timestamp rules; `tokens` are those of the
// current attempt. Does nothing when timestamps are off.
void apply_whisper_timestamp_rules(std::vector<float> & logits, const std::vector<int32_t> & tokens,
                                   bool timestamps, int32_t no_timestamps_id, int32_t ts_begin, int32_t vocab,
                                   int32_t eot, int32_t max_initial_index);
// terms[i] = exp((scale * x[i] - shift) / div) (product in single precision,
// the rest in double) where that exponent lies in [-708, 0], else 0: the
// terms of the sums above, vectorised.
void exp_terms(const float * x, size_t n, float scale, double shift, double div, double * terms);
// Raw byte count over deflated byte count of the ids written as w bytes each.
float compute_compression_ratio_hf(const std::vector<int32_t> & ids, int64_t vocab);
// Text of the ids with timestamps written as "<|%.2f|>".
std::string whisper_decode_raw(const Tokenizer & tok, const std::vector<int32_t> & ids, int32_t ts_begin);

// The run's sampling generator: MT19937 with the seed, or with one value from
// /dev/urandom when the seed is 0.
std::mt19937 make_generator(uint32_t seed);

// ---------------------------------------------------------------- segments

struct WhisperSegmentResult {
    std::vector<transcribe_session::SegmentEntry> segments;
    std::vector<std::vector<int32_t>> segment_tokens;  // one list per accepted slice, timestamps included
    int32_t seek_advance = 0;                          // mel frames
};

WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t> & tokens, const Tokenizer & tok,
                                              int64_t window_start_ms, int32_t copied_frames, bool timestamps,
                                              int32_t ts_begin, int64_t vocab);

// The window is padded after the audio: no segment's time reaches past its
// last millisecond.
void whisper_hold_segments_to(WhisperSegmentResult & r, int64_t audio_ms);

// ---------------------------------------------------------------- prompts

transcribe_status whisper_prefix_ids(const WhisperModel & m, const char * text, std::vector<int32_t> & out);
transcribe_status whisper_generic_prompt_ids(const WhisperModel & m, const transcribe_run_params * params,
                                             int32_t budget, int32_t eot, std::vector<int32_t> & out);

// The prompt pieces of one run: what steps 1 to 7 of the prompt preparation
// leave behind for the windows.
struct PromptPieces {
    int32_t prev_token = -1;  // "<|startofprev|>", negative when absent
    int32_t budget = 0;
    int32_t condition = 0;  // prompt_condition as given
    std::vector<int32_t> ext_ids;
    std::vector<int32_t> prefix_ids;
    std::vector<int32_t> fitted;        // whole-budget form
    std::vector<int32_t> fitted_first;  // first-window form
    std::vector<std::vector<int32_t>> history;
};

// The end-of-text id: the tokenizer's, or 50257 when it has none.
int32_t end_of_text_id(const WhisperModel & m);
// The previous-text token of the model, negative when it has none.
int32_t prev_text_token(const WhisperModel & m);

transcribe_status prepare_prompt_pieces(const WhisperModel & m, const transcribe_run_params * params,
                                        const transcribe_whisper_run_ext & ext, PromptPieces & out);
// The prompt part of a window's decoder prompt.
std::vector<int32_t> window_prompt_part(const WhisperModel & m, const PromptPieces & pieces, bool first_window,
                                        bool conditioning);
// The extension prompt ids as the batch run shares them (no message on refusal:
// false sends the call to the serial fallback).
bool batch_extension_prompt_ids(const WhisperModel & m, const transcribe_whisper_run_ext & ext,
                                std::vector<int32_t> & out);

// ---------------------------------------------------------------- loading, sessions and runs

transcribe_status read_whisper_hparams(const gguf_context * ctx, WhisperHParams & hp);
void apply_family_invariants(WhisperModel & model);
transcribe_status install_mel_from_buffers(const WhisperHParams & hp, std::vector<float> && filterbank,
                                           std::vector<float> && window, std::unique_ptr<MelFrontend> & out);
transcribe_status build_whisper_weights(ggml_context * ctx, const WhisperHParams & hp, WhisperWeights & w);
// Packs the encoder blocks' six matrices for the CPU's weight products once
// their bytes are in place (both file forms); the decoder's stay as they are.
transcribe_status pack_encoder_products(WhisperModel & m);

transcribe_status whisper_load(Loader & loader, const transcribe_model_load_params * params,
                               transcribe_model ** out_model);
transcribe_status load_from_bin(const char * path, const transcribe_model_load_params * params,
                                transcribe_model ** out_model);
std::vector<float> hann_periodic(int32_t n);
transcribe_status whisper_init_context(transcribe_model * model, const transcribe_session_params * params,
                                       transcribe_session ** out_session);

bool whisper_accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);
transcribe_status whisper_run_validate(const transcribe_session * session, const transcribe_run_params * params);

transcribe_status whisper_run(transcribe_session * session, const float * samples, int32_t n_samples,
                              const transcribe_run_params * params);
transcribe_status run_whisper_encoder_on_window(WhisperSession & s, const WhisperModel & m, const float * window,
                                                int32_t n_mels, int32_t n_frames, bool first_window,
                                                int32_t & T_enc_out);
transcribe_status whisper_run_batch(transcribe_session * session, const float * const * samples,
                                    const int32_t * n_samples, int32_t n_items, const transcribe_run_params * params);
transcribe_status whisper_run_batch_serial(transcribe_session * session, const float * const * samples,
                                           const int32_t * n_samples, int32_t n_items,
                                           const transcribe_run_params * params);

// ---------------------------------------------------------------- shared by the runs

// The run extension of the parameters, or the initialiser's defaults.
transcribe_whisper_run_ext run_extension(const transcribe_run_params * params);
// The temperature schedule and the first-timestamp limit index.
std::vector<float> temperature_schedule(const transcribe_whisper_run_ext & ext);
int32_t max_initial_index(const transcribe_whisper_run_ext & ext);
// Window frames and samples of the model.
int32_t window_frames(const WhisperModel & m);
int32_t window_samples(const WhisperModel & m);
using kit::is_gpu_class;
// Scheduler over the model's back ends (the session's own CPU back end in
// place of the CPU); created when the session has none.
bool ensure_sched(WhisperSession & s, const WhisperModel & m);
// KV element type: F32 for selector 1, F16 for 2, else F16 unless the first
// decoder block's self-attention query weight is F32.
ggml_type kv_element_type(const WhisperSession & s, const WhisperModel & m);
// The no-speech probability from the logits row at the start-of-transcript position.
float no_speech_probability(const std::vector<float> & row, int32_t no_timestamps_id, int32_t vocab);
// Suppresses the ids of `list` that lie in [0, V).
void suppress(std::vector<float> & row, const std::vector<int32_t> & list, int32_t vocab);
// The text without leading and trailing spaces, tabs and line breaks.
using kit::trim_blanks;

}  // namespace transcribe::whisper
