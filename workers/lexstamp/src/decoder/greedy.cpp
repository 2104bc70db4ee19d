// Greedy decoding of one chunk, the choice among the strategies, and the
// speculation check.
#include "decoder/greedy.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/sched_prof.h"
#include "decoder/decoder.h"
#include "model/graph.h"

// The strict comparison keeps the first of equal maxima: {1, 3, 3} gives 1. The row is not read
// when n is below 2, and the result is then 0.
int cohere_v2_argmax(const float * row, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (row[i] > row[best]) best = i;
    return best;
}

// Subtracting the maximum first makes the largest exponent 0, so exp cannot overflow and the sum
// is at least 1. For the row {0, 0} and token 0 the sum is 2 and the result is −ln 2, about −0.69.
// row[0] is read before the loop, so n must be at least 1.
float cohere_v2_logprob(const float * row, int n, int token) {
    float mx = row[0];
    for (int i = 1; i < n; ++i) mx = std::max(mx, row[i]);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += std::exp(static_cast<double>(row[i] - mx));
    return static_cast<float>(static_cast<double>(row[token] - mx) - std::log(sum));
}

// The result is zero or negative when the prompt already fills the limit, so callers test N < 1
// before they decode. With a limit of 100 and a prompt of 10, max_new_tokens = 20 gives 20 and 0
// gives 90.
int cohere_v2_budget(const cohere_v2_context * ctx, int prompt_len, int max_new_tokens) {
    int n = std::min(cohere_v2_lmax(ctx), static_cast<int>(ctx->model.hp.dec_max_length)) - prompt_len;
    if (max_new_tokens >= 1) n = std::min(n, max_new_tokens);
    return n;
}

namespace {

// The speculation check (BRENVOX_COHERE_V2_SPEC_ORACLE = K ≥ 1): the emitted
// tokens are verified in windows of at most K with a "verify" graph; a
// window accepts its matched prefix plus one token. False when a verify
// graph fails.
bool spec_oracle(cohere_v2_context * ctx, int prompt_len, const std::vector<int32_t> & emitted) {
    const char * v = std::getenv("BRENVOX_COHERE_V2_SPEC_ORACLE");
    // An unset variable or text that is not a number ends up as 0, which skips the check and
    // counts as success.
    const int K = v ? std::atoi(v) : 0;
    if (K < 1 || emitted.empty()) return true;
    const int64_t t0 = cohere_v2_now_ns();
    size_t i = 0, accepted = 0;
    int forwards = 0;
    // The token fed at position prompt_len + j is the one emitted before it.
    while (i < emitted.size()) {
        const int n = static_cast<int>(std::min<size_t>(K, emitted.size() - i));
        std::vector<int32_t> feed(n);
        for (int j = 0; j < n; ++j) feed[j] = emitted[i + j];
        const int n_past = prompt_len + static_cast<int>(i);
        // The budget in greedy keeps the prompt plus the emitted tokens within Lmax, so this bound
        // only matters for a caller that emitted more. Leaving the loop here still ends in
        // success.
        if (n_past + n > cohere_v2_lmax(ctx)) break;
        ggml_context * g = cohere_v2_graph_context(ctx);
        ggml_cgraph * gf = cohere_v2_new_graph(g);
        ggml_tensor * ids = cohere_v2_input(ggml_new_tensor_1d(g, GGML_TYPE_I32, n), "ids");
        ggml_tensor * pos = cohere_v2_input(ggml_new_tensor_1d(g, GGML_TYPE_I32, n), "pos");
        ggml_tensor * mask = cohere_v2_input(ggml_new_tensor_2d(g, ctx->flash ? GGML_TYPE_F16 : GGML_TYPE_F32, n_past + n, n), "mask");
        // Key length 0 selects the exact length n_past + n, and the last argument keeps one logits
        // row per fed token instead of the last row alone. The graph writes its keys and values
        // over the cache rows of the finished decode, so it may run only once the greedy loop is
        // done with them.
        ggml_tensor * logits = cohere_v2_decoder_stack(ctx, g, gf, ids, pos, mask, n, n_past, 0, true);
        ggml_set_name(logits, "logits");
        ggml_set_output(logits);
        ggml_tensor * arg = ggml_argmax(g, logits);
        ggml_set_name(arg, "argmax");
        ggml_set_output(arg);
        ggml_build_forward_expand(gf, arg);
        bool ok = cohere_v2_alloc_graph(ctx, gf, "verify");
        std::vector<int32_t> best(n);
        if (ok) {
            cohere_v2_step_inputs(gf, feed, n_past, n_past + n);
            ok = core_sched_prof::compute(ctx->sched, gf, "verify", nullptr) == GGML_STATUS_SUCCESS;
            if (!ok) std::fprintf(stderr, "%s: %s compute failed\n", "cohere_v2", "verify");
        }
        if (ok) ggml_backend_tensor_get(arg, best.data(), 0, best.size() * sizeof(int32_t));
        ggml_free(g);
        if (!ok) return false;
        ++forwards;
        // best[j] predicts the token after feed[j], i.e. emitted[i + j + 1].
        size_t match = 0;
        while (match + 1 < static_cast<size_t>(n) && i + match + 1 < emitted.size() && best[match] == emitted[i + match + 1]) ++match;
        // match is at most n − 1, so a window advances by 1 to n tokens and the loop ends. If the
        // first two of four predictions agree and the third does not, match is 2 and the next
        // window starts three tokens on, fed from the emitted tokens again.
        const size_t step = std::min(match + 1, emitted.size() - i);
        // The extra token of each window is not counted here: 8 tokens that all agree under K = 4
        // take 2 forwards and report 6 accepted.
        accepted += match;
        i += step;
    }
    const double ms = cohere_v2_ms_since(t0);
    std::fprintf(stderr, "%s: spec-oracle K=%d: %zu tokens in %d verify forwards, %.0f ms (%.2f ms/tok), %d/%zu accepted\n",
                 "cohere_v2", K, emitted.size(), forwards, ms, ms / static_cast<double>(emitted.size()),
                 static_cast<int>(accepted), emitted.size());
    return true;
}

}  // namespace

// In the greedy loop, row holds the logits for the next token and p the cache position at which
// that token will be fed. A failed step returns before tokens is touched, but logprobs and
// logit_rows may already have grown by then.
bool greedy(cohere_v2_context * ctx, const float * enc, int T_enc, const std::vector<int32_t> & prompt, int max_new_tokens,
            std::vector<int32_t> & tokens, std::vector<float> * logprobs, std::vector<float> * logit_rows) {
    const int V = static_cast<int>(ctx->model.hp.vocab_size);
    const int32_t eos = static_cast<int32_t>(ctx->model.hp.eos_token_id);
    const int P = static_cast<int>(prompt.size());
    const int N = cohere_v2_budget(ctx, P, max_new_tokens);
    const bool beam = ctx->beam_size > 1 && !logit_rows;

    // This path is taken before the single-sequence caches are readied, because the batched beam
    // search gets the encoder states and the prompt itself.
    if (beam && ctx->batch_beam && !ctx->flash) {
        if (N < 1) return true;
        return cohere_v2_beam_batched(ctx, enc, T_enc, prompt, N, tokens, logprobs);
    }
    if (!cohere_v2_ensure_kv_cache(ctx)) return false;
    if (!cohere_v2_prepare_cross(ctx, enc, T_enc)) return false;
    if (N < 1) return true;
    std::vector<float> row;
    if (!cohere_v2_step_cache(ctx, prompt, 0, row)) return false;
    // The one-token steps after the prompt: each ends at ggml's barrier a
    // few dozen times, so they run on the caller alone unless large enough
    // to share; the next chunk's encoder sets the count again.
    const int graph_threads = cohere_v2_cpu_threads(ctx->params.n_threads);
    cohere_v2_use_threads(ctx, cohere_v2_step_threads(ctx, graph_threads));
    // Puts the thread count back on each return below, including the beam search and a failed
    // step. The speculation check runs before the destructor, so it still uses the step count.
    struct Restore {
        cohere_v2_context * ctx;
        int n;
        ~Restore() { cohere_v2_use_threads(ctx, n); }
    } restore{ctx, graph_threads};
    if (beam) return cohere_v2_beam_single(ctx, row, P, N, tokens, logprobs);

    std::vector<int32_t> emitted;
    int p = P;
    cohere_v2_kstep_block block;
    int block_index = -1;  // next step of the pending block, -1: none
    const int n_cache = cohere_v2_lmax(ctx);
    for (;;) {
        // The row is stored before the end-token test, so a decode that stops at the end token
        // leaves one more row than tokens, while one that stops at the budget leaves equally many.
        if (logit_rows) logit_rows->insert(logit_rows->end(), row.begin(), row.end());
        const int32_t t = cohere_v2_argmax(row.data(), V);
        if (t == eos) break;
        emitted.push_back(t);
        if (logprobs) logprobs->push_back(cohere_v2_logprob(row.data(), V, t));
        // Stopping before the token is fed saves a step whose logits nobody would read; the last
        // token therefore has no cache row yet.
        if (static_cast<int>(emitted.size()) >= N) break;
        // Row i of a block was computed after feeding the block's own tokens 0 to i − 1, so it is
        // valid only while the token chosen here equals the block's. With K = 3, the block gives
        // logits[0] at once, then logits[1] if t equals tokens[0] and logits[2] if t equals
        // tokens[1]; after that the index is 3 and a new step is needed. The cache rows were
        // already written by the block, so only p moves.
        if (block_index >= 1 && block_index < static_cast<int>(block.tokens.size()) && block.tokens[block_index - 1] == t) {
            row = block.logits[block_index];
            ++block_index;
            ctx->kstep_steps_from_blocks += 1;
            p += 1;
            continue;
        }
        // Rows that a dropped block wrote from p onward need no clearing: the next step writes row
        // p again and later rows stay unread until they are rewritten.
        block_index = -1;
        const int K = ctx->kstep;
        // A block writes K cache rows from p, so it must fit as a whole. When it fails, the same
        // token goes through the single step below at the same position.
        if (!logit_rows && ctx->kstep_enabled && K > 1 && p + K <= n_cache && cohere_v2_run_kstep(ctx, t, p, K, block)) {
            row = block.logits[0];
            block_index = 1;
            ctx->kstep_steps_from_blocks += 1;
            p += 1;
            continue;
        }
        if (!cohere_v2_step_cache(ctx, {t}, p, row)) return false;
        p += 1;
    }
    tokens.insert(tokens.end(), emitted.begin(), emitted.end());
    return spec_oracle(ctx, P, emitted);
}
