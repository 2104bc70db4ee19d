// Greedy decoding of a group of chunks in lockstep, with optional k-step
// blocks over the whole batch.
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/sched_prof.h"
#include "decoder/decoder.h"
#include "decoder/greedy.h"
#include "model/graph.h"

namespace {

// One "decoder-batch-kstep" block of Kb steps for B chunks at position p:
// per step the logits rows (B × V) and the tokens (B). False when the block
// could not run (the caller then steps normally).
bool batch_kstep(cohere_v2_context * ctx, const std::vector<int32_t> & last, int p, int Kb,
                 std::vector<std::vector<float>> & rows, std::vector<std::vector<int32_t>> & toks) {
    const int B = static_cast<int>(last.size());
    // The cross-attention mask has one row of Tmax frames for each of the N chunks held by the
    // batch caches, whatever their own lengths.
    const int N = ctx->batch_items, Tmax = ctx->batch_tmax;
    ggml_context * g = cohere_v2_graph_context(ctx);
    ggml_cgraph * gf = cohere_v2_new_graph(g);
    ggml_tensor * ids = cohere_v2_input(ggml_new_tensor_1d(g, GGML_TYPE_I32, B), "ids0");
    ggml_tensor * xmask = cohere_v2_input(ggml_new_tensor_4d(g, GGML_TYPE_F32, Tmax, 1, 1, N), "xmask");
    const cohere_v2_layer_kv kv = cohere_v2_batch_cache_kv(ctx);
    std::vector<ggml_tensor *> pos(Kb), logits(Kb), tok(Kb);
    ggml_tensor * cur = ids;
    // Each step takes the argmax tensor of the step before as its token ids, so the Kb steps run
    // without returning to the host. All sequences share one position value, which holds because
    // they start from the same prompt and advance together.
    for (int i = 0; i < Kb; ++i) {
        pos[i] = ggml_new_tensor_1d(g, GGML_TYPE_I32, 1);
        ggml_format_name(pos[i], "pos_%d", i);
        ggml_set_input(pos[i]);
        // No causal mask is passed: a step has a single token per sequence, so there is no later
        // token to hide.
        logits[i] = cohere_v2_build_decoder(ctx, g, gf, cur, pos[i], nullptr, xmask, 1, p + i, B, kv);
        ggml_format_name(logits[i], "logits_%d", i);
        ggml_set_output(logits[i]);
        tok[i] = ggml_argmax(g, logits[i]);
        ggml_format_name(tok[i], "tok_%d", i);
        ggml_set_output(tok[i]);
        // Expanding the graph here puts the nodes of step i ahead of those of step i + 1, whose
        // self-attention reads the cache row that step i wrote.
        ggml_build_forward_expand(gf, tok[i]);
        cur = tok[i];
    }
    bool ok = cohere_v2_alloc_graph(ctx, gf, "decoder-batch-kstep");
    if (ok) {
        ggml_backend_tensor_set(ids, last.data(), 0, last.size() * sizeof(int32_t));
        // Frames past a chunk's length are padding and get −∞, so they receive no weight. With
        // Tmax = 5 and a length of 3, columns 3 and 4 of that chunk are masked.
        std::vector<float> xm(static_cast<size_t>(Tmax) * N, 0.0f);
        for (int n = 0; n < N; ++n)
            for (int c = ctx->batch_lengths[n]; c < Tmax; ++c) xm[static_cast<size_t>(n) * Tmax + c] = -std::numeric_limits<float>::infinity();
        ggml_backend_tensor_set(xmask, xm.data(), 0, xm.size() * sizeof(float));
        for (int i = 0; i < Kb; ++i) {
            const int32_t v = p + i;
            ggml_backend_tensor_set(pos[i], &v, 0, sizeof v);
        }
        if (core_sched_prof::compute(ctx->sched, gf, "decoder-batch-kstep", nullptr) != GGML_STATUS_SUCCESS) {
            std::fprintf(stderr, "%s: %s compute failed\n", "cohere_v2", "decoder-batch-kstep");
            ok = false;
        }
    }
    if (ok) {
        const size_t V = ctx->model.hp.vocab_size;
        rows.assign(Kb, std::vector<float>(V * B));
        toks.assign(Kb, std::vector<int32_t>(B));
        for (int i = 0; i < Kb; ++i) {
            ggml_backend_tensor_get(logits[i], rows[i].data(), 0, rows[i].size() * sizeof(float));
            ggml_backend_tensor_get(tok[i], toks[i].data(), 0, toks[i].size() * sizeof(int32_t));
        }
        ctx->kstep_blocks += 1;
    }
    // Reached on success and on failure alike; the results were copied into rows and toks above
    // because the tensors go away with the graph context.
    ggml_free(g);
    return ok;
}

}  // namespace

// All chunks advance in lockstep at one shared position p, and a finished chunk keeps its place in
// the batch until the last one ends. The outputs are reset at the start, so after a failure they
// may hold partial results.
bool cohere_v2_decode_group(cohere_v2_context * ctx, const std::vector<const float *> & encs, const std::vector<int> & lengths,
                            const std::vector<int32_t> & prompt, int max_new_tokens, std::vector<std::vector<int32_t>> & tokens,
                            std::vector<std::vector<float>> & logprobs) {
    const int B = static_cast<int>(encs.size());
    const int V = static_cast<int>(ctx->model.hp.vocab_size);
    const int32_t eos = static_cast<int32_t>(ctx->model.hp.eos_token_id);
    const int P = static_cast<int>(prompt.size());
    tokens.assign(B, {});
    logprobs.assign(B, {});
    // With min_slots = 0 the caches get exactly one sequence slot per chunk.
    if (!cohere_v2_cross_kv(ctx, encs, lengths, 0)) return false;
    const int N = cohere_v2_budget(ctx, P, max_new_tokens);
    if (N < 1) return true;

    std::vector<int32_t> ids;
    // The prompt is laid out sequence after sequence: 2 chunks and a prompt of 3 tokens give 6
    // ids.
    for (int b = 0; b < B; ++b) ids.insert(ids.end(), prompt.begin(), prompt.end());
    std::vector<float> rows;
    if (!cohere_v2_decode_batch(ctx, ids, P, 0, rows)) return false;

    std::vector<bool> done(B, false);
    std::vector<int32_t> last(B, 0);
    std::vector<std::vector<float>> block_rows;
    std::vector<std::vector<int32_t>> block_toks;
    int block_index = -1;
    int p = P;
    // steps counts rounds, not tokens. Every live chunk gets at most one token per round, so N
    // bounds each chunk separately.
    for (int steps = 0; steps < N;) {
        bool produced = false;
        for (int b = 0; b < B; ++b) {
            if (done[b]) continue;
            const float * row = rows.data() + static_cast<size_t>(b) * V;
            const int32_t t = cohere_v2_argmax(row, V);
            // Set before the end-token test, so a finished chunk goes on feeding the end token.
            // This keeps the batch width constant, and its logits are skipped from then on.
            last[b] = t;
            if (t == eos) {
                done[b] = true;
                continue;
            }
            tokens[b].push_back(t);
            logprobs[b].push_back(cohere_v2_logprob(row, V, t));
            produced = true;
        }
        ++steps;
        // No token in a round means that every chunk has ended, since a live one either emits or
        // becomes done.
        if (!produced || steps >= N) break;
        if (block_index >= 1 && block_index < static_cast<int>(block_rows.size())) {
            bool all = true;
            // One row index serves the whole batch, so a single live chunk that disagrees with the
            // block drops it for all. Finished chunks are left out, because what the block fed for
            // them no longer affects any output.
            for (int b = 0; b < B; ++b) all = all && (done[b] || block_toks[block_index - 1][b] == last[b]);
            if (all) {
                rows = block_rows[block_index];
                ++block_index;
                ctx->kstep_steps_from_blocks += 1;
                p += 1;
                continue;
            }
        }
        block_index = -1;
        const int Kb = ctx->kstep_batch;
        // The block needs Kb free cache rows: with Lmax = 64 and Kb = 4 it can start at p = 60 but
        // not at 61. If it cannot run, the batched single step below feeds the same tokens.
        if (Kb > 1 && p + Kb <= cohere_v2_lmax(ctx) && batch_kstep(ctx, last, p, Kb, block_rows, block_toks)) {
            rows = block_rows[0];
            block_index = 1;
            ctx->kstep_steps_from_blocks += 1;
            p += 1;
            continue;
        }
        if (!cohere_v2_decode_batch(ctx, last, 1, p, rows)) return false;
        p += 1;
    }
    return true;
}
