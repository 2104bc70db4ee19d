// Every decoding strategy on a model built to have one clear argmax per
// step (a scripted decoder): all give the same tokens.
#include <gtest/gtest.h>

#include "decoder/decoder.h"
#include "decoder/greedy.h"
#include "env_guard.h"
#include "model_fixture.h"

namespace {

using namespace lexstamp_test;

// Runs one small generated model through each decoding strategy and expects the same twenty words
// every time. The fixture writes the model, loads it and looks up the expected token ids; the
// tests then flip switches on the shared context and decode again. Because the switches persist
// between calls, each one is turned off before a strategy that must run without it. Counters and
// the log show that the intended route was really taken.
const std::vector<std::string> kScript = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                          "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa",
                                          "quebec", "romeo", "sierra", "tango"};

class DecoderPaths : public ::testing::Test {
protected:
    void SetUp() override {
        modelwriter::lexstamp::Plan plan;
        plan.words = kScript;
        plan.script = kScript;
        // Room for the 3 prompt tokens, the 20 words and the end token, and small enough for a
        // test to fill.
        plan.max_ctx = plan.max_length = 64;
        path = write_model(dir, plan);
        ctx = load(path, 1);
        // A fatal failure here keeps the test body from running with a null context.
        ASSERT_TRUE(ctx);
        // The three bytes are U+2581, the SentencePiece mark for the start of a word, which is
        // part of the token's name in the vocabulary.
        for (const auto & w : kScript) want.push_back(ctx->model.token_ids.at("\xE2\x96\x81" + w));
        // Random encoder output for 9 frames, with a fixed seed for repeatable runs. The script
        // does not depend on it, so enc2 with 6 frames must give the same words.
        enc = random_floats(static_cast<size_t>(ctx->model.hp.enc_d_model) * 9, 1.0f, 21);
        enc2 = random_floats(static_cast<size_t>(ctx->model.hp.enc_d_model) * 6, 1.0f, 22);
    }
    // Decodes with whatever strategy the context is set to. A max_new of 0 leaves only the context
    // size as the limit, and each token must come with one log probability.
    std::vector<int32_t> decode(int max_new = 0) {
        std::vector<int32_t> tokens;
        std::vector<float> lp;
        EXPECT_TRUE(greedy(ctx.get(), enc.data(), 9, prompt, max_new, tokens, &lp, nullptr));
        EXPECT_EQ(lp.size(), tokens.size());
        return tokens;
    }

    TempDir dir;
    fs::path path;
    // Declared after dir, so the context is destroyed before the folder that holds its model.
    Context ctx;
    std::vector<int32_t> want;
    std::vector<float> enc, enc2;
    const std::vector<int32_t> prompt{4, 6, 10};  // start, <|en|>, <|clean|>
};

TEST_F(DecoderPaths, EveryStrategyGivesTheScript) {
    EXPECT_EQ(decode(), want) << "per-call steps";
    ctx->step_cache = true;
    // Captures everything up to the speculation check, whose log line is examined below.
    testing::internal::CaptureStderr();
    EXPECT_EQ(decode(), want) << "step-graph cache";
    ctx->step_cache = false;
    ctx->graph_cache = true;
    EXPECT_EQ(decode(), want) << "cached graph";
    ctx->graph_cache = false;
    ctx->kstep = 4;
    ctx->kstep_enabled = true;
    EXPECT_EQ(decode(), want) << "k-step blocks";
    // Equal tokens alone would also pass if the decoder had quietly used single steps; the
    // counters rule that out.
    EXPECT_GT(ctx->kstep_blocks, 0);
    EXPECT_GT(ctx->kstep_steps_from_blocks, 10);
    ctx->kstep_enabled = false;
    ctx->beam_size = 3;
    EXPECT_EQ(decode(), want) << "beam search";
    ctx->batch_beam = true;
    EXPECT_EQ(decode(), want) << "batched beam search";
    // Back to one beam, which takes the decoder off the beam path although batch_beam stays set.
    ctx->beam_size = 1;
    {
        EnvGuard oracle("BRENVOX_COHERE_V2_SPEC_ORACLE", "4");
        EXPECT_EQ(decode(), want) << "with the speculation check";
    }
    const std::string log = testing::internal::GetCapturedStderr();
    // The 20 tokens are the script's words; the end token is not counted.
    EXPECT_NE(log.find("cohere_v2: spec-oracle K=4: 20 tokens in "), std::string::npos) << log;

    for (int kb : {0, 4}) {
        ctx->kstep_batch = kb;
        std::vector<std::vector<int32_t>> tokens;
        std::vector<std::vector<float>> lps;
        // Two chunks of unequal length, 9 and 6 frames, share one prompt and are decoded together.
        ASSERT_TRUE(cohere_v2_decode_group(ctx.get(), {enc.data(), enc2.data()}, {9, 6}, prompt, 0, tokens, lps));
        ASSERT_EQ(tokens.size(), 2u);
        EXPECT_EQ(tokens[0], want) << "chunk group, k-step " << kb;
        EXPECT_EQ(tokens[1], want) << "chunk group, k-step " << kb;
        EXPECT_EQ(lps[0].size(), want.size());
    }
}

TEST_F(DecoderPaths, BudgetAndLogitRows) {
    EXPECT_EQ(decode(1), std::vector<int32_t>(want.begin(), want.begin() + 1));
    EXPECT_EQ(decode(5), std::vector<int32_t>(want.begin(), want.begin() + 5));
    // Logit rows: one per emitted token plus the row that produced the end token.
    std::vector<int32_t> tokens;
    std::vector<float> rows;
    ctx->kstep = 4;
    ctx->kstep_enabled = true;  // rows rule out k-step blocks
    ASSERT_TRUE(greedy(ctx.get(), enc.data(), 9, prompt, 0, tokens, nullptr, &rows));
    EXPECT_EQ(tokens, want);
    // 20 words and the end token make 21 rows of vocab_size values.
    EXPECT_EQ(rows.size(), (want.size() + 1) * ctx->model.hp.vocab_size);
    EXPECT_EQ(ctx->kstep_blocks, 0);
    rows.clear();
    tokens.clear();
    ASSERT_TRUE(greedy(ctx.get(), enc.data(), 9, prompt, 3, tokens, nullptr, &rows));
    EXPECT_EQ(rows.size(), 3 * ctx->model.hp.vocab_size);  // the budget stopped it
    // A prompt that fills the cache leaves no budget.
    tokens.clear();
    // The prompt's 64 tokens equal max_ctx, so 64 - 64 leaves nothing to generate. That counts as
    // success with no tokens, not as a failure.
    ASSERT_TRUE(greedy(ctx.get(), enc.data(), 9, std::vector<int32_t>(64, 4), 0, tokens, nullptr, nullptr));
    EXPECT_TRUE(tokens.empty());
}

}  // namespace
