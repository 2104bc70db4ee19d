// The timed thread count of fixed decoder steps: the first step is not
// timed, each count gets its trials in turn, the best trial of each decides,
// and a session of one thread times nothing.
#include <gtest/gtest.h>

#include <vector>

#include "arch/encdec/step_threads.h"
#include "core/model.h"

namespace {

using transcribe::encdec::StepThreads;

struct Case {
    const char * what;
    int32_t n_threads;
    std::vector<int64_t> times;  // of the steps in order, microseconds
    int32_t chosen;              // after them; 0: still timing
};

// Steps 1, 3, 5 run shared, 2, 4, 6 on one thread (step 0 warms up).
const Case kCases[] = {
    {"shared is faster", 2, {900, 300, 500, 310, 520, 305, 510}, 2},
    {"one thread is faster", 2, {900, 700, 500, 650, 520, 690, 510}, 1},
    {"the warm-up step is not counted", 2, {1, 300, 500, 310, 520, 305, 510}, 2},
    {"one slow shared trial does not decide", 2, {900, 5000, 500, 310, 520, 305, 510}, 2},
    {"still timing after five trials", 2, {900, 300, 500, 310, 520, 305}, 0},
    {"a session of one thread times nothing", 1, {}, 1},
};

TEST(StepThreads, KeepsTheFasterCountAfterItsTrials) {
    for (const Case & c : kCases) {
        SCOPED_TRACE(c.what);
        transcribe::SessionCore s;
        s.n_threads = c.n_threads;
        StepThreads threads(s, 0);  // a small step: the shared count is two
        for (int64_t us : c.times) {
            threads.before_step();
            threads.after_step(us);
        }
        EXPECT_EQ(threads.chosen(), c.chosen);
    }
}

}  // namespace
