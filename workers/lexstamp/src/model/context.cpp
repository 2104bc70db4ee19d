// Context creation and release, compute back ends and switches.
#include "model/context.h"

#include <cstdio>
#include <cstring>

#include "core/env_switch.h"
#include "core/metal_cache.h"
#include "cpus.h"
#include "ggml-cpu.h"
#include "model/gpu_choice.h"
#include "model/load.h"

namespace {

constexpr const char * kWho = "cohere_v2";
constexpr int kGraphNodes = 32768;

void free_kv(cohere_v2_context * c) {
    if (c->kv_buf) ggml_backend_buffer_free(c->kv_buf);
    if (c->kv_ctx) ggml_free(c->kv_ctx);
    c->kv_buf = nullptr;
    c->kv_ctx = nullptr;
    c->kv_k = c->kv_v = nullptr;
    if (c->cross_buf) ggml_backend_buffer_free(c->cross_buf);
    if (c->cross_ctx) ggml_free(c->cross_ctx);
    c->cross_buf = nullptr;
    c->cross_ctx = nullptr;
    c->cross_k.clear();
    c->cross_v.clear();
}

}  // namespace

void cohere_v2_free_step_graphs(cohere_v2_context * c) {
    for (auto & b : c->step_buckets) {
        if (b.alloc) ggml_gallocr_free(b.alloc);
        if (b.ctx) ggml_free(b.ctx);
    }
    c->step_buckets.clear();
    for (auto & k : c->kstep_graphs) {
        if (k.alloc) ggml_gallocr_free(k.alloc);
        if (k.ctx) ggml_free(k.ctx);
    }
    c->kstep_graphs.clear();
    if (c->cg_ctx) ggml_free(c->cg_ctx);
    c->cg_ctx = nullptr;
    c->cg_graph = nullptr;
    c->cg_lk = -1;
    if (c->cg_sched) ggml_backend_sched_free(c->cg_sched);
    c->cg_sched = nullptr;
}

void cohere_v2_free_batch_caches(cohere_v2_context * c) {
    if (c->batch_buf) ggml_backend_buffer_free(c->batch_buf);
    if (c->batch_ctx) ggml_free(c->batch_ctx);
    c->batch_buf = nullptr;
    c->batch_ctx = nullptr;
    c->batch_slots = c->batch_tmax = c->batch_items = 0;
    c->batch_k = c->batch_v = nullptr;
    c->batch_cross_k.clear();
    c->batch_cross_v.clear();
    c->batch_lengths.clear();
}

cohere_v2_context::~cohere_v2_context() {
    free_kv(this);
    cohere_v2_free_step_graphs(this);
    cohere_v2_free_batch_caches(this);
    if (sched) ggml_backend_sched_free(sched);
    core_gguf::release_weight_buffer(model.weights.buf);
    core_gguf::release_weight_buffer(model.weights.buf2);
    if (model.weights.ctx) ggml_free(model.weights.ctx);
    model.weights.ctx = nullptr;
    if (backend_blas) ggml_backend_free(backend_blas);
    if (backend_cpu && backend_cpu != backend) ggml_backend_free(backend_cpu);
    if (backend) ggml_backend_free(backend);
    if (cpu_pool) ggml_threadpool_free(cpu_pool);
}

void cohere_v2_read_switches(cohere_v2_context * c, cohere_v2_backend_kind kind) {
    const bool cpu = kind == cohere_v2_backend_kind::cpu;
    const bool metal = kind == cohere_v2_backend_kind::metal;
    const bool cuda = kind == cohere_v2_backend_kind::cuda;
    c->graph_cache = core_env::flag("BRENVOX_COHERE_V2_GRAPH_CACHE", false);
    c->flash = core_env::flag("BRENVOX_COHERE_V2_FLASH", false);
    c->cross_f16 = core_env::flag("BRENVOX_COHERE_V2_CROSS_F16", false);
    c->direct_conv = core_env::flag("BRENVOX_COHERE_V2_DIRECT_CONV", cpu || metal);
    c->gqa_broadcast = core_env::flag("BRENVOX_COHERE_V2_GQA_BROADCAST", metal);
    c->batch = core_env::number("BRENVOX_COHERE_V2_BATCH", (cpu || metal || cuda) ? 8 : 1);
    if (c->batch < 2) c->batch = 1;
    c->batch_beam = core_env::flag("BRENVOX_COHERE_V2_BATCH_BEAM", metal || cuda);
    c->enc_flash = core_env::flag("BRENVOX_COHERE_V2_ENC_FLASH", cpu);
    c->fused_glu = core_env::flag("BRENVOX_COHERE_V2_FUSED_GLU", cpu);
    c->step_cache = core_env::flag("BRENVOX_COHERE_V2_STEP_CACHE", false);
    c->step_cache_width = core_env::number("BRENVOX_COHERE_V2_STEP_CACHE_WIDTH", 16);
    if (c->step_cache_width < 2) c->step_cache_width = 1;
    c->kstep = std::clamp(core_env::number("BRENVOX_COHERE_V2_KSTEP", metal ? 4 : 0), 0, 16);
    if (const char * v = std::getenv("BRENVOX_COHERE_V2_KSTEP"); v && *v) {
        c->kstep_enabled = c->kstep > 1;
    } else {
        c->kstep_enabled = metal;
    }
    c->kstep_batch = std::clamp(core_env::number("BRENVOX_COHERE_V2_KSTEP_BATCH", metal ? 8 : 0), 0, 16);
}

int cohere_v2_cpu_threads(int requested) {
    // ggml's threads wait for each other by spinning: more threads than the
    // processors this process may use, or than other programs leave free,
    // only slow every graph down.
    return cpus::default_threads(requested > 0 ? requested : 4);
}

int cohere_v2_step_threads(const cohere_v2_context * ctx, int budget) {
    // A step's multiply-adds: per layer the self-attention's query, key,
    // value and output and the cross-attention's query and output (about
    // six d x d), the gated feed-forward's three matrices, then the output
    // head over the vocabulary.
    const auto & h = ctx->model.hp;
    const int64_t d = h.dec_d_model;
    const int64_t macs = int64_t{h.dec_n_layers} * (6 * d * d + 3 * d * int64_t{h.dec_ffn_dim}) + int64_t{h.vocab_size} * d;
    return cpus::step_threads(macs, budget);
}

// ggml ends the program when a thread of its pool cannot be started, and
// without a pool of ours it starts the threads again for every graph: a task
// limit reached between this call and a graph would end the worker. So the
// threads are started once, as many as can start, into a pool the graphs
// share; a count above the pool's tries for a larger one.
void cohere_v2_use_threads(cohere_v2_context * ctx, int n) {
    if (!ctx->backend_cpu) return;
    if (n > 1 && n > ctx->cpu_pool_threads) {
        const int startable = cpus::startable(n);
        // The workers sleep between graphs instead of polling: the decoder's
        // host work between step graphs keeps the processors for itself.
        ggml_threadpool_params tp = ggml_threadpool_params_default(startable);
        tp.poll = 0;
        ggml_threadpool * pool = startable > std::max(ctx->cpu_pool_threads, 1) ? ggml_threadpool_new(&tp) : nullptr;
        if (pool) {
            ggml_backend_cpu_set_threadpool(ctx->backend_cpu, pool);
            if (ctx->cpu_pool) ggml_threadpool_free(ctx->cpu_pool);
            ctx->cpu_pool = pool;
            ctx->cpu_pool_threads = startable;
        }
    }
    if (n > 1) n = ctx->cpu_pool ? std::min(n, ctx->cpu_pool_threads) : 1;
    ggml_backend_cpu_set_threadpool(ctx->backend_cpu, n > 1 ? ctx->cpu_pool : nullptr);
    ggml_backend_cpu_set_n_threads(ctx->backend_cpu, std::max(n, 1));
}

extern "C" {

cohere_v2_context_params cohere_v2_context_default_params(void) {
    cohere_v2_context_params p{};
    p.n_threads = 4;
    p.verbosity = 1;
    p.use_gpu = true;
    p.max_new_tokens = 0;
    p.timestamps = false;
    p.timing_method = 0;
    p.beam_size = 1;
    return p;
}

void cohere_v2_free(cohere_v2_context * ctx) { delete ctx; }

void cohere_v2_set_beam_size(cohere_v2_context * ctx, int beam_size) { ctx->beam_size = beam_size < 2 ? 1 : beam_size; }

cohere_v2_context * cohere_v2_init_from_file(const char * path, const cohere_v2_context_params * params) {
    auto * c = new cohere_v2_context();
    c->params = params ? *params : cohere_v2_context_default_params();
    c->beam_size = c->params.beam_size < 2 ? 1 : c->params.beam_size;

    c->backend_cpu = ggml_backend_cpu_init();
    cohere_v2_use_threads(c, cohere_v2_cpu_threads(c->params.n_threads));
    if (c->params.use_gpu) {
        ggml_backend_t gpu = brenvox_init_gpu_backend();
        if (gpu && ggml_backend_is_cpu(gpu)) {
            // No GPU could be started: the CPU back end with its threads is the primary.
            ggml_backend_free(gpu);
            gpu = nullptr;
        }
        c->backend = gpu;
    }
    if (!c->backend) c->backend = c->backend_cpu;
    if (!c->backend) {
        std::fprintf(stderr, "%s: failed to load '%s'\n", kWho, path ? path : "");
        delete c;
        return nullptr;
    }
    c->compute_meta.resize(ggml_tensor_overhead() * kGraphNodes + ggml_graph_overhead_custom(kGraphNodes, false));

    const char * name = ggml_backend_name(c->backend);
    if (ggml_backend_is_cpu(c->backend)) {
        c->kind = cohere_v2_backend_kind::cpu;
    } else if (std::strncmp(name, "MTL", 3) == 0) {
        c->kind = cohere_v2_backend_kind::metal;
    } else if (std::strncmp(name, "CUDA", 4) == 0) {
        c->kind = cohere_v2_backend_kind::cuda;
    } else {
        c->kind = cohere_v2_backend_kind::other;
    }
    cohere_v2_read_switches(c, c->kind);
    c->step_capacity = 4;
    if (c->kind == cohere_v2_backend_kind::cpu && !core_env::equals("BRENVOX_COHERE_V2_CPU_BLAS", "0"))
        c->backend_blas = ggml_backend_init_by_name("BLAS", nullptr);

    if (!cohere_v2_load_model(c->model, path, c->backend)) {
        std::fprintf(stderr, "%s: failed to load '%s'\n", kWho, path ? path : "");
        cohere_v2_free(c);
        return nullptr;
    }
    if (c->params.verbosity > 0) {
        const auto & h = c->model.hp;
        std::fprintf(stderr, "%s: encoder %d x d=%d, decoder %d x d=%d (%d/%d heads), vocab %d, %zu languages, backend %s\n",
                     kWho, (int) h.enc_n_layers, (int) h.enc_d_model, (int) h.dec_n_layers, (int) h.dec_d_model,
                     (int) h.dec_n_heads, (int) h.dec_n_kv_heads, (int) h.vocab_size, c->model.languages.size(), name);
        if (c->model.repacked > 0)
            std::fprintf(stderr, "%s: %d matmul weights in the CPU repack buffer\n", kWho, c->model.repacked);
        std::fprintf(stderr, "%s: options: direct_conv=%d gqa_broadcast=%d batch=%d batch_beam=%d graph_cache=%d flash=%d cross_f16=%d\n",
                     kWho, c->direct_conv, c->gqa_broadcast, c->batch, c->batch_beam, c->graph_cache, c->flash, c->cross_f16);
        std::fprintf(stderr, "%s: options: kstep=%d kstep_batch=%d step_cache=%d enc_flash=%d fused_glu=%d cpu_blas=%d\n", kWho,
                     c->kstep, c->kstep_batch, c->step_cache, c->enc_flash, c->fused_glu, c->backend_blas ? 1 : 0);
    }
    return c;
}

}  // extern "C"
