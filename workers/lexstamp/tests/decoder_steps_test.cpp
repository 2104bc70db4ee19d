// The decoder's three single-step paths against each other, and batched
// steps against single ones, on a tiny model with random weights.
#include <gtest/gtest.h>

#include "decoder/decoder.h"
#include "model_fixture.h"

namespace {

using namespace lexstamp_test;

class DecoderSteps : public ::testing::Test {
protected:
    void SetUp() override {
        modelwriter::lexstamp::Plan plan;
        plan.max_ctx = 160;
        plan.max_length = 150;  // Lmax 150: the last buckets are cut at the cache length
        path = write_model(dir, plan);
        ctx = load(path);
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
    // A parent outside the slots is refused.
    const std::vector<int32_t> bad{0, 2};
    EXPECT_FALSE(cohere_v2_decode_batch(ctx.get(), {1, 1}, 1, 4, logits, &bad));
}

}  // namespace
