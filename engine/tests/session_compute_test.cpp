// A session's own CPU back end, its thread pool and its scheduler: graphs on
// the pool give the scalar result, before and after the scratch release
// that pauses the pool and with any thread count, and two sessions of one
// model computing at once do not disturb each other.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <thread>
#include <vector>

#include "backend/transcribe_backend.h"
#include "core/model.h"
#include "cpus.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "runtime/session_compute.h"
#include "engine_test_support.h"
#include "threadless_child.h"

namespace {

using transcribe::SessionCore;

// A plan like a model's on the CPU: one CPU back end, owned here.
struct CpuPlan {
    transcribe::BackendPlan plan;
    CpuPlan() {
        plan.primary = ggml_backend_cpu_init();
        plan.primary_kind = transcribe::BACKEND_KIND_CPU;
        plan.backends.push_back(plan.primary);
    }
    ~CpuPlan() { plan.reset(); }
};

// y = relu(W x) with an F16 W [k, m] and x [k, n] filled from `seed`, checked
// against plain loops over the same values rounded to F16; the largest error.
// An F16 weight makes ggml convert x into its back end's work buffer, which
// two sessions on one back end would share.
float matmul_error(SessionCore & s, const transcribe::BackendPlan & plan, int seed, int k, int m, int n) {
    std::vector<float> w(static_cast<size_t>(k) * m), x(static_cast<size_t>(k) * n);
    auto f16 = [](float v) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v)); };
    for (size_t i = 0; i < w.size(); ++i) w[i] = f16(std::sin(0.37f * static_cast<float>(i) + static_cast<float>(seed)));
    for (size_t i = 0; i < x.size(); ++i) x[i] = f16(std::cos(0.11f * static_cast<float>(i) - static_cast<float>(seed)));
    std::vector<ggml_fp16_t> wh(w.size());
    for (size_t i = 0; i < w.size(); ++i) wh[i] = ggml_fp32_to_fp16(w[i]);

    ggml_init_params ip = {ggml_graph_overhead() + 16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * tw = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k, m);
    ggml_tensor * tx = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
    ggml_set_input(tw);
    ggml_set_input(tx);
    ggml_tensor * y = ggml_relu(ctx, ggml_mul_mat(ctx, tw, tx));
    ggml_set_output(y);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);

    float worst = 1e30f;
    if (ggml_backend_sched_t sched = transcribe::ensure_session_sched(s, plan, 64, "test")) {
        ggml_backend_sched_reset(sched);
        if (ggml_backend_sched_alloc_graph(sched, g)) {
            ggml_backend_tensor_set(tw, wh.data(), 0, ggml_nbytes(tw));
            ggml_backend_tensor_set(tx, x.data(), 0, ggml_nbytes(tx));
            transcribe::configure_session_threads(s, s.n_threads);
            if (ggml_backend_sched_graph_compute(sched, g) == GGML_STATUS_SUCCESS) {
                std::vector<float> out(static_cast<size_t>(m) * n);
                ggml_backend_tensor_get(y, out.data(), 0, ggml_nbytes(y));
                worst = 0.0f;
                for (int j = 0; j < n; ++j) {
                    for (int i = 0; i < m; ++i) {
                        double acc = 0.0;
                        for (int t = 0; t < k; ++t) {
                            acc += static_cast<double>(w[static_cast<size_t>(i) * k + t]) * x[static_cast<size_t>(j) * k + t];
                        }
                        const float want = static_cast<float>(std::max(acc, 0.0));
                        worst = std::max(worst, std::fabs(out[static_cast<size_t>(j) * m + i] - want));
                    }
                }
            }
        }
    }
    ggml_free(ctx);
    return worst;
}

TEST(SessionCompute, PoolGivesTheScalarResultAcrossReleasesAndThreadCounts) {
    CpuPlan p;
    for (int threads : {1, 3, 8, 0}) {
        SCOPED_TRACE(threads);
        SessionCore s;
        s.n_threads = threads;
        for (int call = 0; call < 3; ++call) {
            EXPECT_LT(matmul_error(s, p.plan, call, 96, 64, 40), 2e-3f);
            ASSERT_NE(s.sched, nullptr);
            ASSERT_NE(s.cpu_backend, nullptr);
            // The scheduler runs on the session's back end, never on the model's.
            EXPECT_NE(ggml_backend_sched_get_backend(s.sched, 0), p.plan.primary);
            EXPECT_EQ(ggml_backend_sched_get_backend(s.sched, 0), s.cpu_backend);
            if (threads == 0) {
                // The default follows the machine's load: a pool, if any, no
                // larger than the processors this process may use.
                EXPECT_LE(s.cpu_pool_threads, cpus::usable(cpus::now()));
            } else {
                EXPECT_EQ(s.cpu_pool != nullptr, threads != 1);
            }
            s.release_scratch();
            EXPECT_EQ(s.sched, nullptr);
        }
    }
}

TEST(SessionCompute, OneThreadWithinACallThenTheWholePoolAgain) {
    CpuPlan p;
    SessionCore s;
    s.n_threads = 4;
    EXPECT_LT(matmul_error(s, p.plan, 1, 64, 48, 33), 2e-3f);
    transcribe::configure_session_threads(s, 1);
    s.n_threads = 1;
    EXPECT_LT(matmul_error(s, p.plan, 2, 64, 48, 33), 2e-3f);
    s.n_threads = 4;
    EXPECT_LT(matmul_error(s, p.plan, 3, 64, 48, 33), 2e-3f);
    EXPECT_EQ(s.cpu_pool_threads, 4);
}

TEST(SessionCompute, TwoSessionsOfOneModelAtOnce) {
    CpuPlan p;
    SessionCore a, b;
    a.n_threads = 3;
    b.n_threads = 2;
    float ea = 1e30f, eb = 1e30f;
    std::thread ta([&] {
        ea = 0.0f;
        for (int i = 0; i < 20; ++i) ea = std::max(ea, matmul_error(a, p.plan, i, 200 + 8 * i, 96, 57));
    });
    std::thread tb([&] {
        eb = 0.0f;
        for (int i = 0; i < 20; ++i) eb = std::max(eb, matmul_error(b, p.plan, -i, 160 + 16 * i, 80, 71));
    });
    ta.join();
    tb.join();
    EXPECT_LT(ea, 2e-3f);
    EXPECT_LT(eb, 2e-3f);
    EXPECT_NE(a.cpu_backend, b.cpu_backend);
}

// Where no thread can be started (a limit on the tasks of a user or a
// container, no room for a stack), a session computes on the calling thread
// rather than ending the program. In a child of fork(), whose every new
// thread asks for a stack larger than the address space.
TEST(SessionCompute, NoThreadCanStartTheCallerComputesAlone) {
    CpuPlan p;
    int code = -1;
    ASSERT_NO_FATAL_FAILURE(engine_test::exit_code_without_threads(
        [&] {
            SessionCore s;
            s.n_threads = 4;
            const bool ok = matmul_error(s, p.plan, 5, 64, 48, 33) < 2e-3f && s.cpu_pool == nullptr;
            return ok ? 0 : 1;
        },
        code));
    if (code == 4) GTEST_SKIP() << "this system grants a stack of any size";
    EXPECT_EQ(code, 0);
}

// Threads that start while a session makes its pool and no longer start at
// later graphs (other programs took the tasks meanwhile): the graphs compute
// on the pool already started, a larger count asked for keeps it, and nothing
// ends the program.
TEST(SessionCompute, ThreadsThatStopStartingLaterComputeOnThePool) {
    CpuPlan p;
    SessionCore s;
    s.n_threads = 3;
    int code = -1;
    ASSERT_NO_FATAL_FAILURE(engine_test::exit_code_when_threads_stop(
        [&] { return matmul_error(s, p.plan, 6, 64, 48, 33) < 2e-3f && s.cpu_pool_threads == 3 ? 0 : 10; },
        [&] {
            for (int threads : {3, 2, 8, 3}) {
                s.n_threads = threads;
                if (!(matmul_error(s, p.plan, threads, 80, 56, 37) < 2e-3f)) return 11;
                s.release_scratch();
            }
            return s.cpu_pool_threads == 3 ? 0 : 12;
        },
        code));
    if (code == 4) GTEST_SKIP() << "this system grants a stack of any size";
    EXPECT_EQ(code, 0);
}

}  // namespace
