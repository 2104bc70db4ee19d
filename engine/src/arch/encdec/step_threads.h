// The thread count of a decoder loop that computes one fixed step graph per
// utterance, chosen by timing that graph: a step of a small decoder is a few
// hundred short nodes, and whether sharing them over the session's threads
// pays for the barriers and the pool's wake-up depends on the processor and
// on what else runs. The first steps alternate between one thread and the
// count the step rule gives a step of this size (at least two, within the
// session's budget); the faster count (best of its trials) serves the rest.
// Without a budget above one thread nothing is timed. TRANSCRIBE_STEP_THREADS
// fixes the count (within the budget) for measuring a step on it.
#pragma once

#include <cstdint>

namespace transcribe {
struct SessionCore;
}

namespace transcribe::encdec {

class StepThreads {
public:
    // macs: multiply-adds of one step (the step rule's input).
    StepThreads(SessionCore & s, int64_t macs);

    // Before a step: sets the count this step runs on.
    void before_step();
    // After it: the step's compute time.
    void after_step(int64_t us);

    int32_t chosen() const { return chosen_; }  // 0 while still timing

    // Trials of each count.
    static constexpr int32_t kTrials = 3;

private:
    SessionCore & s_;
    int32_t shared_ = 1;  // the count timed against one thread
    int32_t chosen_ = 0;
    int32_t step_ = 0;
    int32_t current_ = 0;
    int64_t best_[2] = {INT64_MAX, INT64_MAX};  // one thread, shared_
};

}  // namespace transcribe::encdec
