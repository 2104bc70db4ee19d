// The CPU's step graph, built once and fed every step, against a graph
// rebuilt for each step: after the same prompt pass over two caches, the
// same tokens through both give the same logits at every position up to the
// last row of the cache. The rows form reads the rows filled so far (its
// position input decides how many), attends in F32 and multiplies F16 and
// Q8_0 weights where they lie in step-product nodes (Q8_0 through the widest
// kernels this processor has, so on every processor); the rebuilt graph
// attends and multiplies through ggml over exactly the filled rows. Both
// fast nodes must be in the rows form's graph: a silent fallback to ggml's
// nodes fails here.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "arch/encdec/step_attention.h"
#include "graph_fixture.h"
#include "products/step_product.h"

namespace encdec_test {
namespace {

struct Case {
    const char * what;
    bool canary;
    ggml_type cache_type;
    ggml_type matrix_type;
    int32_t prompt;  // tokens of the prompt pass
    int32_t n_ctx;   // the steps run up to position n_ctx - 1
    double atol;     // on logits of size ~1
};

// F16 caches: the rebuilt graph's attention rounds the query to halves, the
// rows form keeps floats. F16 matrices: ggml's product rounds the
// activations to halves (about 1e-3 of the logits), the step product keeps
// them as floats. Q8_0: both quantise the activations to blocks of 32 (about
// 2e-2 from the exact logits); with an F16 cache the blocks of the two differ
// a little, and so do their roundings.
const Case kCases[] = {
    {"cohere, F32 cache, prompt of one token", false, GGML_TYPE_F32, GGML_TYPE_F32, 1, 8, 2e-5},
    {"cohere, F16 cache, prompt of five", false, GGML_TYPE_F16, GGML_TYPE_F32, 5, 12, 5e-3},
    {"cohere, Q8_0 matrices, F16 cache", false, GGML_TYPE_F16, GGML_TYPE_Q8_0, 3, 9, 3e-2},
    {"cohere, F16 matrices, F32 cache", false, GGML_TYPE_F32, GGML_TYPE_F16, 2, 9, 1e-2},
    {"canary, F32 cache, prompt of five", true, GGML_TYPE_F32, GGML_TYPE_F32, 5, 9, 2e-5},
    {"canary, Q8_0 matrices, prompt of one token", true, GGML_TYPE_F32, GGML_TYPE_Q8_0, 1, 6, 2e-5},
    {"canary, F16 matrices, F16 cache", true, GGML_TYPE_F16, GGML_TYPE_F16, 3, 8, 1e-2},
};

Loaded load(const TempDir & dir, const Case & c) {
    return load_tiny(
        dir, c.canary,
        [&](modelwriter::aed::Plan & p) {
            p.matrix_type = c.matrix_type;
            if (c.matrix_type == GGML_TYPE_Q8_0) {  // rows of whole blocks of 32
                p.d_model = 32;
                p.enc_ff = 64;
                p.dec_width = 32;
                p.dec_ff = 64;
            }
        },
        [](modelwriter::canary::Spec & spec) { spec.plan.activation = "silu"; });
}

// The tokens a case steps through, a fixed walk over the `V` ids: the
// first ones are its prompt pass's, the rest go one step at a time.
std::vector<int32_t> walk_tokens(int32_t n, int64_t V) {
    std::vector<int32_t> tokens;
    for (int32_t i = 0; i < n; ++i) tokens.push_back(static_cast<int32_t>((5 * i + 2) % V));
    return tokens;
}

// What a case's steps read: `T` encoder frames of random values from `seed`,
// the walk over every position of the session, and its prompt pass's part.
struct Walk {
    std::vector<float> enc;
    std::vector<int32_t> tokens, prompt;
};

Walk walk(const ed::Model & m, const Case & c, int32_t T, uint32_t seed) {
    Walk w;
    w.enc = random_values(static_cast<size_t>(T * m.geo.dec_width), seed);
    w.tokens = walk_tokens(c.n_ctx, m.w.head_w->ne[1]);
    w.prompt.assign(w.tokens.begin(), w.tokens.begin() + c.prompt);
    return w;
}

// One step's inputs of the rows form: `tok` at position `p`, written to the
// cache's row `p`.
void feed_step(const ed::StepGraph & sg, int32_t tok, int32_t p) {
    const int64_t row = p;
    ggml_backend_tensor_set(sg.token, &tok, 0, sizeof tok);
    ggml_backend_tensor_set(sg.pos, &p, 0, sizeof p);
    ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
}

// Cross keys and values of `enc` and the prompt pass over a fresh cache.
void prime(Compute & comp, const ed::Model & m, ed::KvCache & cache, const std::vector<float> & enc, int32_t T,
           const std::vector<int32_t> & prompt) {
    const ed::Texts & t = *m.texts;
    ASSERT_NO_FATAL_FAILURE(fill_cross(comp, t, m, cache, T, enc));
    const int32_t P = static_cast<int32_t>(prompt.size());
    const ed::DecoderGraph g = ed::build_decoder_graph_kv(comp.context(), t, m.w, m.geo, cache, P, 0, T, true, true);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(comp.allocate(g.graph));
    std::vector<int32_t> pos(static_cast<size_t>(P));
    std::vector<float> mask(static_cast<size_t>(P * P));
    for (int32_t i = 0; i < P; ++i) {
        pos[static_cast<size_t>(i)] = i;
        for (int32_t k = 0; k < P; ++k) mask[static_cast<size_t>(i * P + k)] = k <= i ? 0.0f : -1e9f;
    }
    ggml_backend_tensor_set(g.tokens, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (g.mask) ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(float));
    ASSERT_TRUE(comp.run(g.graph));
}

// The rows form of the CPU step graph over `cache`, with the step products
// and the in-place Q8_0 rows, in a context and an allocator of its own that
// live as long as it does.
struct RowsStepGraph {
    ggml_context * ctx = nullptr;
    ggml_gallocr_t alloc = nullptr;
    ed::StepGraph sg;

    RowsStepGraph(Compute & comp, const ed::Model & m, ed::KvCache & cache, int32_t n_ctx, int32_t T) {
        ggml_init_params ip = {size_t(32) << 20, nullptr, true};
        ctx = ggml_init(ip);
        alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(comp.backend()));
        transcribe::products::Paths paths = transcribe::products::default_paths();
        paths.q8 = {true, transcribe::products::q8_kernels()};
        paths.step_products = true;
        sg = ed::build_step_graph(ctx, *m.texts, m.w, m.geo, cache, n_ctx, T, true, ed::StepForm::Rows, paths);
    }
    ~RowsStepGraph() {
        ggml_gallocr_free(alloc);
        ggml_free(ctx);
    }
    RowsStepGraph(const RowsStepGraph &) = delete;
    RowsStepGraph & operator=(const RowsStepGraph &) = delete;
};

TEST(StepGraph, RowsFormEqualsTheRebuiltStepUpToTheLastRow) {
    for (const Case & c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Loaded l = load(dir, c);
        ASSERT_NE(l.model, nullptr);
        const ed::Model & m = l.m();
        const ed::Texts & t = *m.texts;
        const int32_t H = m.geo.dec_width, layers = m.geo.dec_layers, T = 7;
        const auto [enc, tokens, prompt] = walk(m, c, T, 41);

        const std::vector<Vec> exact =
            reference_logits(l, random_rows(static_cast<size_t>(T), static_cast<size_t>(H), 41), tokens);
        Compute comp;
        ed::KvCache rebuilt, fixed;
        ASSERT_TRUE(ed::kv_cache_init(rebuilt, t, comp.backend(), c.n_ctx, T, H, layers, c.cache_type));
        ASSERT_TRUE(ed::kv_cache_init(fixed, t, comp.backend(), c.n_ctx, T, H, layers, c.cache_type));
        prime(comp, m, rebuilt, enc, T, prompt);
        prime(comp, m, fixed, enc, T, prompt);

        // The fixed graph lives in a context of its own for all steps.
        const RowsStepGraph fixed_graph(comp, m, fixed, c.n_ctx, T);
        const ed::StepGraph & sg = fixed_graph.sg;
        ASSERT_NE(sg.graph, nullptr);
        EXPECT_EQ(sg.mask, nullptr) << "the rows form takes no mask";
        int step_products = 0, attentions = 0;
        for (int i = 0; i < ggml_graph_n_nodes(sg.graph); ++i) {
            step_products += transcribe::products::is_step_product(ggml_graph_node(sg.graph, i));
            attentions += ed::is_attention_over_rows(ggml_graph_node(sg.graph, i));
        }
        // Per layer the self and the cross attention; every matrix of a
        // layer (q, k, v, o of both attentions but the cross keys and
        // values, which the cache holds, and the two of the feed-forward)
        // and the head are step products unless they are F32.
        EXPECT_EQ(attentions, 2 * m.geo.dec_layers);
        EXPECT_EQ(step_products, c.matrix_type == GGML_TYPE_F32 ? 0 : 8 * m.geo.dec_layers + 1);
        ASSERT_TRUE(ggml_gallocr_alloc_graph(fixed_graph.alloc, sg.graph));

        for (int32_t p = c.prompt; p < c.n_ctx; ++p) {
            const int32_t tok = tokens[static_cast<size_t>(p)];
            const ed::DecoderGraph g =
                ed::build_decoder_graph_kv(comp.context(), t, m.w, m.geo, rebuilt, 1, p, T, true, false);
            ASSERT_NE(g.graph, nullptr);
            ASSERT_TRUE(comp.allocate(g.graph));
            ggml_backend_tensor_set(g.tokens, &tok, 0, sizeof tok);
            ggml_backend_tensor_set(g.pos, &p, 0, sizeof p);
            ASSERT_TRUE(comp.run(g.graph));

            feed_step(sg, tok, p);
            ASSERT_TRUE(comp.run(sg.graph));

            const std::vector<float> want = host_f32(g.logits_raw), got = host_f32(sg.logits);
            // Neither is the exact value: the rows form stays at least as
            // close to the double-precision reference as the rebuilt step.
            double rebuilt_err = 0, rows_err = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                rebuilt_err = std::max(rebuilt_err, std::abs(want[i] - exact[static_cast<size_t>(p)][i]));
                rows_err = std::max(rows_err, std::abs(got[i] - exact[static_cast<size_t>(p)][i]));
            }
            EXPECT_LE(rows_err, 1.1 * rebuilt_err + 1e-6) << "position " << p;
            engine_test::expect_close(got, Vec(want.begin(), want.end()), c.atol, 0.0,
                                      "position " + std::to_string(p) + " of " + std::to_string(c.n_ctx));
            // The picked token too, where the best logit leads clearly.
            std::vector<float> top = want;
            std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<float>());
            int32_t a = -1, b = -1;
            ggml_backend_tensor_get(g.argmax, &a, 0, sizeof a);
            ggml_backend_tensor_get(sg.argmax, &b, 0, sizeof b);
            if (top[0] - top[1] > 4 * c.atol) {
                EXPECT_EQ(a, b) << "position " << p;
            }
        }
        rebuilt.free();
        fixed.free();
    }
}

// The decoder loop times its first steps on one thread against the
// session's and keeps the faster count (encdec/step_threads.h), so one
// utterance's steps run on different counts: the step graph must give the
// same bits on every count, or a transcript would follow the machine's load.
// Each step runs on 1, 2 and 3 threads in turn (each run writes the same
// cache row again) and its logits must equal the one-thread run's bit for
// bit; a cache of 300 rows makes the step attention split its rows into
// parts that the threads claim.
TEST(StepGraph, SameBitsOnEveryThreadCount) {
    const Case cases[] = {
        {"cohere, F16 cache, F16 matrices", false, GGML_TYPE_F16, GGML_TYPE_F16, 3, 12, 0},
        {"cohere, F32 cache, Q8_0 matrices, rows split into parts", false, GGML_TYPE_F32, GGML_TYPE_Q8_0, 270, 276, 0},
        {"canary, F32 cache, F32 matrices", true, GGML_TYPE_F32, GGML_TYPE_F32, 2, 10, 0},
        {"canary, F16 cache, Q8_0 matrices, rows split into parts", true, GGML_TYPE_F16, GGML_TYPE_Q8_0, 260, 266, 0},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Loaded l = load_tiny(
            dir, c.canary,
            [&](modelwriter::aed::Plan & p) {
                p.matrix_type = c.matrix_type;
                p.d_model = 32;  // rows of whole blocks of 32
                p.enc_ff = 64;
                p.dec_width = 32;
                p.dec_ff = 64;
                p.dec_positions = 512;
            },
            [](modelwriter::canary::Spec &) {});
        ASSERT_NE(l.model, nullptr);
        const ed::Model & m = l.m();
        const ed::Texts & t = *m.texts;
        const int32_t H = m.geo.dec_width, layers = m.geo.dec_layers, T = 7;
        const auto [enc, tokens, prompt] = walk(m, c, T, 43);

        Compute comp;
        ed::KvCache cache;
        ASSERT_TRUE(ed::kv_cache_init(cache, t, comp.backend(), c.n_ctx, T, H, layers, c.cache_type));
        prime(comp, m, cache, enc, T, prompt);
        const RowsStepGraph fixed_graph(comp, m, cache, c.n_ctx, T);
        const ed::StepGraph & sg = fixed_graph.sg;
        ASSERT_NE(sg.graph, nullptr);
        ASSERT_TRUE(ggml_gallocr_alloc_graph(fixed_graph.alloc, sg.graph));
        for (int32_t p = c.prompt; p < c.n_ctx; ++p) {
            const int32_t tok = tokens[static_cast<size_t>(p)];
            std::vector<float> first;
            for (int threads : {1, 2, 3}) {
                // The graph may reuse its inputs' room once it has read them.
                feed_step(sg, tok, p);
                ggml_backend_cpu_set_n_threads(comp.backend(), threads);
                ASSERT_TRUE(comp.run(sg.graph));
                const std::vector<float> got = host_f32(sg.logits);
                if (first.empty()) {
                    first = got;
                    continue;
                }
                ASSERT_EQ(got.size(), first.size());
                EXPECT_EQ(0, std::memcmp(got.data(), first.data(), got.size() * sizeof(float)))
                    << "position " << p << " on " << threads << " threads";
            }
        }
        cache.free();
    }
}

}  // namespace
}  // namespace encdec_test
