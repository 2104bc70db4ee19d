// The record of one loaded cohere-transcribe-v2 model: hyper-parameters,
// tables, weights, compute back ends, switches, graph memory and the
// decoder's caches. Created by cohere_v2_init_from_file, used by one thread
// at a time, released by cohere_v2_free.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "cohere_v2.h"
#include "core/gguf_loader.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "text/text_prep.h"

// Hyper-parameters, each at its built-in default until the file says
// otherwise (keys under "cohere_transcribe_v2.").
struct cohere_v2_hparams {
    uint32_t vocab_size = 16384;
    uint32_t enc_n_layers = 24;
    uint32_t enc_d_model = 768;
    uint32_t enc_n_heads = 8;
    uint32_t enc_ffn_dim = 2304;
    uint32_t enc_conv_kernel = 9;
    uint32_t enc_subsampling_channels = 256;
    float enc_rms_norm_eps = 1e-6f;
    float enc_rope_theta = 10000.0f;
    float enc_ff_residual_scale = 0.5f;
    uint32_t dec_n_layers = 4;
    uint32_t dec_d_model = 1024;
    uint32_t dec_n_heads = 8;
    uint32_t dec_n_kv_heads = 4;
    uint32_t dec_head_dim = 128;
    uint32_t dec_ffn_dim = 3072;
    uint32_t dec_max_ctx = 4096;
    float dec_rms_norm_eps = 1e-6f;
    float dec_rope_theta = 10000.0f;
    uint32_t dec_max_length = 512;
    uint32_t dec_start_token_id = 13764;
    uint32_t bos_token_id = 4;
    uint32_t eos_token_id = 3;
    uint32_t ctc_vocab_size = 0;
    uint32_t sample_rate = 16000;
    uint32_t n_mels = 128;
    uint32_t n_fft = 512;
    uint32_t hop_length = 160;
    uint32_t win_length = 400;
    uint32_t max_clip_s = 35;
    float preemphasis = 0.97f;
    uint32_t overlap_chunk_s = 5;
    uint32_t ctc_layer = 8;
    uint32_t wb_layer = 18;
    uint32_t wb_window_frames = 48;
    uint32_t wb_min_duration_frames = 6;
    float wb_penalty = 0.05f;
};

struct cohere_v2_enc_layer {
    ggml_tensor *ff1_norm = nullptr, *ff1_gate_up = nullptr, *ff1_gate_up_b = nullptr, *ff1_gate = nullptr,
                *ff1_gate_b = nullptr, *ff1_up = nullptr, *ff1_up_b = nullptr, *ff1_down = nullptr, *ff1_down_b = nullptr;
    ggml_tensor *attn_norm = nullptr, *attn_qkv = nullptr, *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr,
                *attn_q_norm = nullptr, *attn_k_norm = nullptr, *attn_out = nullptr, *attn_out_b = nullptr;
    ggml_tensor *conv_norm = nullptr, *conv_pw1 = nullptr, *conv_pw1_b = nullptr, *conv_dw = nullptr, *conv_dw_b = nullptr,
                *conv_bn_w = nullptr, *conv_bn_b = nullptr, *conv_bn_mean = nullptr, *conv_bn_var = nullptr,
                *conv_pw2 = nullptr, *conv_pw2_b = nullptr;
    ggml_tensor *ff2_norm = nullptr, *ff2_gate_up = nullptr, *ff2_gate_up_b = nullptr, *ff2_gate = nullptr,
                *ff2_gate_b = nullptr, *ff2_up = nullptr, *ff2_up_b = nullptr, *ff2_down = nullptr, *ff2_down_b = nullptr;
};

// Decoder layer weights, in the order the model keeps them.
struct cohere_v2_dec_layer {
    ggml_tensor *attn_norm = nullptr, *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr, *attn_o = nullptr,
                *attn_q_norm = nullptr, *attn_k_norm = nullptr, *attn_qkv = nullptr, *ffn_gate_up = nullptr,
                *cross_norm = nullptr, *cross_q = nullptr, *cross_k = nullptr, *cross_v = nullptr, *cross_o = nullptr,
                *cross_q_norm = nullptr, *cross_k_norm = nullptr, *ffn_norm = nullptr, *ffn_gate = nullptr,
                *ffn_up = nullptr, *ffn_down = nullptr;
};

struct cohere_v2_wb_block {
    ggml_tensor *norm_w = nullptr, *norm_b = nullptr, *conv_w = nullptr, *conv_b = nullptr, *pw_w = nullptr, *pw_b = nullptr;
};

struct cohere_v2_model {
    cohere_v2_hparams hp;
    std::vector<int32_t> wb_dilations;
    std::vector<std::string> ctc_vocab;
    std::unordered_map<std::string, int32_t> ctc_lookup;  // first occurrence wins
    int32_t ctc_blank = -1;                                 // -1: no word-timing vocabulary
    std::vector<int64_t> token_type;
    cohere_v2_text_tables text;                             // tokens, ordinary-token map, merges, NFKC, case fold
    std::unordered_map<std::string, int32_t> token_ids;     // every token (the prompt's map)
    std::vector<std::string> languages;
    std::vector<std::string> modes;
    std::vector<std::string> prompt_template;
    std::string auto_language_token = "<|unklang|>";

    core_gguf::WeightLoad weights;
    int repacked = 0;
    std::vector<float> mel_fb;
    std::vector<float> window;

    ggml_tensor * pre_conv_w[7] = {};  // indices 0, 2, 3, 5, 6
    ggml_tensor * pre_conv_b[7] = {};
    ggml_tensor *pre_out_w = nullptr, *pre_out_b = nullptr, *enc_out_norm = nullptr, *bridge = nullptr;
    ggml_tensor *dec_emb = nullptr, *dec_out_norm = nullptr, *ctc_w = nullptr, *ctc_b = nullptr;
    ggml_tensor *wb_enc_proj_w = nullptr, *wb_enc_proj_b = nullptr, *wb_mel_proj_w = nullptr, *wb_mel_proj_b = nullptr;
    ggml_tensor *wb_sub = nullptr, *wb_out_w = nullptr, *wb_out_b = nullptr;
    std::vector<cohere_v2_enc_layer> enc;
    std::vector<cohere_v2_dec_layer> dec;
    std::vector<cohere_v2_wb_block> wb;
};

enum class cohere_v2_backend_kind { cpu, metal, cuda, other };

// One cached single-token step graph for a key-length bucket.
struct cohere_v2_step_bucket {
    int lk = 0;
    size_t arena_bytes = 0;
    ggml_context * ctx = nullptr;
    ggml_cgraph * graph = nullptr;
    ggml_gallocr_t alloc = nullptr;
};

// One cached k-step block graph.
struct cohere_v2_kstep_graph {
    int lk = 0;
    ggml_context * ctx = nullptr;
    ggml_cgraph * graph = nullptr;
    ggml_gallocr_t alloc = nullptr;
};

struct cohere_v2_context {
    cohere_v2_context_params params{};
    cohere_v2_model model;

    // Back ends and scheduler.
    ggml_backend_t backend = nullptr;      // primary
    ggml_backend_t backend_cpu = nullptr;  // secondary (the primary itself on a CPU run)
    ggml_backend_t backend_blas = nullptr;
    // The CPU graphs' worker threads, started once and kept (null: the
    // calling thread alone), and how many threads the pool holds.
    struct ggml_threadpool * cpu_pool = nullptr;
    int cpu_pool_threads = 0;
    ggml_backend_sched_t sched = nullptr;
    cohere_v2_backend_kind kind = cohere_v2_backend_kind::cpu;
    std::vector<uint8_t> compute_meta;     // graph memory for per-call graphs

    // Switches, read once when the context is created.
    bool graph_cache = false;
    bool flash = false;
    bool cross_f16 = false;
    bool direct_conv = false;
    bool gqa_broadcast = false;
    int batch = 1;
    bool batch_beam = false;
    bool enc_flash = false;
    bool fused_glu = false;
    bool step_cache = false;
    int step_cache_width = 16;
    int kstep = 0;
    bool kstep_enabled = false;
    int kstep_batch = 0;
    int beam_size = 1;

    // Single-sequence self-attention cache [head_dim, Lmax, n_kv_heads, n_layers] (F16).
    ggml_context * kv_ctx = nullptr;
    ggml_backend_buffer_t kv_buf = nullptr;
    ggml_tensor * kv_k = nullptr;
    ggml_tensor * kv_v = nullptr;

    // Single-sequence cross-attention keys and values, per layer.
    ggml_context * cross_ctx = nullptr;
    ggml_backend_buffer_t cross_buf = nullptr;
    std::vector<ggml_tensor *> cross_k;
    std::vector<ggml_tensor *> cross_v;
    int cross_len = 0;
    int cross_gen = 0;

    // Batch caches (cohere_v2_cross_kv).
    ggml_context * batch_ctx = nullptr;
    ggml_backend_buffer_t batch_buf = nullptr;
    int batch_slots = 0;
    int batch_tmax = 0;
    int batch_items = 0;
    std::vector<int> batch_lengths;
    ggml_tensor * batch_k = nullptr;
    ggml_tensor * batch_v = nullptr;
    std::vector<ggml_tensor *> batch_cross_k;
    std::vector<ggml_tensor *> batch_cross_v;

    // Step-graph cache (BRENVOX_COHERE_V2_STEP_CACHE).
    std::vector<cohere_v2_step_bucket> step_buckets;
    int step_capacity = 4;
    int step_flush_gen = -1;
    int step_built = 0;

    // Cached graph (BRENVOX_COHERE_V2_GRAPH_CACHE).
    ggml_backend_sched_t cg_sched = nullptr;
    std::vector<uint8_t> cg_arena;
    ggml_context * cg_ctx = nullptr;
    ggml_cgraph * cg_graph = nullptr;
    int cg_lk = -1;
    int cg_gen = -1;

    // K-step graph cache and counters.
    std::vector<cohere_v2_kstep_graph> kstep_graphs;
    int kstep_gen = -1;
    int kstep_built = 0;
    int kstep_blocks = 0;
    int kstep_steps_from_blocks = 0;

    // Per-call step timers (milliseconds) and step count.
    double t_build = 0, t_alloc = 0, t_inputs = 0, t_compute = 0, t_read = 0;
    int n_steps = 0;

    ~cohere_v2_context();
};

// Self-attention cache length: min(decoder.max_ctx, decoder.max_length).
inline int cohere_v2_lmax(const cohere_v2_context * ctx) {
    return static_cast<int>(std::min(ctx->model.hp.dec_max_ctx, ctx->model.hp.dec_max_length));
}

// The behaviour switches from the environment, with the defaults of the
// back-end kind (a Metal primary turns on k-step blocks, batched beams and
// grouped-query broadcasting; the CPU the fused encoder kernels).
void cohere_v2_read_switches(cohere_v2_context * ctx, cohere_v2_backend_kind kind);

// Threads of the CPU back end: the processors this process may use that
// other programs leave free, at most the request (4 when not positive).
int cohere_v2_cpu_threads(int requested);

// Threads for one decoder step within `budget`: the caller alone unless a
// step is large enough to share (cpus::step_threads).
int cohere_v2_step_threads(const cohere_v2_context * ctx, int budget);

// Sets the CPU back end's thread count for the graphs that follow.
void cohere_v2_use_threads(cohere_v2_context * ctx, int n);

// Releases the batch caches and resets their bookkeeping.
void cohere_v2_free_batch_caches(cohere_v2_context * ctx);
// Releases the cached step graphs (buckets, cached graph, k-step graphs).
void cohere_v2_free_step_graphs(cohere_v2_context * ctx);
