// The speaker cache and FIFO on hand-computed cases: which frames a
// compression keeps, how a chunk moves through the FIFO into the cache, and
// the per-speaker top-k boost.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arch/sortformer/speaker_cache.h"

namespace {

using transcribe::sortformer::boost_topk_scores;
using transcribe::sortformer::compress_spkcache;
using transcribe::sortformer::SortformerStreamParams;
using transcribe::sortformer::SortformerStreamState;
using transcribe::sortformer::streaming_update_sync;

constexpr float kLn2 = 0.69314718f;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kEmpty = -1.0f;  // the silence profile's value in these cases

TEST(SortformerBoost, AddsToEachSpeakersBestFramesOnly) {
    struct Case {
        const char * name;
        std::vector<float> scores;  // frames x 1
        int32_t k;
        float scale;
        std::vector<float> want;
    };
    const Case cases[] = {
        {"ties go to the earlier frame", {1, 3, 3, 3}, 2, 1.0f, {1, 3 + kLn2, 3 + kLn2, 3}},
        {"k beyond the frames boosts all, minus infinity stays", {0, kNegInf, 2}, 5, 2.0f,
         {2 * kLn2, kNegInf, 2 + 2 * kLn2}},
        {"k of zero changes nothing", {1, 2}, 0, 1.0f, {1, 2}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> s = c.scores;
        boost_topk_scores(s, static_cast<int32_t>(s.size()), 1, c.k, c.scale);
        ASSERT_EQ(s.size(), c.want.size());
        for (size_t i = 0; i < s.size(); ++i) EXPECT_FLOAT_EQ(s[i], c.want[i]) << "frame " << i;
    }
    // Speakers are boosted independently (frames x 2).
    std::vector<float> two = {5, 0, 1, 9};
    boost_topk_scores(two, 2, 2, 1, 1.0f);
    EXPECT_EQ(two, (std::vector<float>{5 + kLn2, 0, 1, 9 + kLn2}));
}

// Two speakers, one-value embeddings equal to the frame index, a cache of 8
// with one silence slot per speaker (per-speaker share 3).
SortformerStreamState cache_of(const std::vector<std::pair<float, float>> & preds) {
    SortformerStreamState st;
    st.reset(1);
    st.mean_silence = {kEmpty};
    for (size_t f = 0; f < preds.size(); ++f) {
        st.spkcache.push_back(static_cast<float>(f));
        st.spkcache_preds.push_back(preds[f].first);
        st.spkcache_preds.push_back(preds[f].second);
    }
    st.spkcache_frames = static_cast<int32_t>(preds.size());
    st.spkcache_preds_stored = true;
    return st;
}

TEST(SortformerCompress, KeepsEachSpeakersBestFramesThenItsSilenceSlots) {
    SortformerStreamParams p;
    p.spkcache_len = 8;
    p.silence_slots = 1;
    const std::pair<float, float> A = {0.9f, 0.1f}, B = {0.1f, 0.9f}, both = {0.9f, 0.9f}, none = {0.1f, 0.1f};
    struct Case {
        const char * name;
        std::vector<std::pair<float, float>> preds;
        std::vector<float> want;  // embedding per slot: the kept frame, or kEmpty
    };
    const Case cases[] = {
        // Speaker 1 keeps its two strongest (earliest) frames and the next
        // two; speaker 2 its two newest (boosted past the cache length),
        // losing the tie at 1.18 to speaker 1's lower numbers.
        {"two speakers in turn", {A, A, A, A, A, B, B, B, B, B}, {0, 1, 2, 3, kEmpty, 8, 9, kEmpty}},
        // A speaker that never speaks keeps only its silence slot; unfilled
        // slots come last and hold the silence profile.
        {"one speaker only", {A, A, A, A}, {0, 1, 2, 3, kEmpty, kEmpty, kEmpty, kEmpty}},
        // Speaker 1 has a positive frame, so its overlapped frame (score
        // below 0) is dropped; speaker 2 has none, so it keeps that frame.
        {"overlap dropped only for a speaker with positive frames", {A, both, none}, {0, kEmpty, 1, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        SortformerStreamState st = cache_of(c.preds);
        compress_spkcache(st, p, 2, 1);
        EXPECT_EQ(st.spkcache_frames, 8);
        EXPECT_EQ(st.spkcache, c.want);
        EXPECT_EQ(st.n_compressions, 1);
        ASSERT_EQ(st.spkcache_preds.size(), 16u);
        for (size_t k = 0; k < 8; ++k) {
            const bool empty = c.want[k] == kEmpty;
            const auto & src = empty ? std::pair<float, float>{0, 0} : c.preds[static_cast<size_t>(c.want[k])];
            EXPECT_EQ(st.spkcache_preds[2 * k], src.first) << "slot " << k;
            EXPECT_EQ(st.spkcache_preds[2 * k + 1], src.second) << "slot " << k;
        }
    }
}

TEST(SortformerCompress, LargeCachesKeepEmptySlotsLast) {
    // With more candidate pairs than the empty-slot sort key, chosen frames
    // still come first and no frame is mistaken for an empty slot.
    SortformerStreamParams p;
    p.spkcache_len = 60000;
    p.silence_slots = 0;
    p.latest_boost = 0.0f;
    std::vector<std::pair<float, float>> preds(60001, {0.1f, 0.1f});
    preds[59999] = {0.1f, 0.9f};  // its pair number, 120000, lies beyond 99999
    SortformerStreamState st = cache_of(preds);
    compress_spkcache(st, p, 2, 1);
    ASSERT_EQ(st.spkcache_frames, 60000);
    EXPECT_EQ(st.spkcache[0], 59999.0f);
    EXPECT_EQ(st.spkcache[1], kEmpty);
}

struct UpdateCase {
    const char * name;
    SortformerStreamParams params;
    std::vector<float> fifo, fifo_preds, cache;  // state before (S = E = 1)
    std::vector<float> chunk;                    // R embeddings
    std::vector<float> window_preds;             // W = cache + FIFO + chunk
    int32_t J, K;
    // After:
    std::vector<float> want_fifo, want_fifo_preds, want_cache, want_output;
    std::vector<float> want_mean_silence;
    int64_t want_silence_count;
    bool want_stored;
};

SortformerStreamParams params(int32_t fifo_len, int32_t period, int32_t cache_len) {
    SortformerStreamParams p;
    p.fifo_len = fifo_len;
    p.spkcache_update_period = period;
    p.spkcache_len = cache_len;
    p.silence_slots = 0;
    return p;
}

TEST(SortformerStreamUpdate, MovesChunkFramesThroughFifoIntoCache) {
    const UpdateCase cases[] = {
        {"context frames are neither kept nor output; a FIFO within its length leaves the cache alone",
         params(10, 4, 188), {}, {}, {}, {10, 11, 12, 13}, {0.1f, 0.2f, 0.3f, 0.4f}, 1, 1,
         {11, 12}, {0.2f, 0.3f}, {}, {0.2f, 0.3f}, {0.0f}, 0, false},
        {"FIFO predictions are refreshed from the window",
         params(10, 4, 188), {1, 2}, {0.5f, 0.5f}, {}, {3}, {0.6f, 0.7f, 0.8f}, 0, 0,
         {1, 2, 3}, {0.6f, 0.7f, 0.8f}, {}, {0.8f}, {0.0f}, 0, false},
        {"overflow pops at least the update period; silent frames feed the silence profile",
         params(2, 1, 188), {1, 2}, {0.0f, 0.9f}, {}, {3, 4}, {0.0f, 0.9f, 0.8f, 0.7f}, 0, 0,
         {3, 4}, {0.8f, 0.7f}, {1, 2}, {0.8f, 0.7f}, {1.0f}, 1, false},
        {"the update period can pop more than the overflow",
         params(2, 3, 188), {1, 2}, {0.9f, 0.9f}, {}, {3}, {0.9f, 0.9f, 0.1f}, 0, 0,
         {}, {}, {1, 2, 3}, {0.1f}, {3.0f}, 1, false},
        {"a cache beyond its length stores its predictions and is compressed",
         params(1, 1, 2), {2}, {0.9f}, {0, 1}, {3}, {0.9f, 0.9f, 0.9f, 0.9f}, 0, 0,
         {3}, {0.9f}, {0, 2}, {0.9f}, {0.0f}, 0, true},
    };
    for (const UpdateCase & c : cases) {
        SCOPED_TRACE(c.name);
        SortformerStreamState st;
        st.reset(1);
        st.fifo = c.fifo;
        st.fifo_preds = c.fifo_preds;
        st.fifo_frames = static_cast<int32_t>(c.fifo.size());
        st.spkcache = c.cache;
        st.spkcache_frames = static_cast<int32_t>(c.cache.size());
        streaming_update_sync(st, c.params, 1, 1, c.chunk.data(), static_cast<int32_t>(c.chunk.size()),
                              c.window_preds.data(), static_cast<int32_t>(c.window_preds.size()), c.J, c.K);
        EXPECT_EQ(st.fifo, c.want_fifo);
        EXPECT_EQ(st.fifo_preds, c.want_fifo_preds);
        EXPECT_EQ(st.fifo_frames, static_cast<int32_t>(c.want_fifo.size()));
        EXPECT_EQ(st.spkcache, c.want_cache);
        EXPECT_EQ(st.spkcache_frames, static_cast<int32_t>(c.want_cache.size()));
        EXPECT_EQ(st.output, c.want_output);
        EXPECT_EQ(st.output_frames, static_cast<int32_t>(c.want_output.size()));
        EXPECT_EQ(st.mean_silence, c.want_mean_silence);
        EXPECT_EQ(st.silence_count, c.want_silence_count);
        EXPECT_EQ(st.spkcache_preds_stored, c.want_stored);
        EXPECT_EQ(st.n_compressions, c.want_stored ? 1 : 0);
    }
}

TEST(SortformerStreamUpdate, SilenceProfileIsARunningMean) {
    SortformerStreamState st;
    st.reset(2);
    st.mean_silence = {1.0f, 2.0f};
    st.silence_count = 2;
    st.fifo = {5, 6, 7, 8};
    st.fifo_preds = {0, 0};
    st.fifo_frames = 2;
    const SortformerStreamParams p = params(0, 2, 188);
    const std::vector<float> window = {0.05f, 0.1f};  // both FIFO frames silent (below 0.2)
    streaming_update_sync(st, p, 1, 2, nullptr, 0, window.data(), 2, 0, 0);
    // (1 + 1 + 5 + 7) / 4 and (2 + 2 + 6 + 8) / 4.
    EXPECT_EQ(st.mean_silence, (std::vector<float>{3.5f, 4.5f}));
    EXPECT_EQ(st.silence_count, 4);
    EXPECT_EQ(st.spkcache, (std::vector<float>{5, 6, 7, 8}));
}

}  // namespace
