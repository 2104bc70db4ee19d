// Nodes whose threads claim chunks as they go: every chunk runs exactly once
// on any thread count, the words are set back for the next run, and a thread
// held up (the test seam stops one worker right after its first claim, as
// another program taking its processor would) changes no bit of what the
// products, the attention and the convolutions write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "arch/moonshine/moonshine_encoder_attention.h"
#include "blocks/channel_last_conv.h"
#include "blocks/glu_depthwise.h"
#include "blocks/one_query_attention.h"
#include "blocks/rel_pos_cpu.h"
#include "blocks_fixture.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "products/packed_weight.h"
#include "products/product_op.h"
#include "products/row_weight.h"
#include "runtime/node_share.h"

namespace {

using blocks_test::Graph;
using blocks_test::Vec;
using namespace std::chrono_literals;
namespace node_share = transcribe::node_share;

// Holds one worker up in every node for the life of the scope.
struct HeldUp {
    // The delay is set through a namespace function, not on a node, so it acts on whatever nodes
    // compute while this object lives. Build it before the compute it should slow.
    HeldUp(int worker, std::chrono::microseconds delay) { node_share::set_test_delay(worker, delay); }
    // Goes back to "no worker" (-1) rather than to the values found at construction, so scopes
    // must not nest: the end of an inner one would also end the delay of the outer one. It also
    // runs when a failed ASSERT leaves the test early, which keeps the delay out of the next test.
    ~HeldUp() { node_share::set_test_delay(-1, 0us); }
};

// A node that counts, per chunk, how often it ran, and which thread ran it.
struct Tally {
    // Equals the size of both vectors. tally_op indexes them with the chunk number unchecked, so a
    // larger value here would write past their ends.
    int64_t chunks = 0;
    // Adds up over all computes of the graph and is not cleared between them: after run 2 each
    // entry should be 2.
    std::vector<std::atomic<int>> runs;
    // Overwritten on each run, so it names the thread of the latest run only.
    std::vector<std::atomic<int>> by;
    // Both vectors get their full size here because std::atomic can be neither copied nor moved,
    // which rules out growing them later. The entries start at zero.
    explicit Tally(int64_t n) : chunks(n), runs(static_cast<size_t>(n)), by(static_cast<size_t>(n)) {}
};

// ggml calls this on each thread of the node with its own ith and the same dst and user. The
// threads therefore share one Tally and the claim words in dst's op_params, and the chunks are
// divided inside for_each_chunk rather than by ith here.
void tally_op(ggml_tensor * dst, int ith, int nth, void * user) {
    auto & t = *static_cast<Tally *>(user);
    node_share::for_each_chunk(dst, ith, nth, t.chunks, [&](int64_t c) {
        // An atomic add, so that a chunk wrongly run by two threads at once would show as 2
        // instead of losing one of the counts.
        t.runs[static_cast<size_t>(c)].fetch_add(1);
        t.by[static_cast<size_t>(c)].store(ith);
    });
}

// Computes one node three times per case, so that words left over from one run would spoil the
// count of the next.
TEST(NodeShare, EveryChunkRunsOnceAndTheWordsComeBack) {
    struct Case {
        const char * what;
        int threads;
        int64_t chunks;
        int held;  // worker held up, -1: none
    };
    const Case cases[] = {
        {"one thread", 1, 37, -1},
        {"two threads", 2, 37, -1},
        {"odd count of threads", 3, 37, -1},
        {"more threads than chunks", 7, 3, -1},
        {"no chunk at all", 3, 0, -1},
        {"a held-up worker leaves its chunks to the others", 3, 200, 1},
        {"the caller held up", 2, 200, 0},
    };
    for (const Case & c : cases) {
        Graph g;
        // The node keeps only the address of this object, so it has to live until the last compute
        // of the case.
        Tally t(c.chunks);
        ggml_tensor * x = g.tensor({4}, Vec(4, 1.0f));
        ggml_tensor * args[1] = {x};
        // GGML_N_TASKS_MAX lets the node use as many threads as the graph is computed with. The
        // operator neither reads x nor fills y: only the tally is checked.
        ggml_tensor * y = ggml_custom_4d(g.ctx(), GGML_TYPE_F32, 4, 1, 1, 1, args, 1, tally_op, GGML_N_TASKS_MAX, &t);
        // Done once, before the first compute and not between runs: runs 2 and 3 depend on the
        // words the run before them set back.
        node_share::reset(y);
        ggml_build_forward_expand(g.graph(), y);
        HeldUp held(c.held, c.held >= 0 ? std::chrono::microseconds(10s) : 0us);
        // Counts from 1 so that `run` is also the total expected for each chunk: chunk 5 must
        // stand at 3 after the third run.
        for (int run = 1; run <= 3; ++run) {
            ASSERT_EQ(ggml_graph_compute_with_ctx(g.ctx(), g.graph(), c.threads), GGML_STATUS_SUCCESS) << c.what;
            int held_did = 0;
            for (int64_t i = 0; i < c.chunks; ++i) {
                EXPECT_EQ(t.runs[static_cast<size_t>(i)].load(), run) << c.what << ": chunk " << i << ", run " << run;
                // Adds 1 for each chunk the held worker ran in this run. With no worker held,
                // c.held is -1, which matches no thread, and the sum is not used.
                held_did += t.by[static_cast<size_t>(i)].load() == c.held;
            }
            // The claim and done words are back to zero.
            for (int slot : {node_share::kClaimSlot, node_share::kDoneSlot}) {
                EXPECT_EQ(y->op_params[slot], 0) << c.what << ": word " << slot << " after run " << run;
            }
            // With 200 chunks the held worker must have run fewer than 100. Equal fixed shares
            // would give worker 0 of two threads exactly 100 and fail.
            if (c.held >= 0) {
                // Held up after its first claim until the others left the
                // node, it left most of the chunks to them.
                EXPECT_LT(held_did, c.chunks / 2) << c.what;
            }
        }
    }
}

// Runs `build` on a fresh graph and returns its output's bytes.
template <class Build>
std::vector<float> run(Build && build, int threads) {
    // A new graph for each call, so no claim word or result carries over from one run to the next.
    // The values are returned in a vector of their own, since the graph ends with this function.
    Graph g;
    ggml_tensor * out = build(g);
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // failure is recorded and the empty result stops the caller at its own check.
    EXPECT_NE(out, nullptr);
    if (!out) return {};
    return g.compute({out}, threads);
}

// Compares bytes, which is stricter than ==: 0.0 and -0.0 differ, while NaNs of the same bits
// match. Two empty vectors count as equal, so the caller first checks that its reference holds
// something.
bool same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct NodeCase {
    const char * what;
    // Called anew for each run and must give the same inputs every time. Each builder therefore
    // seeds its own generator inside the lambda; one shared between calls would make the runs
    // differ by their data.
    std::function<ggml_tensor *(Graph &)> build;
    bool same_on_any_count;  // chunks whose bounds do not depend on the thread count
};

std::vector<NodeCase> node_cases() {
    std::vector<NodeCase> cases;
    // A packed int8 product over three blocks of rows, with bias and a SiLU
    // tail; the conversion node before it is shared the same way.
    cases.push_back({"packed int8 product",
                     [](Graph & g) -> ggml_tensor * {
                         std::mt19937 rng(11);
                         const int64_t k = 96, n = 200, rows = 530;
                         ggml_tensor * w = g.tensor({k, n}, blocks_test::random_vec(rng, size_t(k * n), 0.2f));
                         // The product refers to the packed weight when the graph is computed,
                         // after this lambda has returned, so the weight is kept in a static list.
                         // Growing the list moves the pointers, not the weights, so earlier
                         // references hold. AHeldUpThreadChangesNoBit adds ten entries, one for
                         // each build.
                         static std::vector<std::unique_ptr<transcribe::products::PackedWeight>> keep;
                         std::string error;
                         auto packed = transcribe::products::pack_weight(w, k, n, transcribe::products::Kind::int8, error);
                         EXPECT_TRUE(packed) << error;
                         if (!packed) return nullptr;
                         keep.push_back(std::move(packed));
                         ggml_tensor * x = g.tensor({k, rows}, blocks_test::random_vec(rng, size_t(k * rows), 1.0f));
                         ggml_tensor * b = g.tensor({n}, blocks_test::random_vec(rng, size_t(n), 0.5f));
                         transcribe::products::Tail tail;
                         tail.silu = true;
                         return transcribe::products::product(g.ctx(), *keep.back(), x, b, tail);
                     },
                     true});
    cases.push_back({"relative-position attention",
                     [](Graph & g) -> ggml_tensor * {
                         std::mt19937 rng(12);
                         const int64_t dh = 16, heads = 3, d = dh * heads, T = 101;
                         auto r = [&](std::initializer_list<int64_t> ne, size_t n) {
                             return g.tensor(ne, blocks_test::random_vec(rng, n, 0.5f));
                         };
                         ggml_tensor * q = r({d, T, 1}, size_t(d * T));
                         ggml_tensor * kk = r({d, T, 1}, size_t(d * T));
                         ggml_tensor * v = r({d, T, 1}, size_t(d * T));
                         // One row for each distance between two of the T steps: for T = 101 that
                         // is 201 rows, from -100 to 100.
                         ggml_tensor * pos = r({dh, 2 * T - 1, heads}, size_t(dh * (2 * T - 1) * heads));
                         ggml_tensor * u = r({d}, size_t(d));
                         ggml_tensor * w = r({d}, size_t(d));
                         return transcribe::conformer::channel_last::rel_pos_attention(g.ctx(), q, kk, v, pos, u, w,
                                                                                       nullptr, 0.25f);
                     },
                     false});
    cases.push_back({"GLU and depthwise convolution over time",
                     [](Graph & g) -> ggml_tensor * {
                         std::mt19937 rng(13);
                         const int64_t d = 40, T = 150, k = 9;
                         // Twice d channels go in because a GLU halves them: 80 become the 40 that
                         // the kernel and the bias are sized for.
                         ggml_tensor * h = g.tensor({2 * d, T, 2}, blocks_test::random_vec(rng, size_t(2 * d * T * 2), 1.0f));
                         ggml_tensor * kern = g.tensor({k * d}, blocks_test::random_vec(rng, size_t(k * d), 0.3f));
                         ggml_tensor * bias = g.tensor({d}, blocks_test::random_vec(rng, size_t(d), 0.1f));
                         return transcribe::conformer::channel_last::glu_depthwise(g.ctx(), h, kern, int(k), 4, 4,
                                                                                   nullptr, bias, nullptr, nullptr);
                     },
                     true});
    cases.push_back({"depthwise convolution over rows",
                     [](Graph & g) -> ggml_tensor * {
                         std::mt19937 rng(14);
                         const int64_t C = 32, W = 21, H = 67;
                         ggml_tensor * x = g.tensor({C, W, H, 1}, blocks_test::random_vec(rng, size_t(C * W * H), 1.0f));
                         ggml_tensor * kern = g.tensor({3, 3, 1, C}, blocks_test::random_vec(rng, size_t(9 * C), 0.3f));
                         return transcribe::conformer::channel_last::depthwise(g.ctx(), kern, x, 2, 1, {});
                     },
                     true});
    cases.push_back({"moonshine's encoder attention",
                     [](Graph & g) -> ggml_tensor * {
                         std::mt19937 rng(15);
                         const int64_t hd = 36, H = 4, T = 77;
                         auto r = [&] { return g.tensor({hd, H, T}, blocks_test::random_vec(rng, size_t(hd * H * T), 0.5f)); };
                         // Drawn in separate statements, as each call advances the same generator
                         // and C++ does not fix the order in which arguments are evaluated.
                         ggml_tensor * q = r();
                         ggml_tensor * kk = r();
                         ggml_tensor * v = r();
                         return transcribe::moonshine::encoder_attention(g.ctx(), q, kk, v, 0.17f);
                     },
                     true});
    cases.push_back({"one query over cached keys",
                     [](Graph & g) -> ggml_tensor * {
                         std::mt19937 rng(16);
                         const int64_t hd = 32, H = 6, n = 90;
                         ggml_tensor * q = g.tensor({hd, 1, H}, blocks_test::random_vec(rng, size_t(hd * H), 0.5f));
                         ggml_tensor * kk = g.tensor({hd, n, H}, blocks_test::random_vec(rng, size_t(hd * n * H), 0.5f));
                         ggml_tensor * v = g.tensor({hd, n, H}, blocks_test::random_vec(rng, size_t(hd * n * H), 0.5f));
                         return transcribe::blocks::one_query_attention(g.ctx(), q, kk, v, 0.18f);
                     },
                     true});
    cases.push_back({"decoder step rows of two weights and a bias",
                     [](Graph & g) -> ggml_tensor * {
                         std::mt19937 rng(17);
                         const int64_t k = 64, n = 203;
                         static std::vector<std::unique_ptr<transcribe::products::RowWeight>> keep;
                         static std::vector<std::unique_ptr<transcribe::products::RowProductWeights>> both;
                         for (int i = 0; i < 2; ++i) {
                             const Vec w = blocks_test::random_vec(rng, size_t(k * n), 0.3f);
                             keep.push_back(std::make_unique<transcribe::products::RowWeight>());
                             transcribe::products::row_weight_from_floats(w.data(), k, n, *keep.back());
                         }
                         both.push_back(std::make_unique<transcribe::products::RowProductWeights>());
                         // The two weights pushed by the loop just above. `both` holds plain
                         // pointers into `keep`, which stay valid as the lists grow because each
                         // weight has its own heap allocation.
                         both.back()->first = keep[keep.size() - 2].get();
                         both.back()->second = keep.back().get();
                         ggml_tensor * x1 = g.tensor({k}, blocks_test::random_vec(rng, size_t(k), 1.0f));
                         ggml_tensor * x2 = g.tensor({k}, blocks_test::random_vec(rng, size_t(k), 1.0f));
                         ggml_tensor * b = g.tensor({n}, blocks_test::random_vec(rng, size_t(n), 0.1f));
                         return transcribe::products::row_product(g.ctx(), *both.back(), x1, x2, b);
                     },
                     true});
    return cases;
}

TEST(NodeShare, AHeldUpThreadChangesNoBit) {
    for (const NodeCase & c : node_cases()) {
        const std::vector<float> one = run(c.build, 1);
        ASSERT_FALSE(one.empty()) << c.what;
        for (int threads : {2, 3, 7}) {
            const std::vector<float> free_run = run(c.build, threads);
            if (c.same_on_any_count) {
                EXPECT_TRUE(same_bits(one, free_run)) << c.what << ": " << threads << " threads against one";
            }
            // Workers 0 (the caller) and 1 exist at every count tried, the smallest being two
            // threads.
            for (int held : {0, 1}) {
                HeldUp h(held, 3ms);
                // Compared with the free run on the same thread count, not with the
                // single-threaded one, so the check also holds for cases whose chunk bounds move
                // with the count.
                EXPECT_TRUE(same_bits(free_run, run(c.build, threads)))
                    << c.what << ": " << threads << " threads, worker " << held << " held up";
            }
        }
    }
}

// The wanted sizes are units / (threads * per_thread) rounded up, then raised to min_units: 1000 /
// 16 = 62.5 gives 63, so fifteen full chunks cover 945 and the last has 55. For 10 units on 8
// threads the quotient rounds up to 1 and the minimum lifts it to 8.
TEST(NodeShare, ChunksEvenOutOverTheThreads) {
    struct Case {
        int64_t units;
        int nth;
        int64_t per_thread, min_units, want;
    };
    const Case cases[] = {
        {1000, 4, 4, 1, 63},   // 16 chunks of 63, the last shorter
        {1000, 1, 4, 1, 250},  // one thread still cuts four chunks
        {10, 8, 4, 8, 8},      // never below the smallest chunk
        {0, 3, 4, 1, 1},       // nothing to share: chunks of one
        {5, 0, 4, 1, 2},       // a thread count below one counts as one
    };
    for (const Case & c : cases) {
        EXPECT_EQ(node_share::chunk_units(c.units, c.nth, c.per_thread, c.min_units), c.want)
            << c.units << " units on " << c.nth << " threads";
    }
}

}  // namespace
