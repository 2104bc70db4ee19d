// The transcription pipeline: chunk plan, detokenisation, word timing and
// the result record, on scripted tiny models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "env_guard.h"
#include "model_fixture.h"
#include "pipeline/pipeline.h"

namespace {

using namespace lexstamp_test;
using Plan = modelwriter::lexstamp::Plan;
using Spans = std::vector<std::pair<int32_t, int32_t>>;

std::vector<float> tone(size_t n, float level) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = level * std::sin(static_cast<float>(i) * 0.3f);
    return v;
}

TEST(ChunkPlan, CutsAtTheQuietestBlock) {
    const cohere_v2_hparams hp;  // 35 s chunks, 5 s search windows
    const auto one = tone(560000, 0.5f);
    EXPECT_EQ(cohere_v2_chunk_plan(one.data(), 560000, hp), (Spans{{0, 560000}}));

    // One sample more: 49 blocks from 480,000 to 556,800 are scanned. The
    // block at 558,400 (silent) is not one of them; the one at 500,800 is
    // the quietest scanned.
    auto x = tone(560001, 0.5f);
    for (int i = 558400; i < 560000; ++i) x[i] = 0.0f;
    for (int i = 500800; i < 502400; ++i) x[i] *= 0.1f;
    EXPECT_EQ(cohere_v2_chunk_plan(x.data(), 560001, hp), (Spans{{0, 500800}, {500800, 560001}}));

    // Silence: equal blocks, each cut at the first block of its window.
    const std::vector<float> silence(1200000, 0.0f);
    EXPECT_EQ(cohere_v2_chunk_plan(silence.data(), 1200000, hp), (Spans{{0, 480000}, {480000, 960000}, {960000, 1200000}}));

    // A window of at most 1600 samples cuts in its middle.
    cohere_v2_hparams small = hp;
    small.max_clip_s = 1;
    small.overlap_chunk_s = 0;
    const auto y = tone(40000, 0.5f);
    EXPECT_EQ(cohere_v2_chunk_plan(y.data(), 40000, small), (Spans{{0, 15999}, {15999, 31998}, {31998, 40000}}));
}

class Pipeline : public ::testing::Test {
protected:
    Context model(Plan plan, const std::string & name = "m.gguf") {
        Context ctx = load(write_model(dir, plan, name), 1);
        EXPECT_TRUE(ctx);
        return ctx;
    }
    struct Free {
        void operator()(cohere_v2_result * r) const { cohere_v2_result_free(r); }
    };
    using Result = std::unique_ptr<cohere_v2_result, Free>;
    Result run(cohere_v2_context * ctx, const std::vector<float> & audio, const char * lang = "en", const char * mode = nullptr) {
        return Result(cohere_v2_transcribe_with_timestamps(ctx, audio.data(), static_cast<int32_t>(audio.size()), lang, mode, 1));
    }
    TempDir dir;
};

TEST_F(Pipeline, ScriptedTranscriptWithWordTimes) {
    Plan plan;
    plan.script = {"hello", "world"};
    Context ctx = model(plan);
    const auto audio = tone(32000, 0.3f);
    auto r = run(ctx.get(), audio);
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->text, "hello world");
    EXPECT_STREQ(r->language, "en");
    EXPECT_EQ(r->n_tokens, 2);
    EXPECT_EQ(r->error, nullptr);
    ASSERT_EQ(r->n_words, 2);
    EXPECT_STREQ(r->words[0].word, "hello");
    EXPECT_STREQ(r->words[1].word, "world");
    // Word starts and ends keep order and the minimum duration of 6 frames.
    EXPECT_LE(r->words[0].end, r->words[1].start);
    for (int i = 0; i < 2; ++i) {
        EXPECT_GE(r->words[i].end - r->words[i].start, 0.06f - 1e-6f);
        EXPECT_EQ(r->words[i].start, std::round(r->words[i].start * 100) / 100);
        EXPECT_LE(r->token_logprobs[i], 0.0f);
    }
    // CTC-only times end within the chunk.
    ctx->params.timing_method = 1;
    auto ctc = run(ctx.get(), audio);
    ASSERT_TRUE(ctc && ctc->n_words == 2);
    EXPECT_LE(ctc->words[1].end, 2.0f);
    // Without word times wanted: no words, no error.
    ctx->params.timestamps = false;
    auto plain = run(ctx.get(), audio);
    EXPECT_EQ(plain->n_words, 0);
    EXPECT_EQ(plain->words, nullptr);
    char * text = cohere_v2_transcribe(ctx.get(), audio.data(), 32000, "de");
    EXPECT_STREQ(text, "hello world");
    std::free(text);
}

TEST_F(Pipeline, RefusalsAndLanguageField) {
    Plan plan;
    plan.script = {"hello", "world"};
    Context ctx = model(plan);
    const auto audio = tone(8000, 0.3f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(run(ctx.get(), audio, "fr"));
    EXPECT_FALSE(run(ctx.get(), audio, "en", "fancy"));
    EXPECT_FALSE(run(ctx.get(), std::vector<float>(100, 0.0f)));  // no mel frame
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cohere_v2: unsupported language 'fr' or mode ''\n"), std::string::npos) << log;
    EXPECT_NE(log.find("cohere_v2: unsupported language 'en' or mode 'fancy'\n"), std::string::npos);
    auto r = run(ctx.get(), audio, nullptr);
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->language, "auto");
    ctx->model.languages.push_back("sixteen-bytes-xx");
    ctx->model.token_ids["<|sixteen-bytes-xx|>"] = 6;
    auto longer = run(ctx.get(), audio, "sixteen-bytes-xx");
    ASSERT_TRUE(longer);
    EXPECT_STREQ(longer->language, "sixteen-bytes-x");
}

// Two chunks of 1 s (search window of one sample: the cut is its middle).
// A script of twenty words cannot be aligned on 13 CTC frames.
TEST_F(Pipeline, AlignmentFailuresAreCollectedPerChunk) {
    Plan plan;
    plan.max_clip_s = 1;
    plan.overlap_chunk_s = 0;
    plan.words = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet",
                  "kilo", "lima", "mike", "november", "oscar", "papa", "quebec", "romeo", "sierra", "tango"};
    plan.script = plan.words;
    Context many = model(plan, "many.gguf");
    auto r = run(many.get(), tone(30000, 0.3f));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->n_words, 0);
    ASSERT_TRUE(r->error);
    // 15,999 samples give 99 mel frames (13 CTC frames), the rest 87 (11).
    EXPECT_STREQ(r->error, "CTC alignment failed (13 frames for 20 labels) CTC alignment failed (11 frames for 20 labels)");

    // Two words fit the first chunk; the second chunk holds 5 mel frames.
    plan.words = {"hello", "world"};
    plan.script = plan.words;
    Context two = model(plan, "two.gguf");
    auto mixed = run(two.get(), tone(16800, 0.3f));
    ASSERT_TRUE(mixed);
    EXPECT_STREQ(mixed->text, "hello world hello world");
    EXPECT_EQ(mixed->n_words, 2);
    ASSERT_TRUE(mixed->error);
    EXPECT_STREQ(mixed->error, "CTC alignment failed (1 frames for 2 labels)");
}

TEST_F(Pipeline, NoVocabularyAndCharacterLevelJoin) {
    Plan plan;
    plan.script = {"hello", "world"};
    plan.ctc_vocab = false;
    Context ctx = model(plan);
    auto r = run(ctx.get(), tone(16000, 0.3f));
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->error, "this GGUF has no word timestamp vocabulary (re-convert it)");

    // Chunks of a Japanese transcript join without spaces.
    plan.ctc_vocab = true;
    plan.max_clip_s = 1;
    plan.overlap_chunk_s = 0;
    Context two = model(plan, "ja.gguf");
    auto ja = run(two.get(), tone(20000, 0.3f), "ja");
    ASSERT_TRUE(ja);
    EXPECT_STREQ(ja->text, "hello worldhello world");
    // Every piece is its own word.
    EXPECT_EQ(ja->n_words, 4);
}

// Chunks of 1 s whose search window (5 s) spans the whole chunk: a cut at
// the chunk's own first block leaves one-sample slivers between the chunks,
// which hold no mel frame and are left out instead of failing the call.
TEST_F(Pipeline, ChunkGroupsGiveTheSingleChunkResult) {
    Plan plan;
    plan.script = {"good", "morning", "team"};
    plan.max_clip_s = 1;
    Context ctx = model(plan);
    const auto audio = tone(16000 * 5 + 3000, 0.3f);
    const auto chunks = cohere_v2_chunk_plan(audio.data(), static_cast<int32_t>(audio.size()), ctx->model.hp);
    EXPECT_NE(std::find_if(chunks.begin(), chunks.end(), [](const auto & c) { return c.second - c.first == 1; }), chunks.end());
    ctx->batch = 1;
    auto single = run(ctx.get(), audio);
    ctx->batch = 8;
    auto grouped = run(ctx.get(), audio);
    ASSERT_TRUE(single && grouped);
    EXPECT_STREQ(single->text, grouped->text);
    EXPECT_EQ(single->n_words, grouped->n_words);
    for (int i = 0; i < single->n_words; ++i) {
        EXPECT_EQ(single->words[i].start, grouped->words[i].start) << i;
        EXPECT_EQ(single->words[i].end, grouped->words[i].end) << i;
    }
    // The second chunk's words sit after the first chunk's mel duration.
    ASSERT_GE(grouped->n_words, 6);
    const float first = static_cast<float>((chunks[0].second - chunks[0].first) / 160) * 0.01f;
    EXPECT_GE(grouped->words[3].start, first - 1e-6f);
    EXPECT_LT(grouped->words[2].start, first);
}

TEST(Detokenize, SkipsControlsAndReadsBytes) {
    cohere_v2_model m;
    m.text.tokens = {"<unk>", "<pad>", "<|en|>", "\xE2\x96\x81hel", "lo", "<0x41>", "\xE2\x96\x81", "<|x", "<0xZZ>"};
    EXPECT_EQ(cohere_v2_detokenize(m, {2, 3, 4, 0, 1, 6, 5, 99, -1}), "hello A");
    EXPECT_EQ(cohere_v2_detokenize(m, {6, 6}), "");
    EXPECT_EQ(cohere_v2_detokenize(m, {7, 8}), "<|x<0xZZ>");
}

TEST(WordBoundaries, Placement) {
    // Start logits peak at 10 and 30, end logits at 20 and 40 (M = 50).
    const int M = 50;
    std::vector<float> wb(2 * M, -6.0f);
    wb[10] = wb[30] = 6.0f;
    wb[M + 20] = wb[M + 40] = 6.0f;
    std::vector<int> placed;
    ASSERT_TRUE(cohere_v2_place_boundaries(wb, M, {8, 24, 24, 40}, 48, 0.05f, 6, placed));
    EXPECT_EQ(placed, (std::vector<int>{10, 20, 30, 40}));
    // Two words with the same CTC estimates still last 6 frames each, in order.
    const std::vector<float> flat(2 * M, 0.0f);
    ASSERT_TRUE(cohere_v2_place_boundaries(flat, M, {16, 16, 16, 16}, 48, 0.05f, 6, placed));
    EXPECT_GE(placed[1] - placed[0], 6);
    EXPECT_GE(placed[2], placed[1]);
    EXPECT_GE(placed[3] - placed[2], 6);
    // Estimates at the chunk's ends keep their windows inside 0 … M.
    ASSERT_TRUE(cohere_v2_place_boundaries(flat, M, {0, 48}, 48, 0.05f, 6, placed));
    EXPECT_GE(placed[0], 0);
    EXPECT_LE(placed[1], M);
    // No room for the minimum duration.
    EXPECT_FALSE(cohere_v2_place_boundaries(flat, M, {5, 5}, 0, 0.05f, 6, placed));
}

// A model with the tiny writer's text tables and no weights.
cohere_v2_model text_model() {
    cohere_v2_model m;
    const auto v = modelwriter::lexstamp::vocab_of(Plan{});
    m.text.tokens = v.tokens;
    for (size_t i = 0; i < v.tokens.size(); ++i)
        if (v.types[i] != 3) m.text.token_map.emplace(v.tokens[i], static_cast<int32_t>(i));
    for (size_t i = 0; i < v.merges.size(); ++i) m.text.merges.emplace(v.merges[i], static_cast<int32_t>(i));
    return m;
}

TEST(WordTiming, WordsLabelsAndFailures) {
    cohere_v2_model m = text_model();
    for (int c = 'A'; c <= 'Z'; ++c) m.text.casefold[c] = std::string(1, static_cast<char>(c - 'A' + 'a'));
    m.ctc_vocab = {"\xE2\x96\x81hello", "\xE2\x96\x81world", "<0xC3>"};
    for (size_t i = 0; i < m.ctc_vocab.size(); ++i) m.ctc_lookup.emplace(m.ctc_vocab[i], static_cast<int32_t>(i));
    m.ctc_blank = 3;
    const int V = 4, M = 80, T = 10;
    std::vector<float> ctc(T * V, 0.0f);
    const std::vector<float> wb(2 * M, 0.0f);
    std::vector<cohere_v2_timed_word> words;
    std::string error;

    ASSERT_TRUE(cohere_v2_time_words(m, 1, "Hello zzz world", "en", M, T, ctc, V, wb, words, error));
    ASSERT_EQ(words.size(), 2u);  // "zzz" has no label and gets no time
    EXPECT_EQ(words[0].word, "Hello");
    EXPECT_EQ(words[1].word, "world");
    EXPECT_LE(words[1].end, M * 0.01 + 1e-9);
    EXPECT_TRUE(cohere_v2_time_words(m, 0, "zzz qqq", "en", M, T, ctc, V, wb, words, error));
    EXPECT_TRUE(words.empty());
    EXPECT_FALSE(cohere_v2_time_words(m, 0, "hello world hello world hello world", "en", 10, T, ctc, V, wb, words, error));
    EXPECT_EQ(error, "CTC alignment failed (2 frames for 6 labels)");
    // Byte pieces that are not valid UTF-8 become one U+FFFD each.
    ASSERT_TRUE(cohere_v2_time_words(m, 1, "hello world\xC3\xC3", "en", M, T, ctc, V, wb, words, error));
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[1].word, "world\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Characters that the tokenizer only knows as byte pieces, in a text written
// without spaces: each character, with the combining marks after it, stays
// one word with one time, whatever the number of its bytes; bytes that form
// no character are no word to time.
TEST(WordTiming, CharacterLevelWordsOfBytePieces) {
    cohere_v2_model m = text_model();
    // The CTC pieces: every byte piece and every letter.
    for (int b = 0; b < 256; ++b) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        m.ctc_vocab.push_back(name);
    }
    for (char c = 'a'; c <= 'z'; ++c) m.ctc_vocab.push_back("\xE2\x96\x81" + std::string(1, c));
    for (size_t i = 0; i < m.ctc_vocab.size(); ++i) m.ctc_lookup.emplace(m.ctc_vocab[i], static_cast<int32_t>(i));
    m.ctc_blank = static_cast<int32_t>(m.ctc_vocab.size());
    const int V = m.ctc_blank + 1, M = 320, T = 40;
    const std::vector<float> ctc(static_cast<size_t>(T) * V, 0.0f);
    const std::vector<float> wb(2 * M, 0.0f);
    struct Case {
        const char * name;
        const char * language;
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"two Han characters", "ja", "\xE6\x97\xA5\xE6\x9C\xAC", {"\xE6\x97\xA5", "\xE6\x9C\xAC"}},
        {"Han found by the script test", "auto", "\xE6\x97\xA5\xE6\x9C\xAC", {"\xE6\x97\xA5", "\xE6\x9C\xAC"}},
        {"kana and a four-byte Han", "ja", "\xE3\x81\x82\xF0\xA0\x80\x80", {"\xE3\x81\x82", "\xF0\xA0\x80\x80"}},
        {"a two-byte letter between Han", "zh", "\xE4\xBD\xA0\xC3\xA9\xE5\xA5\xBD", {"\xE4\xBD\xA0", "\xC3\xA9", "\xE5\xA5\xBD"}},
        {"a character cut short", "ja", "\xE6\x97\xA5\xE6\x9C", {"\xE6\x97\xA5"}},
        {"a stray continuation byte", "ja", "\xE6\x97\xA5\x97", {"\xE6\x97\xA5"}},
        {"a lead byte before a character", "ja", "\xE6\xE6\x97\xA5", {"\xE6\x97\xA5"}},
        // Decomposed kana: the voicing mark belongs to the letter before it.
        {"a combining mark", "ja", "\xE3\x81\x8B\xE3\x82\x99\xE3\x81\x84", {"\xE3\x81\x8B\xE3\x82\x99", "\xE3\x81\x84"}},
        {"two combining marks", "zh", "\xE4\xBD\xA0\xCC\x81\xCC\x83\xE5\xA5\xBD", {"\xE4\xBD\xA0\xCC\x81\xCC\x83", "\xE5\xA5\xBD"}},
    };
    for (const auto & c : cases) {
        for (int method : {0, 1}) {
            std::vector<cohere_v2_timed_word> words;
            std::string error;
            ASSERT_TRUE(cohere_v2_time_words(m, method, c.text, c.language, M, T, ctc, V, wb, words, error)) << c.name << ": " << error;
            std::vector<std::string> texts;
            for (const auto & w : words) texts.push_back(w.word);
            EXPECT_EQ(texts, c.words) << c.name << ", timing method " << method;
            for (size_t i = 0; i < words.size(); ++i) {
                EXPECT_LE(words[i].start, words[i].end) << c.name;
                if (i > 0) {
                    EXPECT_LE(words[i - 1].end, words[i].start) << c.name;
                }
            }
        }
    }
}

}  // namespace
