// Thread counts and the per-call fan-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cpus.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "engine_test_support.h"
#include "threadless_child.h"
#include "runtime/parallel.h"

namespace {

using transcribe::default_n_threads_for;
using transcribe::parallel_for_all;
using transcribe::run_on_threads;

// The requested count holds only when it lies between 1 and the available count; otherwise the
// available count is used, itself raised to at least 1. So 12 of 10 gives 10, -1 of 10 gives 10,
// and 8 of 0 gives 1.
TEST(DefaultThreads, RequestedBelowAvailableElseAvailable) {
    struct Case {
        int32_t requested, available, want;
    };
    const Case cases[] = {
        {8, 10, 8}, {0, 10, 10}, {12, 10, 10}, {-1, 10, 10}, {10, 10, 10},
        {8, 1, 1},  {1, 8, 1},   {8, 0, 1},    {0, -3, 1},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(default_n_threads_for(c.requested, c.available), c.want)
            << "requested " << c.requested << " available " << c.available;
    }
    // The available count is not passed in here, so the exact result depends on the machine and
    // only a bound can be checked on each side.
    EXPECT_GE(transcribe::default_n_threads(0), 1);
    EXPECT_LE(transcribe::default_n_threads(1), 1);
}

TEST(SchedThreads, NullSchedulerOnlyComputesTheCount) {
    // The default follows the machine's load, so only its bounds are fixed.
    const int32_t usable = cpus::usable(cpus::now());
    for (int32_t n : {0, -4}) {
        const int32_t got = transcribe::configure_sched_n_threads(nullptr, n);
        EXPECT_GE(got, 1);
        // The default is held to 8 threads even where more processors are usable: with 16 usable
        // the bound is 8, with 4 it is 4.
        EXPECT_LE(got, std::min(usable, 8));
    }
    // An explicit count comes back unchanged, whatever number of processors is usable.
    EXPECT_EQ(transcribe::configure_sched_n_threads(nullptr, 3), 3);
}

TEST(SchedThreads, AppliesToACpuScheduler) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    ggml_backend_t backends[] = {cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 64, false, false);
    ASSERT_NE(sched, nullptr);
    EXPECT_EQ(transcribe::configure_sched_n_threads(sched, 2), 2);
    // The scheduler refers to the backend, so it is freed first.
    ggml_backend_sched_free(sched);
    ggml_backend_free(cpu);
}

// Every index in [0, n) runs exactly once, for any mix of sizes and workers.
TEST(ParallelForAll, CoversTheRangeExactlyOnce) {
    const int32_t sizes[] = {1, 2, 3, 7, 64, 1000};
    // Counts of zero or below must still cover the range, and so must more threads than indices,
    // such as 64 threads for a single index.
    const int32_t threads[] = {-1, 0, 1, 2, 3, 8, 16, 64};
    for (int32_t n : sizes) {
        for (int32_t t : threads) {
            // One zeroed counter per index, fresh for each combination: a skipped index would read
            // 0 and one handed out twice would read 2. They are atomic because the callback runs
            // on several threads.
            std::vector<std::atomic<int>> calls(static_cast<size_t>(n));
            const bool ok = parallel_for_all(n, t, [&](int32_t i) {
                calls[static_cast<size_t>(i)].fetch_add(1);
                return true;
            });
            EXPECT_TRUE(ok);
            for (int32_t i = 0; i < n; ++i) {
                ASSERT_EQ(calls[static_cast<size_t>(i)].load(), 1) << "n " << n << " threads " << t << " i " << i;
            }
        }
    }
}

TEST(ParallelForAll, EmptyRangeIsTrueAndNeverCalls) {
    for (int32_t n : {0, -1, -100}) {
        int calls = 0;
        EXPECT_TRUE(parallel_for_all(n, 4, [&](int32_t) {
            ++calls;
            // Returning false makes a stray call show twice, in the result as well as in the
            // count.
            return false;
        }));
        EXPECT_EQ(calls, 0);
    }
}

TEST(ParallelForAll, FalseClearsTheResultButEveryIndexStillRuns) {
    // One worker and several are both tried, since neither may stop early: index 3 returns false,
    // yet all 50 calls are expected.
    for (int32_t t : {1, 4}) {
        std::atomic<int> calls{0};
        const bool ok = parallel_for_all(50, t, [&](int32_t i) {
            calls.fetch_add(1);
            return i != 3;
        });
        EXPECT_FALSE(ok) << "threads " << t;
        EXPECT_EQ(calls.load(), 50) << "threads " << t;
    }
}

TEST(ParallelForAll, WorkerFailureIsRethrownAfterTheOthersFinish) {
    const int32_t n = 400;
    std::vector<std::atomic<int>> calls(n);
    try {
        parallel_for_all(n, 4, [&](int32_t i) {
            // Counting comes before the throw, so index 5 also reads 1 in the check at the end.
            calls[static_cast<size_t>(i)].fetch_add(1);
            if (i == 5) {
                throw std::runtime_error("index 5 failed");
            }
            return true;
        });
        FAIL() << "no exception";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "index 5 failed");
    }
    // By the time the caller sees the failure every worker has joined and
    // the whole range has been taken.
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(calls[static_cast<size_t>(i)].load(), 1) << i;
    }
}

// Unlike the case with four workers, nothing after the failing index runs: indices 0, 1 and 2 make
// three calls. A plain int will do as the counter because there is one worker.
TEST(ParallelForAll, SingleWorkerFailureLeavesAtOnce) {
    int calls = 0;
    EXPECT_THROW(parallel_for_all(10, 1,
                                  [&](int32_t i) {
                                      ++calls;
                                      if (i == 2) {
                                          throw std::logic_error("stop");
                                      }
                                      return true;
                                  }),
                 std::logic_error);
    EXPECT_EQ(calls, 3);
}

// Where no thread can be started (a limit on the tasks of a user or a
// container), the caller takes the whole range itself. In a child of
// fork(), whose every new thread asks for a stack larger than the address
// space.
TEST(ParallelForAll, NoThreadCanStartTheCallerTakesEveryIndex) {
    int code = -1;
    // The child's memory is its own, so the outcome comes back as an exit code: 0 for success, 1
    // for a wrong result or count, 5 for an exception that left the call.
    ASSERT_NO_FATAL_FAILURE(engine_test::exit_code_without_threads(
        [] {
            std::vector<int> calls(400, 0);
            bool ok = false;
            try {
                ok = parallel_for_all(400, 4, [&](int32_t i) {
                    ++calls[static_cast<size_t>(i)];
                    // Index 7 returns false, so the expected result is false while every index
                    // must still have been called once.
                    return i != 7;
                });
            } catch (...) {
                return 5;
            }
            return !ok && std::all_of(calls.begin(), calls.end(), [](int c) { return c == 1; }) ? 0 : 1;
        },
        code));
    // The callback never returns 4, so that code comes from the helper.
    if (code == 4) GTEST_SKIP() << "this system grants a stack of any size";
    EXPECT_EQ(code, 0) << (code == 5 ? "the thread failure left the call" : "");
}

// Starts threads, counting them in `started`, until `cap` have started; then
// fails as std::thread does where no more can start.
auto starter_up_to(std::atomic<int> & started, int cap) {
    // The returned callable holds a reference to the counter, which must outlive it. The check and
    // the increment are separate steps, so threads have to be started from one thread at a time.
    return [&started, cap](auto && f) {
        if (started.load() == cap) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread constructor failed");
        }
        started.fetch_add(1);
        return std::thread(std::forward<decltype(f)>(f));
    };
}

// Some threads start, then no more: the started ones and the caller share
// the range, each index once, and nothing is rethrown.
TEST(ShareOnThreads, WorkersThatStartedShareTheWork) {
    for (int started_max : {0, 1, 2}) {
        std::atomic<int> started{0};
        auto starter = starter_up_to(started, started_max);
        std::vector<std::atomic<int>> calls(300);
        std::atomic<int64_t> next{0};
        std::vector<std::atomic<int>> ran(6);
        const int32_t workers = transcribe::share_on_threads(
            6,
            [&](int32_t w) {
                ran[static_cast<size_t>(w)].fetch_add(1);
                // Each fetch_add hands out a different index, so the range is covered by however
                // many workers run. Each worker leaves on its first index of 300 or more, so three
                // workers leave the cursor at 303.
                for (int64_t i = next.fetch_add(1); i < 300; i = next.fetch_add(1)) calls[static_cast<size_t>(i)]++;
            },
            starter);
        // The returned count includes the caller: two started threads make three workers.
        EXPECT_EQ(workers, started_max + 1);
        // The workers that ran have the lowest indices without gaps. With two threads started, 0
        // to 2 ran once and 3 to 5 not at all.
        for (int w = 0; w < 6; ++w) EXPECT_EQ(ran[static_cast<size_t>(w)].load(), w <= started_max ? 1 : 0) << w;
        for (size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i].load(), 1) << "started " << started_max << " i " << i;
    }
}

TEST(RunOnThreads, EveryWorkerRunsOnceAndTheCallerIsWorkerZero) {
    const auto caller = std::this_thread::get_id();
    for (int32_t w : {0, 1, 2, 5}) {
        // A request for 0 workers still runs worker 0, so one slot is needed.
        const size_t n = static_cast<size_t>(std::max(w, 1));
        std::vector<std::atomic<int>> runs(n);
        std::vector<std::thread::id> ids(n);
        run_on_threads(w, [&](int32_t i) {
            runs[static_cast<size_t>(i)].fetch_add(1);
            // Each worker writes only its own slot, so the ids need no lock.
            ids[static_cast<size_t>(i)] = std::this_thread::get_id();
        });
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(runs[i].load(), 1) << "workers " << w << " index " << i;
            if (i > 0) {
                // Ids are compared with the caller's only, because the id of a finished thread may
                // be used again for a later one.
                EXPECT_NE(ids[i], caller);
            }
        }
        EXPECT_EQ(ids[0], caller);
    }
}

TEST(RunOnThreads, LowestWorkerIndexWinsAmongFailures) {
    struct Case {
        std::vector<int32_t> throwing;
        std::string want;
    };
    const Case cases[] = {
        {{2, 3}, "worker 2"},
        {{0, 1}, "worker 0"},
        {{3}, "worker 3"},
    };
    for (const auto & c : cases) {
        try {
            run_on_threads(4, [&](int32_t w) {
                for (int32_t t : c.throwing) {
                    if (t == w) {
                        throw std::runtime_error("worker " + std::to_string(w));
                    }
                }
            });
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // test.
            ADD_FAILURE() << "no exception for " << c.want;
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(e.what(), c.want);
        }
    }
}

// A thread that cannot be started: nothing more starts, worker 0 stays off
// the caller, the started workers are joined, and the start failure wins over
// any worker's own exception.
TEST(RunOnThreads, StartFailureIsRethrownAfterJoiningStartedWorkers) {
    std::atomic<int> started{0};
    // Workers 1 and 2 start, and the attempt to start worker 3 throws.
    auto starter = starter_up_to(started, 2);
    std::vector<std::atomic<int>> runs(6);
    try {
        run_on_threads(
            6,
            [&](int32_t w) {
                runs[static_cast<size_t>(w)].fetch_add(1);
                if (w == 1) {
                    // This is a plain runtime_error, which the handler for system_error below does
                    // not catch: if it won over the start failure, the test would fail.
                    throw std::runtime_error("worker 1");
                }
            },
            starter);
        FAIL() << "no exception";
    } catch (const std::system_error & e) {
        // The text of a system_error also carries the description of its error code, so the
        // message is searched for instead of compared whole.
        EXPECT_NE(std::string(e.what()).find("thread constructor failed"), std::string::npos);
    }
    // Worker 0 has no run because the caller does not begin its part after a failed start; here
    // the work is not shared out among fewer workers, as share_on_threads does.
    const int want[] = {0, 1, 1, 0, 0, 0};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(runs[i].load(), want[i]) << "worker " << i;
    }
}

}  // namespace
