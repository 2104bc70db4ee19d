#include "arch/encdec/step_threads.h"

#include <algorithm>
#include <cstdlib>

#include "core/log.h"
#include "core/model.h"
#include "core/switches.h"
#include "cpus.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::encdec {

StepThreads::StepThreads(SessionCore & s, int64_t macs) : s_(s) {
    const int32_t budget = configure_sched_n_threads(nullptr, s.n_threads);
    shared_ = budget >= 2 ? std::max(2, cpus::step_threads(macs, budget)) : 1;
    if (shared_ <= 1) chosen_ = 1;
    // A fixed count, for measuring the steps on it (off unless set).
    if (const char * fixed = switches::step_threads.value()) {
        chosen_ = std::clamp(std::atoi(fixed), 1, std::max(1, budget));
    }
}

void StepThreads::before_step() {
    // The first step also warms the caches for the others: it is not timed.
    const int32_t n = chosen_ ? chosen_ : (step_ % 2 == 1 ? shared_ : 1);
    if (n != current_) current_ = configure_session_threads(s_, n);
}

void StepThreads::after_step(int64_t us) {
    if (chosen_) return;
    if (step_ >= 1) {
        int64_t & best = best_[step_ % 2 == 1 ? 1 : 0];
        best = std::min(best, us);
    }
    if (++step_ > 2 * kTrials) {
        chosen_ = best_[1] < best_[0] ? shared_ : 1;
        log_msg(TRANSCRIBE_LOG_DEBUG, "decoder steps on %d thread(s): best step %lld us on one, %lld us on %d", chosen_,
                static_cast<long long>(best_[0]), static_cast<long long>(best_[1]), shared_);
    }
}

}  // namespace transcribe::encdec
