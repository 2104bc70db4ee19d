// The text decoder of the model: a stack of pre-norm layers with
// grouped-query self-attention under rotary positions, cross-attention over
// the encoder output and a gated feed-forward block, ending in logits tied
// to the token embedding.
//
// Three ways to run a step of one sequence (cohere_v2_step_cache): cached
// single-token graphs per key-length bucket (BRENVOX_COHERE_V2_STEP_CACHE,
// bucket width BRENVOX_COHERE_V2_STEP_CACHE_WIDTH, at most 4 graphs), one
// cached graph with power-of-two key lengths from 64
// (BRENVOX_COHERE_V2_GRAPH_CACHE), or a graph built per call. All three give
// the same logits. A batched step (cohere_v2_decode_batch) advances B
// sequences in lockstep over the batch caches of cohere_v2_cross_kv.
//
// Shapes are ggml's (fastest dimension first). Lmax = min(decoder.max_ctx,
// decoder.max_length) rows of self-attention cache per sequence; a step is
// refused when it would write past them.
#pragma once

#include <cstdint>
#include <vector>

#include "model/context.h"

// ---- single-sequence caches

// Creates the self-attention cache once per context (F16, zeroed).
bool cohere_v2_ensure_kv_cache(cohere_v2_context * ctx);
// Rebuilds the per-layer cross-attention keys and values from one chunk's
// encoder states (T frames of encoder.d_model values) through
// enc.bridge.weight ("cross-kv" graph); bumps the cross-attention generation.
bool cohere_v2_prepare_cross(cohere_v2_context * ctx, const float * enc, int T);

// ---- single-sequence graphs

// Inputs "ids", "pos" and (n_tok > 1 or Lk > 0) "mask"; output "logits".
ggml_tensor * cohere_v2_build_step_graph(cohere_v2_context * ctx, ggml_context * gctx, ggml_cgraph * gf, int n_tok,
                                         int n_past, int Lk);
// The decoder stack; Lk = 0 means the exact key length n_past + n_tok. With
// Lk > 0 cache rows are written at "pos" and the mask hides later rows.
ggml_tensor * cohere_v2_decoder_stack(cohere_v2_context * ctx, ggml_context * gctx, ggml_cgraph * gf, ggml_tensor * ids,
                                      ggml_tensor * pos, ggml_tensor * mask, int n_tok, int n_past, int Lk, bool all_logits);
// Writes "ids", "pos" (n_past + j) and the causal mask of width Lk.
void cohere_v2_step_inputs(ggml_cgraph * gf, const std::vector<int32_t> & tokens, int n_past, int Lk);
// The causal mask: Lk × n_tok zeros, row j −∞ from column n_past + j + 1.
std::vector<float> cohere_v2_step_mask(int n_tok, int n_past, int Lk);

// Readies a cached step graph: every node must run on the context's back end
// (else a message names the op) and `alloc` is made and reserved for the
// graph. Null when the graph is ready, else why not.
const char * cohere_v2_reserve_cached_graph(cohere_v2_context * ctx, ggml_cgraph * graph, ggml_gallocr_t & alloc);

// One step of the single sequence; logits gets vocab_size floats of the last token.
bool cohere_v2_step_cache(cohere_v2_context * ctx, const std::vector<int32_t> & tokens, int n_past,
                          std::vector<float> & logits);

// ---- batched decoding

// Releases the batch caches and builds new ones for N encoder outputs with
// S = max(min_slots, N) sequence slots.
bool cohere_v2_cross_kv(cohere_v2_context * ctx, const std::vector<const float *> & encs, const std::vector<int> & lengths,
                        int min_slots);
// B = ids.size() / n_tok sequences at position n_past; `gather` (optional,
// B parent slots) reorders the cache rows before the step. logits gets B
// rows of vocab_size floats.
bool cohere_v2_decode_batch(cohere_v2_context * ctx, const std::vector<int32_t> & ids, int n_tok, int n_past,
                            std::vector<float> & logits, const std::vector<int32_t> * gather = nullptr);
// Per decoder layer, the tensor through which its self-attention K and V
// are written and read and the byte offset of the layer in it.
struct cohere_v2_layer_kv {
    std::vector<ggml_tensor *> k_src, v_src;
    std::vector<size_t> k_off, v_off;
};
// Every layer in the batch caches themselves: layer il starts il · slots
// sequences into each cache.
cohere_v2_layer_kv cohere_v2_batch_cache_kv(const cohere_v2_context * ctx);
// The batched decoder graph over the layers' K and V in `kv`.
ggml_tensor * cohere_v2_build_decoder(cohere_v2_context * ctx, ggml_context * gctx, ggml_cgraph * gf, ggml_tensor * ids,
                                      ggml_tensor * pos, ggml_tensor * mask, ggml_tensor * xmask, int n_tok, int n_past,
                                      int B, const cohere_v2_layer_kv & kv);
