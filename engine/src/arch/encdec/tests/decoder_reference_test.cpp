// The decoder graphs of both families against the plain double-precision
// reference that feeds one token at a time: the cross-attention cache fill,
// the multi-token prompt pass and one-token passes over the self-attention
// cache (logits), the fixed-window step graph and the batched step graph
// (their arg-max, where the reference's best token leads clearly), with F32
// and F16 caches, with and without flash attention.
#include <algorithm>

#include "graph_fixture.h"

namespace encdec_test {
namespace {

// One configuration for the tests below. Both decoder tests walk the whole table, but the batched
// one skips the rows with flash false, so a new explicit-attention row is covered by the
// single-utterance test alone.
struct Case {
    const char * what;
    bool canary;
    ggml_type cache_type;
    bool flash;
    // Also sets how clearly the reference's best token must lead before an arg-max is compared: by
    // more than five times this value, 0.05 for the F16 rows. Two logits each off by atol can
    // close a lead of only twice atol, so a clear leader must stay the leader.
    double atol;  // on logits of size ~1
};

// F32 caches leave summation order (and the flash kernel's exponential):
// ~1e-6. F16 caches round keys and values to 11 significant bits: ~1e-3.
const Case kCases[] = {
    {"cohere (ReLU), F32 cache, explicit attention", false, GGML_TYPE_F32, false, 3e-5},
    {"cohere (ReLU), F32 cache, flash attention", false, GGML_TYPE_F32, true, 3e-5},
    {"cohere (ReLU), F16 cache, flash attention", false, GGML_TYPE_F16, true, 1e-2},
    {"canary (SiLU), F32 cache, explicit attention", true, GGML_TYPE_F32, false, 3e-5},
    {"canary (SiLU), F16 cache, flash attention", true, GGML_TYPE_F16, true, 1e-2},
};

// A tiny model written into `dir`, which has to outlive the call. The callback edits the canary
// spec so that its feed-forward activation is SiLU, the one the canary rows of the table name.
Loaded load(const TempDir & dir, bool canary) {
    return load_tiny(dir, canary, {}, [](modelwriter::canary::Spec & spec) { spec.plan.activation = "silu"; });
}

// The first `rows` rows of m one after the other, narrowed to the floats the graphs take; m must
// have at least that many rows. The reference itself keeps working on the doubles.
std::vector<float> flat(const Mat & m, size_t rows) {
    std::vector<float> v;
    for (size_t r = 0; r < rows; ++r) {
        for (double x : m[r]) v.push_back(static_cast<float>(x));
    }
    return v;
}

// Index of the largest logit, and whether it leads the runner-up by `gap`.
int32_t best(const Vec & logits, double gap, bool & clear) {
    std::vector<size_t> order(logits.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Only the two largest are put in order, which needs at least two logits. Equal leaders give a
    // difference of 0, which is not above a positive gap, so a tie is reported as not clear.
    std::partial_sort(order.begin(), order.begin() + 2, order.end(),
                      [&](size_t a, size_t b) { return logits[a] > logits[b]; });
    clear = logits[order[0]] - logits[order[1]] > gap;
    return static_cast<int32_t>(order[0]);
}

// Eight positions in all, well inside the 16-row caches of the tests that use them, so the
// fixed-window step always has unfilled rows that its mask must hide.
const std::vector<int32_t> kTokens = {2, 5, 6, 11, 3, 12, 9, 13};  // five prompt tokens, three more
constexpr int32_t kPrompt = 5;

// One set of reference logits serves three routes through the decoder: the prompt pass, then
// single tokens that continue on the rows the prompt left in the same cache, then the fixed-window
// graph replaying every token from position 0 on a second cache.
TEST(DecoderGraphs, MatchTheScalarReference) {
    for (const Case & c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Loaded l = load(dir, c.canary);
        ASSERT_NE(l.model, nullptr);
        const ed::Model & m = l.m();
        const ed::Texts & t = *m.texts;
        const int32_t H = m.geo.dec_width, layers = m.geo.dec_layers, T = 7, n_ctx = 16;
        // The output head has one bias per vocabulary entry, so its length is the width of a
        // logits row.
        const int64_t V = m.w.head_b->ne[0];
        const Mat enc = random_rows(static_cast<size_t>(T), static_cast<size_t>(H), 21);
        // Entry p holds the logits after tokens 0..p, whichever route computed them.
        const std::vector<Vec> want = reference_logits(l, enc, kTokens);

        Compute comp;
        ed::KvCache cache;
        ASSERT_TRUE(ed::kv_cache_init(cache, t, comp.backend(), n_ctx, T, H, layers, c.cache_type));

        // Cross-attention keys and values, once.
        const std::vector<float> enc_host = flat(enc, static_cast<size_t>(T));
        // A fatal assertion inside a helper only leaves that helper; the wrapper makes it end this
        // test too, before a graph reads an unfilled cache.
        ASSERT_NO_FATAL_FAILURE(fill_cross(comp, t, m, cache, T, enc_host));

        // The prompt pass: five tokens under the causal mask.
        {
            const ed::DecoderGraph g =
                ed::build_decoder_graph_kv(comp.context(), t, m.w, m.geo, cache, kPrompt, 0, T, false, c.flash);
            ASSERT_NE(g.graph, nullptr);
            ASSERT_NE(g.mask, nullptr);
            // The graph's input tensors have memory only once it is allocated, so tokens,
            // positions and mask are written after this and before the run.
            ASSERT_TRUE(comp.allocate(g.graph));
            std::vector<int32_t> pos = {0, 1, 2, 3, 4};
            std::vector<float> mask(kPrompt * kPrompt);
            for (int32_t q = 0; q < kPrompt; ++q) {
                // Row q is the asking position, column k the one looked at. Row 2 reads 0, 0, 0,
                // -1e9, -1e9: added to the scores, the large negative value leaves later positions
                // no weight after the softmax.
                for (int32_t k = 0; k < kPrompt; ++k) mask[static_cast<size_t>(q * kPrompt + k)] = k <= q ? 0.0f : -1e9f;
            }
            ggml_backend_tensor_set(g.tokens, kTokens.data(), 0, kPrompt * sizeof(int32_t));
            ggml_backend_tensor_set(g.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
            ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(float));
            ASSERT_TRUE(comp.run(g.graph));
            const std::vector<float> got = host_f32(g.logits_raw);
            // This pass returns logits for every prompt position, V values each, so position p is
            // the slice from p * V up to (p + 1) * V.
            for (int32_t p = 0; p < kPrompt; ++p) {
                const std::vector<float> row(got.begin() + p * V, got.begin() + (p + 1) * V);
                expect_close(row, want[static_cast<size_t>(p)], c.atol, 0.0, "prompt position " + std::to_string(p));
            }
        }
        // One token at a time after it, with the arg-max in the graph.
        for (int32_t p = kPrompt; p < static_cast<int32_t>(kTokens.size()); ++p) {
            // p is both the token's position and the number of cache rows already filled. The
            // steps must therefore run in order: step 6 reads the rows the prompt wrote (0..4) and
            // the one step 5 added.
            const ed::DecoderGraph g = ed::build_decoder_graph_kv(comp.context(), t, m.w, m.geo, cache, 1, p, T, true,
                                                                  c.flash);
            ASSERT_NE(g.graph, nullptr);
            EXPECT_EQ(g.mask, nullptr) << "one token needs no mask";
            ASSERT_TRUE(comp.allocate(g.graph));
            ggml_backend_tensor_set(g.tokens, &kTokens[static_cast<size_t>(p)], 0, sizeof(int32_t));
            ggml_backend_tensor_set(g.pos, &p, 0, sizeof p);
            ASSERT_TRUE(comp.run(g.graph));
            expect_close(host_f32(g.logits_raw), want[static_cast<size_t>(p)], c.atol, 0.0, "step " + std::to_string(p));
            int32_t id = -1;
            ggml_backend_tensor_get(g.argmax, &id, 0, sizeof id);
            bool clear = false;
            // Near ties are left out, as rounding alone may swap the two leading tokens there; the
            // logits comparison above still covers such a step.
            const int32_t expected = best(want[static_cast<size_t>(p)], 5 * c.atol, clear);
            if (clear) {
                EXPECT_EQ(id, expected) << "step " << p;
            }
        }

        // The fixed-window step graph over a fresh cache, every token through it.
        ed::KvCache fresh;
        // The new cache gets its own cross-attention fill, so the steps below cannot pass on
        // self-attention rows left by the earlier passes.
        ASSERT_TRUE(ed::kv_cache_init(fresh, t, comp.backend(), n_ctx, T, H, layers, c.cache_type));
        ASSERT_NO_FATAL_FAILURE(fill_cross(comp, t, m, fresh, T, enc_host));
        // Built and allocated once, then run for each token with nothing but its inputs changed.
        // The window spans all n_ctx rows, which is why this graph needs a mask even for one
        // token.
        const ed::StepGraph sg = ed::build_step_graph(comp.context(), t, m.w, m.geo, fresh, n_ctx, T, c.flash);
        ASSERT_NE(sg.graph, nullptr);
        ASSERT_TRUE(comp.allocate(sg.graph));
        // Starts with every row closed. Each step opens one more and none is closed again, so at
        // step 2 the first three of the 16 entries are zero.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_ctx), ggml_fp32_to_fp16(-INFINITY));
        int32_t compared = 0;
        for (int32_t p = 0; p < static_cast<int32_t>(kTokens.size()); ++p) {
            const int64_t row = p;
            // Opened before the run because a token also attends to itself, through the row that
            // this same step writes.
            mask[static_cast<size_t>(p)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(sg.token, &kTokens[static_cast<size_t>(p)], 0, sizeof(int32_t));
            ggml_backend_tensor_set(sg.pos, &p, 0, sizeof p);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            ASSERT_TRUE(comp.run(sg.graph));
            int32_t id = -1;
            ggml_backend_tensor_get(sg.argmax, &id, 0, sizeof id);
            bool clear = false;
            const int32_t expected = best(want[static_cast<size_t>(p)], 5 * c.atol, clear);
            if (clear) {
                EXPECT_EQ(id, expected) << "fixed-window step " << p;
                ++compared;
            }
        }
        // Keeps the test from passing with nothing checked: at least four of the eight steps must
        // have had a clear best token.
        EXPECT_GE(compared, 4);
        cache.free();
        fresh.free();
    }
}

// Two utterances of different encoder lengths decoded together: each row
// attends to its own frames only and follows its own reference.
TEST(DecoderGraphs, BatchedStepFollowsEachUtterancesReference) {
    // Both lists have eight tokens, so the two rows share one position per step. They differ at
    // positions 2, 5, 6 and 7, so rows mixed up between utterances can show in the arg-max.
    const std::vector<std::vector<int32_t>> tokens = {{2, 5, 6, 11, 3, 12, 9, 13}, {2, 5, 7, 11, 3, 14, 4, 15}};
    for (const Case & c : kCases) {
        if (!c.flash) continue;  // the batched step has no other path
        SCOPED_TRACE(c.what);
        TempDir dir;
        Loaded l = load(dir, c.canary);
        ASSERT_NE(l.model, nullptr);
        const ed::Model & m = l.m();
        const ed::Texts & t = *m.texts;
        const int32_t H = m.geo.dec_width, layers = m.geo.dec_layers, n_ctx = 16, B = 2;
        // The second utterance is three frames short of T_max; those frames are padding that its
        // row must not attend to.
        const std::vector<int32_t> lens = {7, 4};
        const int32_t T_max = 7;
        std::vector<Mat> enc = {random_rows(7, static_cast<size_t>(H), 31), random_rows(4, static_cast<size_t>(H), 32)};
        std::vector<std::vector<Vec>> want;
        for (int32_t b = 0; b < B; ++b) {
            // Each reference sees its utterance alone and without padding, which is what the
            // batched rows have to reproduce.
            want.push_back(reference_logits(l, enc[static_cast<size_t>(b)], tokens[static_cast<size_t>(b)]));
        }

        Compute comp;
        ed::KvCache cache;
        ASSERT_TRUE(ed::kv_cache_init_batched(cache, t, comp.backend(), n_ctx, T_max, H, layers, B, c.cache_type));
        const ed::CrossKvGraph cg = ed::build_cross_kv_graph_batched(comp.context(), m.w, m.geo, cache, T_max, B);
        ASSERT_NE(cg.graph, nullptr);
        ASSERT_TRUE(comp.allocate(cg.graph));
        // Laid out as utterance, frame, then width: utterance b starts at b * T_max * H, and
        // frames 4 to 6 of the second stay zero.
        std::vector<float> packed(static_cast<size_t>(B * T_max * H), 0.0f);
        for (int32_t b = 0; b < B; ++b) {
            const std::vector<float> e = flat(enc[static_cast<size_t>(b)], static_cast<size_t>(lens[static_cast<size_t>(b)]));
            std::copy(e.begin(), e.end(), packed.begin() + b * T_max * H);
        }
        ggml_backend_tensor_set(cg.enc_out, packed.data(), 0, packed.size() * sizeof(float));
        ASSERT_TRUE(comp.run(cg.graph));

        const ed::BatchedStepGraph sg =
            ed::build_step_graph_batched(comp.context(), t, m.w, m.geo, cache, n_ctx, T_max, B, true);
        ASSERT_NE(sg.graph, nullptr);
        ASSERT_TRUE(comp.allocate(sg.graph));
        const ggml_fp16_t neg = ggml_fp32_to_fp16(-INFINITY), zero = ggml_fp32_to_fp16(0.0f);
        std::vector<ggml_fp16_t> cross(static_cast<size_t>(B * T_max), neg), self(static_cast<size_t>(B * n_ctx), neg);
        // Zeroed frames alone would not be enough, since a softmax gives weight to any finite
        // score. Of the 14 entries, 0..6 and 7..10 are opened; 11..13, the second utterance's
        // padding, stay at minus infinity.
        for (int32_t b = 0; b < B; ++b) std::fill_n(cross.begin() + b * T_max, lens[static_cast<size_t>(b)], zero);
        // Set once, as the encoder lengths do not change between steps; the self-attention mask
        // grows and is sent again for each one.
        ggml_backend_tensor_set(sg.cross_mask, cross.data(), 0, cross.size() * sizeof(ggml_fp16_t));
        int32_t compared = 0;
        for (int32_t p = 0; p < 8; ++p) {
            // The parentheses matter: pos(B, p) is B copies of p, where braces would make the
            // two-element list B, p.
            std::vector<int32_t> tok(B), pos(B, p), next(B);
            std::vector<int64_t> rows(B, p);
            for (int32_t b = 0; b < B; ++b) {
                tok[static_cast<size_t>(b)] = tokens[static_cast<size_t>(b)][static_cast<size_t>(p)];
                // Each utterance has its own n_ctx entries: for utterance 1 at step 2 this opens
                // entry 18.
                self[static_cast<size_t>(b * n_ctx + p)] = zero;
            }
            ggml_backend_tensor_set(sg.tokens, tok.data(), 0, tok.size() * sizeof(int32_t));
            ggml_backend_tensor_set(sg.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
            ggml_backend_tensor_set(sg.kv_idx, rows.data(), 0, rows.size() * sizeof(int64_t));
            ggml_backend_tensor_set(sg.self_mask, self.data(), 0, self.size() * sizeof(ggml_fp16_t));
            ASSERT_TRUE(comp.run(sg.graph));
            ggml_backend_tensor_get(sg.argmax, next.data(), 0, next.size() * sizeof(int32_t));
            for (int32_t b = 0; b < B; ++b) {
                bool clear = false;
                const int32_t expected = best(want[static_cast<size_t>(b)][static_cast<size_t>(p)], 5 * c.atol, clear);
                if (!clear) continue;
                EXPECT_EQ(next[static_cast<size_t>(b)], expected) << "utterance " << b << " step " << p;
                ++compared;
            }
        }
        // At least half of the 16 comparisons, two utterances over eight steps, must have been
        // made.
        EXPECT_GE(compared, 8);
        cache.free();
    }
}

// Each refusal is a null graph plus one exact error line. Comparing the whole list of errors also
// proves that the neighbouring request that fits logged none.
TEST(DecoderGraphs, RefuseWhatTheCacheCannotHold) {
    TempDir dir;
    Loaded l = load(dir, false);
    ASSERT_NE(l.model, nullptr);
    const ed::Model & m = l.m();
    const ed::Texts & t = *m.texts;
    Compute comp;
    ed::KvCache cache;
    ASSERT_TRUE(ed::kv_cache_init(cache, t, comp.backend(), 16, 5, m.geo.dec_width, m.geo.dec_layers, GGML_TYPE_F16));
    engine_test::LogCapture log;
    // A window of the whole cache builds; one more position does not.
    EXPECT_NE(ed::build_step_graph(comp.context(), t, m.w, m.geo, cache, 16, 5, true).graph, nullptr);
    EXPECT_EQ(ed::build_step_graph(comp.context(), t, m.w, m.geo, cache, 17, 5, true).graph, nullptr);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"cohere step: max_n_kv=17 exceeds kv_cache.n_ctx=16"});
    // The decoder writes its keys into the cache: positions past it are refused.
    log.clear();
    // One token at position 15 takes the last of the 16 rows; two tokens from there would also
    // need row 16.
    EXPECT_NE(ed::build_decoder_graph_kv(comp.context(), t, m.w, m.geo, cache, 1, 15, 5, true, true).graph, nullptr);
    EXPECT_EQ(ed::build_decoder_graph_kv(comp.context(), t, m.w, m.geo, cache, 2, 15, 5, true, true).graph, nullptr);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"cohere decoder_kv: positions 15..16 or T_enc=5 do not fit the "
                                                      "kv_cache (n_ctx=16, T_enc=5)"});
    // The batched step has only the flash form.
    log.clear();
    ed::KvCache batched;
    ASSERT_TRUE(ed::kv_cache_init_batched(batched, t, comp.backend(), 16, 5, m.geo.dec_width, m.geo.dec_layers, 2,
                                          GGML_TYPE_F16));
    // Window, frames and batch all fit this cache, so the flash flag is the only reason left to
    // refuse.
    EXPECT_EQ(ed::build_step_graph_batched(comp.context(), t, m.w, m.geo, batched, 16, 5, 2, false).graph, nullptr);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"cohere step(batched): requires flash path"});
    cache.free();
    batched.free();
}

// The same cache object is initialised three times with different shapes before it is freed, so
// the counts checked after each call must come from that call and not from an earlier one.
TEST(KvCache, SizesTypesAndTheSizeLine) {
    TempDir dir;
    Loaded l = load(dir, false);
    ASSERT_NE(l.model, nullptr);
    const ed::Texts & t = *l.m().texts;
    Compute comp;
    engine_test::LogCapture log;
    ed::KvCache c;
    // 2 layers, H = 1024, 1024 positions, 375 frames, F32: 21.9 MB.
    ASSERT_TRUE(ed::kv_cache_init(c, t, comp.backend(), 1024, 375, 1024, 2, GGML_TYPE_F32));
    // Keys and values, 2 layers, 1024 + 375 rows of 1024 floats: 2 * 2 * 1399 * 1024 * 4 =
    // 22,921,216 bytes, which is 21.9 when a megabyte is 1024 * 1024 bytes.
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_INFO, "cohere kv_cache: allocated 21.9 MB (f32) (self: 1024 session x 2 "
                                                  "layers, cross: 375 T_enc x 2 layers)"))
        << log.all();
    EXPECT_EQ(c.batch, 1);
    const int64_t single = ggml_nelements(c.self_k);
    // The batched cache of one utterance is the single cache.
    ASSERT_TRUE(ed::kv_cache_init_batched(c, t, comp.backend(), 1024, 375, 1024, 2, 1, GGML_TYPE_F32));
    EXPECT_EQ(ggml_nelements(c.self_k), single);
    EXPECT_EQ(c.batch, 1);
    ASSERT_TRUE(ed::kv_cache_init_batched(c, t, comp.backend(), 64, 10, 16, 2, 3, GGML_TYPE_F16));
    // The batch multiplies the elements: rows * width * layers * utterances, 6144 here and 960 for
    // the cross-attention keys below.
    EXPECT_EQ(ggml_nelements(c.self_k), 64 * 16 * 2 * 3);
    EXPECT_EQ(ggml_nelements(c.cross_k), 10 * 16 * 2 * 3);
    EXPECT_EQ(c.batch, 3);
    c.free();
    EXPECT_EQ(c.buffer, nullptr);
    EXPECT_EQ(c.batch, 1);
    log.clear();
    // A quantised type is refused by both forms; the single one also names the type's number in
    // its message.
    EXPECT_FALSE(ed::kv_cache_init(c, t, comp.backend(), 16, 5, 16, 2, GGML_TYPE_Q8_0));
    EXPECT_FALSE(ed::kv_cache_init_batched(c, t, comp.backend(), 16, 5, 16, 2, 2, GGML_TYPE_Q8_0));
    // The outer parentheses keep the comma between the two strings from being read as a separator
    // of macro arguments.
    EXPECT_EQ(log.errors(), (std::vector<std::string>{"cohere kv_cache: unsupported kv_type=8 (only F16/F32)",
                                                      "cohere kv_cache(batched): unsupported kv_type"}));
}

}  // namespace
}  // namespace encdec_test
