// The decoder's three single-step paths against each other, and batched
// steps against single ones, on a tiny model with random weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "decoder/decoder.h"
#include "gguf.h"
#include "model_fixture.h"
#include "reference.h"

namespace {

using namespace lexstamp_test;

class DecoderSteps : public ::testing::Test {
protected:
    void SetUp() override {
        modelwriter::lexstamp::Plan plan;
        plan.max_ctx = 160;
        plan.max_length = 150;  // Lmax 150: the last buckets are cut at the cache length
        path = write_model(dir, plan);
        ctx = load(path, 1);
        ASSERT_TRUE(ctx);
        ASSERT_TRUE(cohere_v2_ensure_kv_cache(ctx.get()));
        enc_a = random_floats(static_cast<size_t>(ctx->model.hp.enc_d_model) * 7, 1.0f, 11);
        enc_b = random_floats(static_cast<size_t>(ctx->model.hp.enc_d_model) * 5, 1.0f, 12);
    }

    // Logits after the prompt and after each of `steps` tokens fed in turn.
    std::vector<std::vector<float>> run(const std::vector<float> & enc, int frames, int steps) {
        EXPECT_TRUE(cohere_v2_prepare_cross(ctx.get(), enc.data(), frames));
        std::vector<std::vector<float>> rows;
        std::vector<float> logits;
        EXPECT_TRUE(cohere_v2_step_cache(ctx.get(), prompt, 0, logits));
        rows.push_back(logits);
        for (int i = 0; i < steps; ++i) {
            const int pos = static_cast<int>(prompt.size()) + i;
            if (!cohere_v2_step_cache(ctx.get(), {token_at(i)}, pos, logits)) {
                ADD_FAILURE() << "step at " << pos;
                break;
            }
            rows.push_back(logits);
        }
        return rows;
    }
    static int32_t token_at(int i) { return 270 + (i * 7) % 40; }

    TempDir dir;
    fs::path path;
    Context ctx;
    std::vector<float> enc_a, enc_b;
    const std::vector<int32_t> prompt{4, 6, 10};
};

// Positions 3 … 149 cross every 16-position bucket (and the cut at the
// cache length) and the cached graph's 64 and 128 boundaries. The paths
// differ only in how many masked cache rows they sum over. Keys, values and
// the converted operands of the products are half precision, so a sum that
// lands on the other side of a rounding step moves a value by one F16 step
// (about 5e-4 of it): rows agree to 3e-4 of their largest logit and pick the
// same token.
TEST_F(DecoderSteps, PathsGiveEqualLogitsAcrossBucketBoundaries) {
    const int steps = 147;
    const auto plain = run(enc_a, 7, steps);
    ASSERT_EQ(plain.size(), static_cast<size_t>(steps + 1));
    EXPECT_EQ(ctx->n_steps, steps + 1);

    ctx->step_cache = true;
    testing::internal::CaptureStderr();
    const auto bucketed = run(enc_a, 7, steps);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("step-graph cache ACTIVE — built bucket Lk=16 (width=16, 1 built)"), std::string::npos) << log;
    EXPECT_NE(log.find("built bucket Lk=150 (width=16, 10 built)"), std::string::npos) << log;
    EXPECT_EQ(ctx->step_buckets.size(), 4u);  // the oldest were evicted
    EXPECT_EQ(ctx->step_buckets.back().lk, 150);

    ctx->step_cache = false;
    ctx->graph_cache = true;
    const auto cached = run(enc_a, 7, steps);
    EXPECT_EQ(ctx->cg_lk, 150);  // 64, 128, then the cache length

    for (size_t i = 0; i < plain.size(); ++i) {
        const double atol = 3e-4 * max_abs(plain[i]);
        EXPECT_LE(worst_ratio(bucketed[i], plain[i], atol, 0), 1.0) << "step-graph cache, row " << i;
        EXPECT_LE(worst_ratio(cached[i], plain[i], atol, 0), 1.0) << "cached graph, row " << i;
        EXPECT_EQ(argmax(bucketed[i]), argmax(plain[i])) << i;
        EXPECT_EQ(argmax(cached[i]), argmax(plain[i])) << i;
    }
}

TEST_F(DecoderSteps, NewCrossAttentionEmptiesTheBuckets) {
    ctx->step_cache = true;
    testing::internal::CaptureStderr();
    run(enc_a, 7, 20);
    EXPECT_EQ(ctx->step_buckets.size(), 2u);
    const auto first = run(enc_b, 5, 2);  // a new chunk: new generation
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx->step_buckets.size(), 1u);
    ctx->step_cache = false;
    const auto plain = run(enc_b, 5, 2);
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_LE(worst_ratio(first[i], plain[i], 3e-4 * max_abs(plain[i]), 0), 1.0);
}

TEST_F(DecoderSteps, RefusesStepsPastTheCache) {
    ASSERT_TRUE(cohere_v2_prepare_cross(ctx.get(), enc_a.data(), 7));
    std::vector<float> logits;
    EXPECT_TRUE(cohere_v2_step_cache(ctx.get(), {5}, 149, logits));
    EXPECT_FALSE(cohere_v2_step_cache(ctx.get(), {5}, 150, logits));
    EXPECT_FALSE(cohere_v2_step_cache(ctx.get(), {5, 6}, 149, logits));
}

// A batch of two chunks of different lengths, stepped in lockstep, against
// each chunk decoded alone; then the same with the two sequences swapped by
// the gather list after the prompt.
TEST_F(DecoderSteps, BatchOfTwoEqualsTwoSingleDecodes) {
    const int steps = 20;
    const auto single_a = run(enc_a, 7, steps);
    const auto single_b = run(enc_b, 5, steps);
    const int V = static_cast<int>(ctx->model.hp.vocab_size);

    auto batched = [&]() {
        EXPECT_TRUE(cohere_v2_cross_kv(ctx.get(), {enc_a.data(), enc_b.data()}, {7, 5}, 0));
        EXPECT_EQ(ctx->batch_slots, 2);
        EXPECT_EQ(ctx->batch_tmax, 7);
        std::vector<std::vector<float>> rows_a, rows_b;
        std::vector<float> logits;
        std::vector<int32_t> ids = prompt;
        ids.insert(ids.end(), prompt.begin(), prompt.end());
        EXPECT_TRUE(cohere_v2_decode_batch(ctx.get(), ids, 3, 0, logits));
        rows_a.emplace_back(logits.begin(), logits.begin() + V);
        rows_b.emplace_back(logits.begin() + V, logits.end());
        for (int i = 0; i < steps; ++i) {
            EXPECT_TRUE(cohere_v2_decode_batch(ctx.get(), {token_at(i), token_at(i)}, 1, 3 + i, logits));
            rows_a.emplace_back(logits.begin(), logits.begin() + V);
            rows_b.emplace_back(logits.begin() + V, logits.end());
        }
        return std::make_pair(rows_a, rows_b);
    };
    const auto [a, b] = batched();
    for (int i = 0; i <= steps; ++i) {
        EXPECT_LE(worst_ratio(a[i], single_a[i], 3e-4 * max_abs(single_a[i]), 0), 1.0) << "sequence a, row " << i;
        EXPECT_LE(worst_ratio(b[i], single_b[i], 3e-4 * max_abs(single_b[i]), 0), 1.0) << "sequence b, row " << i;
    }
}

// Beams share one chunk: a batch of one item broadcast to two slots. After
// two different prompts, the gather list {1, 0} hands each slot the other's
// cache rows, so slot 0 continues prompt B and slot 1 prompt A.
TEST_F(DecoderSteps, GatherReordersTheCacheRowsBeforeTheStep) {
    const std::vector<int32_t> prompt_b{4, 7, 11};
    auto single = [&](const std::vector<int32_t> & p, int32_t next) {
        EXPECT_TRUE(cohere_v2_prepare_cross(ctx.get(), enc_a.data(), 7));
        std::vector<float> logits;
        EXPECT_TRUE(cohere_v2_step_cache(ctx.get(), p, 0, logits));
        EXPECT_TRUE(cohere_v2_step_cache(ctx.get(), {next}, 3, logits));
        return logits;
    };
    const auto want_a = single(prompt, 300), want_b = single(prompt_b, 301);
    const size_t V = ctx->model.hp.vocab_size;

    ASSERT_TRUE(cohere_v2_cross_kv(ctx.get(), {enc_a.data()}, {7}, 2));
    EXPECT_EQ(ctx->batch_slots, 2);
    EXPECT_EQ(ctx->batch_items, 1);
    std::vector<int32_t> ids = prompt;
    ids.insert(ids.end(), prompt_b.begin(), prompt_b.end());
    std::vector<float> logits;
    ASSERT_TRUE(cohere_v2_decode_batch(ctx.get(), ids, 3, 0, logits));
    const std::vector<int32_t> parents{1, 0};
    ASSERT_TRUE(cohere_v2_decode_batch(ctx.get(), {301, 300}, 1, 3, logits, &parents));
    const std::vector<float> slot0(logits.begin(), logits.begin() + V), slot1(logits.begin() + V, logits.end());
    EXPECT_LE(worst_ratio(slot0, want_b, 3e-4 * max_abs(want_b), 0), 1.0);
    EXPECT_LE(worst_ratio(slot1, want_a, 3e-4 * max_abs(want_a), 0), 1.0);
    // Without history a gather list changes nothing.
    std::vector<float> again;
    ASSERT_TRUE(cohere_v2_decode_batch(ctx.get(), ids, 3, 0, again, &parents));
    ASSERT_TRUE(cohere_v2_decode_batch(ctx.get(), ids, 3, 0, logits));
    EXPECT_EQ(again, logits);
    // A parent outside the slots is refused.
    const std::vector<int32_t> bad{0, 2};
    EXPECT_FALSE(cohere_v2_decode_batch(ctx.get(), {1, 1}, 1, 4, logits, &bad));
}

}  // namespace

namespace {

using namespace lexstamp_test;

std::vector<float> concat(std::initializer_list<const std::vector<float> *> parts) {
    std::vector<float> out;
    for (const auto * p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
}

// A file with fused attn_qkv and ffn_gate_up tensors (the separate weights
// stacked along the output rows) decodes exactly like the separate one.
TEST(DecoderLayouts, FusedProjectionsMatchSeparateOnes) {
    TempDir dir;
    modelwriter::lexstamp::Plan plan;
    const fs::path separate = write_model(dir, plan, "separate.gguf");
    auto values = reference::read_weights(separate.string());
    modelwriter::lexstamp::Plan fused = plan;
    fused.dec_fused_qkv = fused.dec_fused_ffn = true;
    fused.values = values;
    for (int i = 0; i < plan.dec_layers; ++i) {
        const std::string p = "dec.blk." + std::to_string(i) + ".";
        fused.values[p + "attn_qkv.weight"] = concat({&values[p + "attn_q.weight"], &values[p + "attn_k.weight"], &values[p + "attn_v.weight"]});
        fused.values[p + "ffn_gate_up.weight"] = concat({&values[p + "ffn_gate.weight"], &values[p + "ffn_up.weight"]});
    }
    const fs::path joined = write_model(dir, fused, "fused.gguf");
    auto logits_of = [](const fs::path & path) {
        Context ctx = load(path, 1);
        EXPECT_TRUE(ctx);
        EXPECT_TRUE(cohere_v2_ensure_kv_cache(ctx.get()));
        const auto enc = random_floats(static_cast<size_t>(ctx->model.hp.enc_d_model) * 6, 1.0f, 3);
        EXPECT_TRUE(cohere_v2_prepare_cross(ctx.get(), enc.data(), 6));
        std::vector<float> a, b;
        EXPECT_TRUE(cohere_v2_step_cache(ctx.get(), {4, 6, 10}, 0, a));
        EXPECT_TRUE(cohere_v2_step_cache(ctx.get(), {300}, 3, b));
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const auto want = logits_of(separate);
    const auto got = logits_of(joined);
    EXPECT_LE(worst_ratio(got, want, 1e-5 * max_abs(want), 0), 1.0);
}

TEST(DecoderGraphs, InputsOfEachStepKind) {
    TempDir dir;
    Context ctx = load(write_model(dir, modelwriter::lexstamp::Plan{}), 1);
    ASSERT_TRUE(ctx && cohere_v2_ensure_kv_cache(ctx.get()));
    const auto enc = random_floats(static_cast<size_t>(ctx->model.hp.enc_d_model) * 4, 1.0f, 3);
    ASSERT_TRUE(cohere_v2_prepare_cross(ctx.get(), enc.data(), 4));
    auto graph_has_mask = [&](int n_tok, int n_past, int Lk) {
        ggml_init_params p = {size_t(64) << 20, nullptr, true};
        ggml_context * g = ggml_init(p);
        ggml_cgraph * gf = ggml_new_graph_custom(g, 32768, false);
        cohere_v2_build_step_graph(ctx.get(), g, gf, n_tok, n_past, Lk);
        ggml_tensor * mask = ggml_graph_get_tensor(gf, "mask");
        const int64_t width = mask ? mask->ne[0] : -1;
        ggml_free(g);
        return width;
    };
    EXPECT_EQ(graph_has_mask(1, 5, 0), -1);   // a single-token per-call step needs no mask
    EXPECT_EQ(graph_has_mask(1, 5, 16), 16);  // a bucketed step hides the rows past its position
    EXPECT_EQ(graph_has_mask(3, 0, 0), 3);
    EXPECT_EQ(cohere_v2_step_mask(2, 1, 4), (std::vector<float>{0, 0, -INFINITY, -INFINITY, 0, 0, 0, -INFINITY}));
}

TEST(DecoderGraphsDeathTest, MaskOfTheWrongWidthStopsTheBuild) {
    TempDir dir;
    Context ctx = load(write_model(dir, modelwriter::lexstamp::Plan{}), 1);
    ASSERT_TRUE(ctx && cohere_v2_ensure_kv_cache(ctx.get()));
    const auto enc = random_floats(static_cast<size_t>(ctx->model.hp.enc_d_model) * 4, 1.0f, 3);
    ASSERT_TRUE(cohere_v2_prepare_cross(ctx.get(), enc.data(), 4));
    auto build_with_narrow_mask = [&] {
        ::setenv("GGML_NO_BACKTRACE", "1", 1);  // no debugger attach in the dying child
        ggml_init_params p = {size_t(64) << 20, nullptr, true};
        ggml_context * g = ggml_init(p);
        ggml_cgraph * gf = ggml_new_graph_custom(g, 32768, false);
        ggml_tensor * ids = ggml_new_tensor_1d(g, GGML_TYPE_I32, 1);
        ggml_tensor * pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, 1);
        ggml_tensor * mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, 15, 1);
        cohere_v2_decoder_stack(ctx.get(), g, gf, ids, pos, mask, 1, 3, 16, false);
    };
    EXPECT_DEATH(build_with_narrow_mask(), "causal_mask->ne\\[0\\] == Lk");
}

}  // namespace
