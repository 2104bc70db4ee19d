// Graph allocation on the model's scheduler and the graph blocks shared by
// the encoder and decoder graphs.
#pragma once

#include "ggml.h"
#include "model/context.h"

// Creates the scheduler on first use ([BLAS, CPU] with a BLAS back end,
// else [primary, CPU], or [CPU] alone), resets it, places nodes and
// allocates the graph; false after "cohere_v2: <name> graph alloc failed".
bool cohere_v2_alloc_graph(cohere_v2_context * ctx, ggml_cgraph * graph, const char * name);

// Whether memory for a scheduler of 32768-node graphs can be had (ggml
// ends the process when that reservation fails).
bool cohere_v2_sched_room();

// Whether one of the two back ends (b may be null) runs every node of the
// graph; the first node that none runs is named on standard error.
bool cohere_v2_graph_supported(ggml_cgraph * graph, ggml_backend_t a, ggml_backend_t b, const char * name);

// down · (silu(gate · x + gate_b) ⊙ (up · x + up_b)) + down_b; biases may be null.
ggml_tensor * cohere_v2_glu_ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * gate, ggml_tensor * gate_b,
                                ggml_tensor * up, ggml_tensor * up_b, ggml_tensor * down, ggml_tensor * down_b);

// Fused attention without mask: q [head_dim, tokens, heads], k and v cast to
// F16; result [head_dim × heads, tokens].
ggml_tensor * cohere_v2_flash_attn(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale);

// A matrix product that asks for F32 accumulation under the full-precision switch.
ggml_tensor * cohere_v2_matmul(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x);

// `t` as an input of its graph under `name`, by which its data is set once
// the graph is allocated.
inline ggml_tensor * cohere_v2_input(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// A ggml context over the context's graph memory (no tensor data) and a
// graph of up to 32768 nodes in it.
ggml_context * cohere_v2_graph_context(cohere_v2_context * ctx);
ggml_cgraph * cohere_v2_new_graph(ggml_context * gctx);

// Milliseconds since a steady-clock start.
double cohere_v2_ms_since(int64_t start_ns);
int64_t cohere_v2_now_ns();
