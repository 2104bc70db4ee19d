/*
 * Carries the diarizer's memory from one chunk to the next. streaming_update_sync appends a
 * chunk's frames to the FIFO, moves the oldest ones into the speaker cache on overflow and adds
 * the chunk's predictions to the output. When the cache outgrows its length, compress_spkcache
 * scores its frames per speaker, keeps the best and fills the remaining slots with the average
 * silent frame. Both work on one SortformerStreamState, which reset must size for E values before
 * the first chunk.
 */
#include "arch/sortformer/speaker_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "core/switches.h"
#include "debug/transcribe_debug.h"

namespace transcribe::sortformer {

namespace {

constexpr float kLn2 = 0.69314718055994530942f;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();

// Rows [first, first + n) of a row-major matrix of `width` columns.
void append_rows(std::vector<float> & dst, const float * src, int32_t first, int32_t n, int32_t width) {
    // A count of zero or less adds nothing. src must not point into dst, since the insert may move
    // dst's storage.
    if (n <= 0 || width <= 0) return;
    const float * b = src + static_cast<size_t>(first) * width;
    dst.insert(dst.end(), b, b + static_cast<size_t>(n) * width);
}

void erase_rows(std::vector<float> & v, int32_t n, int32_t width) {
    // Capped at the matrix size, so asking for more rows than exist empties it and a negative
    // count erases nothing.
    const size_t k = std::min(v.size(), static_cast<size_t>(std::max(n, 0)) * std::max(width, 0));
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k));
}

bool compress_dumps_on() {
    if (!debug::enabled()) return false;
    return switches::sortformer_compress_dump.value() != nullptr;
}

void dump(const char * what, int32_t counter, const std::vector<float> & v, int64_t rows, int64_t cols) {
    char name[64];
    std::snprintf(name, sizeof name, "compress.%03d.%s", counter, what);
    const int64_t shape[2] = {rows, cols};
    // A column count of 0 marks a plain vector, dumped with one dimension.
    debug::dump_host_f32(name, v.data(), static_cast<int64_t>(v.size()), shape, cols > 0 ? 2 : 1, "diarize.compress");
}

}  // namespace

void SortformerStreamState::reset(int32_t E) {
    spkcache.clear();
    spkcache_preds.clear();
    spkcache_frames = 0;
    spkcache_preds_stored = false;
    fifo.clear();
    fifo_preds.clear();
    fifo_frames = 0;
    mean_silence.assign(static_cast<size_t>(std::max(E, 0)), 0.0f);
    silence_count = 0;
    output.clear();
    output_frames = 0;
    n_compressions = 0;
}

void boost_topk_scores(std::vector<float> & scores, int32_t frames, int32_t S, int32_t k, float scale) {
    if (k <= 0 || frames <= 0 || S <= 0) return;
    const int32_t take = std::min(frames, k);
    std::vector<int32_t> order(static_cast<size_t>(frames));
    for (int32_t s = 0; s < S; ++s) {
        auto at = [&](int32_t f) { return scores[static_cast<size_t>(f) * S + s]; };
        // Refilled for each speaker; as the sort is stable, equal scores keep the earlier frame
        // first.
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return at(a) > at(b); });
        for (int32_t i = 0; i < take; ++i) {
            float & v = scores[static_cast<size_t>(order[static_cast<size_t>(i)]) * S + s];
            // With fewer than k speaking frames, take reaches disabled ones, and these stay at
            // minus infinity.
            if (v != kNegInf) v += scale * kLn2;
        }
    }
}

void compress_spkcache(SortformerStreamState & st, const SortformerStreamParams & p, int32_t S, int32_t E) {
    const int32_t n = st.spkcache_frames;
    const int32_t L = p.spkcache_len;
    if (S < 1 || E < 1 || L < 1 || n < 1) return;
    const int32_t ss = std::max(p.silence_slots, 0);
    // Slots per speaker once silence has its share: L = 188, S = 4 and 3 silence slots give 47 - 3
    // = 44. A small cache can make this negative, which turns the boosts below off.
    const double per = static_cast<double>(L / S) - ss;
    const std::vector<float> & pr = st.spkcache_preds;
    auto prob = [&](int32_t f, int32_t s) { return pr[static_cast<size_t>(f) * S + s]; };
    const float floor_p = p.score_floor;

    // 1, 2. Scores; frames where the speaker is not speaking are disabled.
    std::vector<float> sc(static_cast<size_t>(n) * S);
    for (int32_t f = 0; f < n; ++f) {
        float rest = 0.0f;
        for (int32_t s = 0; s < S; ++s) rest += std::log(std::max(1.0f - prob(f, s), floor_p));
        for (int32_t s = 0; s < S; ++s) {
            const float q = prob(f, s);
            // The speaker's own 1 - q term cancels against rest, leaving ln(2q) plus the log of
            // each other speaker's 1 - p. With q = 0.9 and the others at 0 the score is 0.59; with
            // one other at 0.8, floored to 0.25, it is -0.80. So a positive score means the
            // speaker is heard mostly alone.
            float v = std::log(std::max(q, floor_p)) - std::log(std::max(1.0f - q, floor_p)) + rest + kLn2;
            // Written as a negation so that a NaN probability is disabled too.
            if (!(q > 0.5f) || std::isnan(v)) v = kNegInf;
            sc[static_cast<size_t>(f) * S + s] = v;
        }
    }
    const int32_t min_positive = static_cast<int32_t>(std::floor(p.min_positive_share * per));
    for (int32_t s = 0; s < S; ++s) {
        int32_t positive = 0;
        for (int32_t f = 0; f < n; ++f) positive += sc[static_cast<size_t>(f) * S + s] > 0.0f;
        // A speaker with too few positive frames keeps the overlapped ones, or it could lose its
        // place in the cache. With 44 slots and a share of 0.5 the limit is 22.
        if (positive < min_positive) continue;
        for (int32_t f = 0; f < n; ++f) {
            float & v = sc[static_cast<size_t>(f) * S + s];
            if (prob(f, s) > 0.5f && v <= 0.0f) v = kNegInf;
        }
    }
    // 3. Frames beyond the cache length (the newest) get a small bonus.
    if (p.latest_boost > 0.0f && L < n) {
        // Moved frames are appended at the cache's end, so rows from L on are the latest. The flat
        // index covers all speakers of those rows.
        for (size_t i = static_cast<size_t>(L) * S; i < sc.size(); ++i) {
            if (sc[i] != kNegInf) sc[i] += p.latest_boost;
        }
    }
    // 4. Every speaker keeps a share of its best frames.
    boost_topk_scores(sc, n, S, static_cast<int32_t>(std::floor(p.strong_share * per)), 2.0f);
    // This pass ranks the raised scores, so the best frames gain twice: with 44 slots, up to 33
    // frames gain 3 ln 2 in total and up to 33 more gain ln 2.
    boost_topk_scores(sc, n, S, static_cast<int32_t>(std::floor(p.weak_share * per)), 1.0f);
    // 5. Silence slots always win.
    sc.insert(sc.end(), static_cast<size_t>(ss) * S, kPosInf);

    // 6. The L best (speaker, frame) pairs, numbered speaker-major.
    const int32_t rows = n + ss;
    // Pair number = speaker x rows + frame: with rows = 203, number 410 is speaker 2, frame 4. The
    // scores are stored by frame, so score_of converts. One frame may be chosen for several
    // speakers.
    const int64_t candidates = static_cast<int64_t>(rows) * S;
    auto score_of = [&](int64_t number) {
        const int64_t s = number / rows, f = number % rows;
        return sc[static_cast<size_t>(f * S + s)];
    };
    std::vector<int64_t> order(static_cast<size_t>(candidates));
    std::iota(order.begin(), order.end(), int64_t{0});
    const int64_t take = std::min<int64_t>(L, candidates);
    // Equal scores go to the lower number, which makes the choice repeatable; the comparison needs
    // scores free of NaN, as ensured above.
    std::partial_sort(order.begin(), order.begin() + take, order.end(), [&](int64_t a, int64_t b) {
        const float va = score_of(a), vb = score_of(b);
        return va != vb ? va > vb : a < b;
    });
    // Empty slots sort after every chosen pair whatever the cache size.
    std::vector<int64_t> chosen;
    chosen.reserve(static_cast<size_t>(L));
    for (int64_t k = 0; k < take; ++k) {
        const int64_t number = order[static_cast<size_t>(k)];
        if (score_of(number) != kNegInf) chosen.push_back(number);
    }
    // Back in number order the cache is grouped by speaker, in time order within each group, with
    // its silence slots last.
    std::sort(chosen.begin(), chosen.end());

    // 7, 8. The new cache: chosen frames, silence profile for empty slots.
    std::vector<float> cache(static_cast<size_t>(L) * E), preds(static_cast<size_t>(L) * S, 0.0f);
    std::vector<float> frame_idx(static_cast<size_t>(L)), disabled(static_cast<size_t>(L));
    for (int32_t k = 0; k < L; ++k) {
        const bool has = static_cast<size_t>(k) < chosen.size();
        const int64_t number = has ? chosen[static_cast<size_t>(k)] : p.disabled_index;
        const int64_t f = number % rows;
        // Rows from n on are the added silence slots; they have no stored frame, so copying one
        // would read past spkcache.
        const bool empty = !has || f >= n;
        float * dst = cache.data() + static_cast<size_t>(k) * E;
        if (empty) {
            std::copy_n(st.mean_silence.data(), std::min<size_t>(st.mean_silence.size(), static_cast<size_t>(E)), dst);
        } else {
            std::copy_n(st.spkcache.data() + static_cast<size_t>(f) * E, E, dst);
            std::copy_n(pr.data() + static_cast<size_t>(f) * S, S, preds.data() + static_cast<size_t>(k) * S);
        }
        frame_idx[static_cast<size_t>(k)] = static_cast<float>(f);
        disabled[static_cast<size_t>(k)] = empty ? 1.0f : 0.0f;
    }
    // pr refers to st.spkcache_preds, so the dumps must come before the moves below replace it.
    if (compress_dumps_on()) {
        dump("input_preds", st.n_compressions, pr, n, S);
        dump("frame_idx", st.n_compressions, frame_idx, L, 0);
        dump("is_disabled", st.n_compressions, disabled, L, 0);
        dump("spkcache_preds", st.n_compressions, preds, L, S);
    }
    st.spkcache = std::move(cache);
    st.spkcache_preds = std::move(preds);
    st.spkcache_frames = L;
    st.n_compressions += 1;
}

void streaming_update_sync(SortformerStreamState & st, const SortformerStreamParams & p, int32_t S, int32_t E,
                           const float * chunk, int32_t R, const float * preds, int32_t W, int32_t J, int32_t K) {
    // The rows of preds follow the window: U cache frames, V FIFO frames, J of left context, then
    // the chunk's own C. Both counts are taken before anything is appended.
    const int32_t U = st.spkcache_frames;
    const int32_t V = st.fifo_frames;
    J = std::max(J, 0);
    int32_t C = std::max(0, R - J - std::max(K, 0));
    // Without its context the chunk has C = R - J - K frames: 14 - 1 - 7 = 6. This line also
    // limits C to the rows preds holds, so a short window cannot be read past its end.
    C = std::max(0, std::min(C, W - (U + V + J)));

    // 1. The FIFO's predictions as this window sees them, then the chunk.
    st.fifo_preds.clear();
    append_rows(st.fifo_preds, preds, U, V, S);
    append_rows(st.fifo, chunk, J, C, E);
    append_rows(st.fifo_preds, preds, U + V + J, C, S);
    st.fifo_frames = V + C;

    // 2. Overflow moves the oldest FIFO frames into the speaker cache.
    const int32_t fifo_now = st.fifo_frames;
    if (fifo_now > p.fifo_len) {
        // Enough frames leave to fit the capacity, or a whole update period if that is more, but
        // not more than the FIFO holds. With capacity 10, period 20 and 20 frames waiting, all 20
        // move.
        const int32_t pop = std::min(std::max(p.spkcache_update_period, fifo_now - p.fifo_len), fifo_now);
        int32_t silent = 0;
        std::vector<double> sums(static_cast<size_t>(E), 0.0);
        for (int32_t f = 0; f < pop; ++f) {
            float total = 0.0f;
            for (int32_t s = 0; s < S; ++s) total += st.fifo_preds[static_cast<size_t>(f) * S + s];
            // A frame whose sum is NaN fails the comparison and does not count as silence.
            if (!(total < p.silence_threshold)) continue;
            ++silent;
            for (int32_t e = 0; e < E; ++e) sums[static_cast<size_t>(e)] += st.fifo[static_cast<size_t>(f) * E + e];
        }
        if (silent > 0) {
            // A running mean weighted by frame counts: a mean of 2 over 3 frames joined by one
            // frame of 6 gives (6 + 2 x 3) / 4 = 3. The old count is needed for the weight, so it
            // is updated after the loop.
            const int64_t total = st.silence_count + silent;
            const double div = static_cast<double>(std::max<int64_t>(total, 1));
            for (int32_t e = 0; e < E; ++e) {
                float & m = st.mean_silence[static_cast<size_t>(e)];
                m = static_cast<float>((sums[static_cast<size_t>(e)] + static_cast<double>(m) * st.silence_count) / div);
            }
            st.silence_count = total;
        }
        // Copied first because erase_rows removes these rows from fifo_preds, while the cache
        // still needs them below.
        const std::vector<float> popped_preds(st.fifo_preds.begin(),
                                              st.fifo_preds.begin() + static_cast<std::ptrdiff_t>(pop) * S);
        append_rows(st.spkcache, st.fifo.data(), 0, pop, E);
        erase_rows(st.fifo, pop, E);
        erase_rows(st.fifo_preds, pop, S);
        st.fifo_frames -= pop;
        if (st.spkcache_preds_stored) append_rows(st.spkcache_preds, popped_preds.data(), 0, pop, S);
        st.spkcache_frames = U + pop;
        if (st.spkcache_frames > p.spkcache_len) {
            // Until the first compression the cache's predictions are not kept, since the first U
            // rows of each window give them afresh. From then on the stored ones are carried
            // along, with moved frames appended above.
            if (!st.spkcache_preds_stored) {
                st.spkcache_preds.clear();
                append_rows(st.spkcache_preds, preds, 0, U, S);
                append_rows(st.spkcache_preds, popped_preds.data(), 0, pop, S);
                st.spkcache_preds_stored = true;
            }
            compress_spkcache(st, p, S, E);
        }
    }

    // 3. The chunk's own frames are final.
    append_rows(st.output, preds, U + V + J, C, S);
    st.output_frames += C;
}

}  // namespace transcribe::sortformer
