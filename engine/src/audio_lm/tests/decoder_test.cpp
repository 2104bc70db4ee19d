// The shared decoder of the audio-language families against a scalar
// reference of the whole decoder: one prefill with audio rows in place, the
// prefill followed by single steps, a chunk of several rows, a chunked
// prefill; and the decode skeletons against each other (a batch of three
// equals three single runs). Plus the sizing rules and the graph refusals.
#include <gtest/gtest.h>

#include "audio_lm/batch_decode.h"
#include "audio_lm/decode.h"
#include "audio_lm/graphs.h"
#include "audio_lm/session.h"
#include "engine_test_support.h"
#include "tiny_lm.h"

namespace audio_lm_test {
namespace {

using blocks_test::expect_close;
using blocks_test::random_vec;
using blocks_test::to_double;

constexpr int H = TinyLm::H;

// A prompt of text ids with `n_audio` audio rows after `prefix` of them.
struct Prompt {
    std::vector<int32_t> ids;
    int32_t prefix = 0;
    int32_t n_audio = 0;
    Vec audio;  // n_audio rows of H

    int32_t T() const { return static_cast<int32_t>(ids.size()); }
    int32_t suffix() const { return T() - prefix - n_audio; }
    std::vector<double> row(const TinyLm & m, int32_t i) const {
        if (i >= prefix && i < prefix + n_audio) {
            return to_double(Vec(audio.begin() + (i - prefix) * H, audio.begin() + (i - prefix + 1) * H));
        }
        return m.embedding(ids[static_cast<size_t>(i)]);
    }
};

Prompt make_prompt(std::vector<int32_t> before, int32_t n_audio, std::vector<int32_t> after, uint32_t seed) {
    std::mt19937 rng(seed);
    Prompt p;
    p.prefix = static_cast<int32_t>(before.size());
    p.n_audio = n_audio;
    p.ids = before;
    p.ids.insert(p.ids.end(), static_cast<size_t>(n_audio), 0);  // placeholders
    p.ids.insert(p.ids.end(), after.begin(), after.end());
    p.audio = random_vec(rng, static_cast<size_t>(n_audio) * H, 1.0f);
    return p;
}

// Reference logits of every row of the prompt.
std::vector<std::vector<double>> reference_rows(const TinyLm & m, const Prompt & p) {
    Reference ref(m);
    std::vector<std::vector<double>> out;
    for (int32_t i = 0; i < p.T(); ++i) out.push_back(ref.feed(p.row(m, i)));
    return out;
}

std::vector<int32_t> iota(int32_t from, int32_t n) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i;
    return v;
}

std::vector<int64_t> iota64(int32_t from, int32_t n) {
    std::vector<int64_t> v(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = from + i;
    return v;
}

// One prefill of the prompt into `cache`; returns its logits.
Vec run_prefill(const TinyLm & m, lm::KvCache & cache, const Prompt & p, bool flash, bool last_only,
                bool keep_mask = false) {
    GraphRun g(m.backend());
    alm::Family f = test_family();
    f.names.keep_mask = keep_mask;
    alm::PrefillShape shape;
    shape.T = p.T();
    shape.n_audio = p.n_audio;
    shape.prefix = p.prefix;
    shape.suffix = p.suffix();
    shape.flash = flash;
    shape.last_only = last_only;
    alm::PrefillGraph pg = alm::build_prefill(g.ctx(), m.view(), cache, shape, f);
    EXPECT_NE(pg.graph, nullptr);
    if (!pg.graph) return {};
    g.fill([&] {
        set_ints(pg.ids, p.ids);
        if (pg.keep) {
            Vec dense(static_cast<size_t>(p.T()) * H, 0.0f), keep(static_cast<size_t>(p.T()), 1.0f);
            std::copy(p.audio.begin(), p.audio.end(), dense.begin() + p.prefix * H);
            for (int32_t i = 0; i < p.n_audio; ++i) keep[static_cast<size_t>(p.prefix + i)] = 0.0f;
            ggml_backend_tensor_set(pg.audio, dense.data(), 0, dense.size() * sizeof(float));
            ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
        } else if (pg.audio) {
            ggml_backend_tensor_set(pg.audio, p.audio.data(), 0, p.audio.size() * sizeof(float));
        }
        set_ints(pg.positions, iota(0, p.T()));
        set_causal(pg.mask, p.T(), p.T(), 0);
    });
    EXPECT_TRUE(g.compute(pg.graph));
    return read_floats(pg.logits);
}

struct LmCase {
    const char * name;
    bool flash;
    int kv_type;  // 0 F32, 1 F16
    bool last_only;
    bool tied;
    double tol;
    bool scaled = false;  // decoder with input, attention, residual and logits factors
};

class DecoderGraphs : public ::testing::TestWithParam<LmCase> {};

// Tolerances: with F32 weights and an F32 cache the graphs differ from the
// double reference by F32 rounding only (observed below 2e-5 on logits of
// magnitude 10): 2e-4. An F16 cache rounds keys and values (flash attention
// also queries) to F16, relative step 4.9e-4, which two layers carry to
// about 1e-2 on these logits: 4e-2, still far below what a wrong row, mask or
// rotation produces (whole units).
TEST_P(DecoderGraphs, PrefillMatchesTheReference) {
    const LmCase cs = GetParam();
    TinyLm m(2, cs.tied, 7, cs.scaled);
    const Prompt p = make_prompt({5, 9}, 3, {11, 3, 7}, 1);
    const auto want = reference_rows(m, p);
    lm::KvCache cache;
    ASSERT_TRUE(lm::kv_init(cache, m.backend(), 16, TinyLm::NKV, TinyLm::HD, 2, cs.kv_type));
    expect_close(run_prefill(m, cache, p, cs.flash, cs.last_only), want.back(), cs.tol, cs.tol, "prefill");
    // The same prompt with the audio rows entering through a keep mask.
    expect_close(run_prefill(m, cache, p, cs.flash, cs.last_only, true), want.back(), cs.tol, cs.tol,
                 "prefill with keep mask");
    cache.free();
}

// The prefill of a prompt followed by single steps gives, at every step, the
// logits one prefill over the longer prompt gives for its last row; a chunk
// of those rows at once (one multi-row step) gives the same as the single
// steps.
TEST_P(DecoderGraphs, PrefillThenStepsEqualsOneLongerPrefill) {
    const LmCase cs = GetParam();
    TinyLm m(2, cs.tied, 7, cs.scaled);
    const Prompt p = make_prompt({5}, 2, {11, 3, 7}, 2);
    const std::vector<int32_t> more = {13, 4, 27, 8};
    Prompt longer = p;
    longer.ids.insert(longer.ids.end(), more.begin(), more.end());
    const auto want = reference_rows(m, longer);
    constexpr int NCTX = 16;

    lm::KvCache cache;
    ASSERT_TRUE(lm::kv_init(cache, m.backend(), NCTX, TinyLm::NKV, TinyLm::HD, 2, cs.kv_type));
    run_prefill(m, cache, p, cs.flash, cs.last_only);
    Vec last_step;
    {
        GraphRun g(m.backend());
        alm::StepGraph sg = alm::build_step(g.ctx(), m.view(), cache, NCTX, cs.flash, test_family());
        ASSERT_NE(sg.graph, nullptr);
        std::vector<ggml_fp16_t> mask(NCTX, ggml_fp32_to_fp16(-INFINITY));
        for (size_t k = 0; k < more.size(); ++k) {
            const int32_t pos = p.T() + static_cast<int32_t>(k);
            for (int32_t j = 0; j <= pos; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
            auto set = [&] {
                set_ints(sg.token, {more[k]});
                set_ints(sg.position, {pos});
                set_longs(sg.kv_idx, {pos});
                ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            };
            if (k == 0) {
                g.fill(set);
                ASSERT_TRUE(g.compute(sg.graph));
            } else {
                set();
                ASSERT_TRUE(g.again(sg.graph));
            }
            last_step = read_floats(sg.logits);
            expect_close(last_step, want[static_cast<size_t>(pos)], cs.tol, cs.tol, "step " + std::to_string(k));
            int32_t chosen = -1;
            ggml_backend_tensor_get(sg.argmax, &chosen, 0, sizeof chosen);
            EXPECT_EQ(chosen, transcribe::audio_lm::argmax(last_step.data(), TinyLm::V));
        }
    }

    // One prefill over all rows.
    lm::KvCache whole;
    ASSERT_TRUE(lm::kv_init(whole, m.backend(), NCTX, TinyLm::NKV, TinyLm::HD, 2, cs.kv_type));
    expect_close(run_prefill(m, whole, longer, cs.flash, cs.last_only), to_double(last_step), cs.tol, cs.tol,
                 "one prefill vs prefill + steps");

    // The same four tokens as one multi-row step.
    lm::KvCache chunked;
    ASSERT_TRUE(lm::kv_init(chunked, m.backend(), NCTX, TinyLm::NKV, TinyLm::HD, 2, cs.kv_type));
    run_prefill(m, chunked, p, cs.flash, cs.last_only);
    {
        GraphRun g(m.backend());
        alm::ChunkShape sh;
        sh.first = p.T();
        sh.n = static_cast<int32_t>(more.size());
        sh.text_before = sh.n;
        sh.flash = cs.flash;
        sh.last = true;
        alm::ChunkGraph cg = alm::build_prefill_chunk(g.ctx(), m.view(), chunked, sh, test_family());
        ASSERT_NE(cg.graph, nullptr);
        g.fill([&] {
            set_ints(cg.ids, more);
            set_ints(cg.positions, iota(sh.first, sh.n));
            set_longs(cg.kv_idx, iota64(sh.first, sh.n));
            set_causal(cg.mask, sh.first + sh.n, sh.n, sh.first);
        });
        ASSERT_TRUE(g.compute(cg.graph));
        expect_close(read_floats(cg.logits), to_double(last_step), cs.tol, cs.tol, "multi-row step vs single steps");
    }
    // The caches of both hold the same keys for every position.
    const size_t W = TinyLm::NKV * TinyLm::HD, el = ggml_element_size(cache.k);
    std::vector<char> a(2 * NCTX * W * el), b(a.size());
    ggml_backend_tensor_get(cache.k, a.data(), 0, a.size());
    ggml_backend_tensor_get(chunked.k, b.data(), 0, b.size());
    const size_t filled = (p.T() + more.size()) * W * el;
    for (size_t layer = 0; layer < 2; ++layer) {
        const size_t at = layer * NCTX * W * el;
        if (cs.kv_type == 0) {
            std::vector<double> ka, kb;
            for (size_t i = 0; i < filled / 4; ++i) {
                float x, y;
                std::memcpy(&x, &a[at + i * 4], 4);
                std::memcpy(&y, &b[at + i * 4], 4);
                ka.push_back(x);
                kb.push_back(y);
            }
            expect_close(Vec(ka.begin(), ka.end()), kb, 1e-5, 1e-5, "cached keys");
        }
    }
    cache.free();
    whole.free();
    chunked.free();
}

// A long prompt prefilled in chunks that cut through the audio rows equals
// one prefill.
TEST_P(DecoderGraphs, ChunkedPrefillEqualsOnePrefill) {
    const LmCase cs = GetParam();
    TinyLm m(2, cs.tied, 7, cs.scaled);
    const Prompt p = make_prompt({5, 9}, 4, {11, 3, 7}, 3);  // rows: t t a a a a t t t
    const auto want = reference_rows(m, p);
    lm::KvCache cache;
    ASSERT_TRUE(lm::kv_init(cache, m.backend(), 16, TinyLm::NKV, TinyLm::HD, 2, cs.kv_type));
    constexpr int32_t C = 4;
    Vec logits;
    for (int32_t first = 0; first < p.T(); first += C) {
        const int32_t n = std::min(C, p.T() - first), e = first + n;
        alm::ChunkShape sh;
        sh.first = first;
        sh.n = n;
        sh.n_audio = std::max(0, std::min(p.prefix + p.n_audio, e) - std::max(p.prefix, first));
        sh.text_before = std::max(0, std::min(p.prefix, e) - first);
        sh.text_after = n - sh.text_before - sh.n_audio;
        sh.flash = cs.flash;
        sh.last = e == p.T();
        GraphRun g(m.backend());
        alm::ChunkGraph cg = alm::build_prefill_chunk(g.ctx(), m.view(), cache, sh, test_family());
        ASSERT_NE(cg.graph, nullptr) << first;
        g.fill([&] {
            if (cg.ids) set_ints(cg.ids, std::vector<int32_t>(p.ids.begin() + first, p.ids.begin() + e));
            if (cg.audio) {
                const size_t skip = static_cast<size_t>(std::max(p.prefix, first) - p.prefix) * H;
                ggml_backend_tensor_set(cg.audio, p.audio.data() + skip, 0, ggml_nbytes(cg.audio));
            }
            set_ints(cg.positions, iota(first, n));
            set_longs(cg.kv_idx, iota64(first, n));
            set_causal(cg.mask, e, n, first);
        });
        ASSERT_TRUE(g.compute(cg.graph));
        if (sh.last) logits = read_floats(cg.logits);
    }
    expect_close(logits, want.back(), cs.tol, cs.tol, "chunked prefill");
    cache.free();
}

INSTANTIATE_TEST_SUITE_P(Variants, DecoderGraphs,
                         ::testing::Values(LmCase{"f32", false, 0, true, true, 2e-4},
                                           LmCase{"f32_all_rows", false, 0, false, true, 2e-4},
                                           LmCase{"f32_flash_untied", true, 0, true, false, 2e-4},
                                           LmCase{"f16_cache_flash", true, 1, true, true, 4e-2},
                                           LmCase{"f16_cache", false, 1, false, false, 4e-2},
                                           LmCase{"f32_scaled", false, 0, true, true, 2e-4, true},
                                           LmCase{"f32_flash_scaled_untied", true, 0, false, false, 2e-4, true}),
                         [](const auto & info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- decode skeletons

struct Rig {
    TinyLm m{2, true, 11};
    transcribe::BackendPlan plan;
    alm::Session s;
    Rig() {
        plan.primary = m.backend();
        plan.primary_kind = transcribe::BACKEND_KIND_CPU;
        plan.backends = {m.backend()};
        s.n_threads = 1;
        s.kv_type = 1;  // F32: the batched and single paths then round alike
    }
};

alm::Utterance utterance(const Prompt & p) {
    alm::Utterance u;
    u.prompt = p.ids;
    u.prefix = p.prefix;
    u.n_audio = p.n_audio;
    u.audio = p.audio.data();
    return u;
}

TEST(DecodeSkeletons, BatchOfThreeEqualsThreeSingleRuns) {
    Rig r;
    const std::vector<Prompt> prompts = {make_prompt({5, 9}, 2, {11, 3, 7}, 21), make_prompt({5, 9}, 5, {11, 3}, 22),
                                         make_prompt({5, 9}, 1, {4}, 23)};
    constexpr int32_t kBudget = 12, kCtx = 64, kEnd = 1;
    std::vector<alm::Decoded> single(prompts.size());
    for (size_t i = 0; i < prompts.size(); ++i) {
        ASSERT_EQ(alm::decode_greedy(r.s, test_family(), r.m.view(), r.plan, utterance(prompts[i]), kCtx, kBudget, kEnd,
                                     single[i]),
                  TRANSCRIBE_STATUS_OK);
    }
    std::vector<alm::BatchItem> items;
    for (const Prompt & p : prompts) {
        alm::BatchItem it;
        it.valid = true;
        it.prompt = p.ids;
        it.audio_at = p.prefix;
        it.n_audio = p.n_audio;
        it.audio = p.audio.data();
        items.push_back(it);
    }
    alm::BatchDecoded batched;
    ASSERT_EQ(alm::decode_batched(r.s, test_family(), r.m.view(), r.plan, items, kCtx, kBudget, kEnd, batched),
              TRANSCRIBE_STATUS_OK);
    for (size_t i = 0; i < prompts.size(); ++i) {
        EXPECT_EQ(batched.ids[i], single[i].ids) << "utterance " << i;
        const bool ended = !single[i].ids.empty() && single[i].ids.back() == kEnd;
        EXPECT_EQ(batched.reasons[i], ended ? lm::kStopEnd : lm::kStopBudget) << "utterance " << i;
    }

    // The same shape again keeps the cache; another count makes a new one.
    const ggml_backend_buffer_t before = r.s.kv_batch.buffer;
    ASSERT_EQ(alm::decode_batched(r.s, test_family(), r.m.view(), r.plan, items, kCtx, kBudget, kEnd, batched),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(r.s.kv_batch.buffer, before);
    items.pop_back();
    ASSERT_EQ(alm::decode_batched(r.s, test_family(), r.m.view(), r.plan, items, kCtx, kBudget, kEnd, batched),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(r.s.batch_n, 2);
    EXPECT_EQ(batched.ids[1], single[1].ids);
}

// A padding row in a batch is never decoded and leaves the others as they
// are.
TEST(DecodeSkeletons, InvalidItemsStayEmpty) {
    Rig r;
    const Prompt p = make_prompt({5, 9}, 2, {11, 3, 7}, 21);
    alm::Decoded single;
    ASSERT_EQ(alm::decode_greedy(r.s, test_family(), r.m.view(), r.plan, utterance(p), 64, 8, 1, single),
              TRANSCRIBE_STATUS_OK);
    std::vector<alm::BatchItem> items(3);
    items[1].valid = true;
    items[1].prompt = p.ids;
    items[1].audio_at = p.prefix;
    items[1].n_audio = p.n_audio;
    items[1].audio = p.audio.data();
    alm::BatchDecoded batched;
    ASSERT_EQ(alm::decode_batched(r.s, test_family(), r.m.view(), r.plan, items, 64, 8, 1, batched),
              TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(batched.ids[0].empty());
    EXPECT_TRUE(batched.ids[2].empty());
    EXPECT_EQ(batched.ids[1], single.ids);
}

// The one-utterance decode with a chunked prefill, or with the keep-mask
// injection (families that ask for them), gives the same tokens as with one
// concatenating prefill.
TEST(DecodeSkeletons, ChunkedPrefillDecodesAlike) {
    Rig r;
    const Prompt p = make_prompt({5, 9, 17}, 6, {11, 3, 7}, 31);
    alm::Decoded whole, chunked;
    ASSERT_EQ(alm::decode_greedy(r.s, test_family(), r.m.view(), r.plan, utterance(p), 64, 10, 1, whole),
              TRANSCRIBE_STATUS_OK);
    alm::Family f = test_family();
    f.decode.chunked_prefill = true;
    r.s.prefill_chunk = 5;
    ASSERT_EQ(alm::decode_greedy(r.s, f, r.m.view(), r.plan, utterance(p), 64, 10, 1, chunked), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(chunked.ids, whole.ids);
    alm::Family k = test_family();
    k.names.keep_mask = true;
    alm::Decoded kept;
    ASSERT_EQ(alm::decode_greedy(r.s, k, r.m.view(), r.plan, utterance(p), 64, 10, 1, kept), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(kept.ids, whole.ids);
}

// The rows of every layer of a one-sequence cache that hold positions
// 0 .. n - 1.
std::vector<float> cache_rows(const lm::KvCache & c, int32_t n) {
    std::vector<float> k(static_cast<size_t>(ggml_nelements(c.k))), v(k.size()), out;
    ggml_backend_tensor_get(c.k, k.data(), 0, ggml_nbytes(c.k));
    ggml_backend_tensor_get(c.v, v.data(), 0, ggml_nbytes(c.v));
    const size_t layers = static_cast<size_t>(TinyLm::NKV) * TinyLm::HD * c.n_ctx;
    for (const std::vector<float> * t : {&k, &v}) {
        for (size_t l = 0; l * layers < t->size(); ++l) {
            const auto first = t->begin() + static_cast<std::ptrdiff_t>(l * layers);
            out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n) * TinyLm::NKV * TinyLm::HD);
        }
    }
    return out;
}

// A family whose step window grows sizes its cache for the expected output
// and widens window and cache only when the decode gets there; the tokens
// and the cache rows are those of a decode whose window held the whole
// budget from the start.
TEST(DecodeSkeletons, GrowingWindowDecodesAsAFixedOne) {
    std::mt19937 rng(17);
    std::vector<int32_t> text;
    for (int32_t i = 0; i < 990; ++i) text.push_back(2 + static_cast<int32_t>(rng() % 46));
    const Prompt p = make_prompt(text, 4, {11, 3}, 41);  // 996 rows: the first window of 1024 ends after 28 steps
    constexpr int32_t kCtx = 4096, kBudget = 60, kNever = -1;
    alm::Family grows = test_family();
    grows.decode.grow_window = true;
    grows.decode.kv_grow = "tlm run: KV cache growth to %d positions failed";
    alm::Utterance u = utterance(p);
    u.expected = 8;

    Rig fixed_rig;
    alm::Decoded fixed;
    ASSERT_EQ(alm::decode_greedy(fixed_rig.s, test_family(), fixed_rig.m.view(), fixed_rig.plan, u, kCtx, kBudget,
                                 kNever, fixed),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(fixed_rig.s.kv.n_ctx, 2048);  // the expected output means nothing to a fixed window
    ASSERT_GT(fixed_rig.s.kv.n_past, 1024);

    Rig r;
    alm::Decoded grown;
    ASSERT_EQ(alm::decode_greedy(r.s, grows, r.m.view(), r.plan, u, kCtx, kBudget, kNever, grown),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(grown.ids, fixed.ids);
    ASSERT_EQ(r.s.kv.n_ctx, 2048);
    ASSERT_EQ(r.s.kv.n_past, fixed_rig.s.kv.n_past);
    EXPECT_EQ(cache_rows(r.s.kv, r.s.kv.n_past), cache_rows(fixed_rig.s.kv, r.s.kv.n_past));

    // The first cache held 1024 positions: a growth that fails leaves it.
    engine_test::ScopedFault<const char *> fault(transcribe::audio_lm::testing::fail_decode_at, "kv_grow");
    Rig f;
    engine_test::LogCapture log;
    EXPECT_EQ(alm::decode_greedy(f.s, grows, f.m.view(), f.plan, u, kCtx, kBudget, kNever, grown),
              TRANSCRIBE_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"tlm run: KV cache growth to 2048 positions failed"});
    EXPECT_EQ(f.s.kv.n_ctx, 1024);
}

// ---------------------------------------------------------------- sizing

TEST(Sizing, BudgetContextAndSpans) {
    struct {
        double ms;
        int32_t n_audio, n_ctx, T, want;
    } budgets[] = {
        {80.0, 125, 65536, 150, 256},   // 10 s: twelve per second is 120, the floor wins
        {80.0, 750, 65536, 780, 720},   // 60 s
        {0.0, 300, 65536, 320, 300},    // no figure: one per audio token
        {0.0, 100, 65536, 120, 256},
        {80.0, 0, 65536, 15, 256},      // no audio counts as none, then the floor
        {80.0, 5000, 6000, 5100, 900},  // capped by what the context leaves
        {80.0, 10, 300, 400, 0},        // never negative
    };
    for (const auto & b : budgets) {
        EXPECT_EQ(alm::output_budget(b.ms, b.n_audio, b.n_ctx, b.T), b.want) << b.n_audio << " " << b.T;
    }
    struct {
        int64_t need;
        int32_t cap, want;
    } spans[] = {{1, 65536, 1024}, {1156, 65536, 2048}, {2256, 65536, 4096}, {2256, 3000, 3000}, {1024, 1024, 1024}};
    for (const auto & s : spans) EXPECT_EQ(alm::pow2_span(s.need, s.cap), s.want) << s.need;
    // The one-utterance cache by each family's rule.
    using CS = alm::CacheSizing;
    struct {
        CS rule;
        int64_t need;
        int32_t cap, want;
    } caches[] = {
        {CS::PowerOfTwo, 9000, 65536, 16384},  {CS::Blocks4096, 1, 8192, 1024},
        {CS::Blocks4096, 1025, 8192, 2048},    {CS::Blocks4096, 4097, 8192, 8192},
        {CS::Blocks4096, 9000, 65536, 12288},  {CS::Blocks4096, 5000, 6000, 6000},
        {CS::Blocks4096, 100, 0, 0},           {CS::Blocks4096, 3000, 2048, 2048},
        {CS::Multiple256, 300, 65536, 512},    {CS::Multiple256, 512, 65536, 512},
        {CS::Multiple256, 1100, 1000, 1024},  // the context rounded up, as a later run may reuse it
        {CS::Multiple256, 20, 0, 0},
    };
    for (const auto & c : caches) {
        EXPECT_EQ(alm::cache_span(c.rule, c.need, c.cap), c.want) << static_cast<int>(c.rule) << " " << c.need;
    }
    EXPECT_EQ(alm::context_cap(0, 65536), 65536);
    EXPECT_EQ(alm::context_cap(300, 65536), 300);
    EXPECT_EQ(alm::context_cap(65536, 65536), 65536);
    EXPECT_EQ(alm::context_cap(70000, 65536), 65536);
    EXPECT_EQ(alm::context_cap(-3, 65536), 65536);
    const float ties[] = {1.0f, 3.0f, 3.0f, 2.0f};
    EXPECT_EQ(alm::argmax(ties, 4), 1);
    EXPECT_EQ(alm::argmax(ties, 1), 0);
}

// ---------------------------------------------------------------- refusals

TEST(GraphRefusals, EachNamesItsArguments) {
    TinyLm m(1);
    lm::KvCache small, none, pair;
    ASSERT_TRUE(lm::kv_init(small, m.backend(), 8, TinyLm::NKV, TinyLm::HD, 1, 0));
    ASSERT_TRUE(lm::kv_init_batched(pair, m.backend(), 8, TinyLm::NKV, TinyLm::HD, 1, 2, 0));
    const alm::Family & f = test_family();
    auto prefill = [&](int32_t T, int32_t n, int32_t pre, int32_t suf, const lm::KvCache & c) {
        return [=, &m, &c, &f](ggml_context * ctx) {
            alm::PrefillShape s;
            s.T = T, s.n_audio = n, s.prefix = pre, s.suffix = suf;
            return alm::build_prefill(ctx, m.view(), c, s, f).graph != nullptr;
        };
    };
    struct Row {
        const char * what;
        std::function<bool(ggml_context *)> build;
        std::string message;
    } rows[] = {
        {"no audio rows", prefill(4, 0, 2, 2, small), "tlm decoder: invalid arg (T_prompt=4, T_enc=0)"},
        {"rows do not add up", prefill(5, 2, 1, 1, small),
         "tlm decoder: prefix_len(1) + T_enc(2) + suffix_len(1) != T_prompt(5)"},
        {"no cache", prefill(4, 2, 1, 1, none), "tlm decoder: kv_cache not initialized"},
        {"prompt longer than the cache", prefill(9, 2, 3, 4, small), "tlm decoder: T_prompt=9 exceeds kv_cache.n_ctx=8"},
        {"step beyond the cache",
         [&](ggml_context * ctx) { return alm::build_step(ctx, m.view(), small, 9, true, f).graph != nullptr; },
         "tlm step: max_n_kv=9 exceeds kv_cache.n_ctx=8"},
        {"batched prefill without flash",
         [&](ggml_context * ctx) {
             return alm::build_prefill_batched(ctx, m.view(), pair, 4, 2, 2, false, f).graph != nullptr;
         },
         "tlm prefill(batched): requires use_flash"},
        {"batched prefill on a cache of another count",
         [&](ggml_context * ctx) {
             return alm::build_prefill_batched(ctx, m.view(), pair, 4, 2, 3, true, f).graph != nullptr;
         },
         "tlm prefill(batched): kv_cache mismatch"},
        {"batched step on a cache of another count",
         [&](ggml_context * ctx) { return alm::build_step_batched(ctx, m.view(), pair, 8, 3, true, f).graph != nullptr; },
         "tlm step(batched): kv_cache.n_batch=2 != 3"},
        {"chunk rows do not add up",
         [&](ggml_context * ctx) {
             alm::ChunkShape s;
             s.first = 2, s.n = 3, s.text_before = 1, s.n_audio = 1, s.text_after = 0;
             return alm::build_prefill_chunk(ctx, m.view(), small, s, f).graph != nullptr;
         },
         "tlm decoder: chunk segments 1+1+0 != T_chunk(3)"},
    };
    for (auto & row : rows) {
        GraphRun g(m.backend());
        engine_test::LogCapture log;
        EXPECT_FALSE(row.build(g.ctx())) << row.what;
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, row.message)) << row.what << "\n" << log.all();
    }
    small.free();
    pair.free();
}

}  // namespace
}  // namespace audio_lm_test
