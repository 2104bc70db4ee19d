/*
 * Detects a token sequence whose tail repeats one block and cuts it back to a single copy. Both
 * entry points run find_repeat, each with its own Rule, then shrink the caller's vector in place
 * and log. The stricter or looser test lies entirely in those Rule values.
 */
#include "runtime/repetition.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/switches.h"

namespace transcribe {

bool repetition_guard_enabled() {
    // Evaluated once per process; changing the switch after the first call has no effect.
    static const bool enabled = !switches::no_repetition_guard.on();
    return enabled;
}

namespace {

struct Rule {
    int max_period;
    int span_factor;
    int span_min;
    int span_max;
    int min_reps;
};

bool blocks_equal(const std::vector<int32_t> & t, size_t a, size_t b, size_t p) {
    return std::memcmp(&t[a], &t[b], p * sizeof(int32_t)) == 0;
}

// The period of the repeating tail and the length kept, or period 0.
std::pair<size_t, size_t> find_repeat(const std::vector<int32_t> & tokens, const Rule & r) {
    const size_t n = tokens.size();
    // Shortest period first, so a run of one token is reported as period 1, not 2.
    for (int ip = 1; ip <= r.max_period; ++ip) {
        const size_t p = static_cast<size_t>(ip);
        const size_t span = static_cast<size_t>(std::min(std::max(r.span_factor * ip, r.span_min), r.span_max));
        // With the rule {128, 8, 64, 192, 4}, p = 3 gives span 64 and 22 copies (66 tokens); p =
        // 128 gives span 192, but min_reps raises it to 4 copies (512 tokens).
        const size_t reps = std::max((span + p - 1) / p, static_cast<size_t>(r.min_reps));
        if (reps * p > n) continue;
        bool repeating = true;
        // Starts one block into the tail, as the first copy has nothing before it to match.
        for (size_t j = n - reps * p + p; j < n && repeating; ++j) repeating = tokens[j] == tokens[j - p];
        if (!repeating) continue;
        // Steps back over earlier copies too, beyond the tested tail: X followed by 40 times A B
        // (n = 81) ends at m = 3, keeping X A B.
        size_t m = n;
        while (m >= 2 * p && blocks_equal(tokens, m - p, m - 2 * p, p)) m -= p;
        return {p, m};
    }
    return {0, n};
}

}  // namespace

bool stop_on_repetition(std::vector<int32_t> & tokens, const char * tag, transcribe_log_level level) {
    if (!repetition_guard_enabled()) return false;
    const auto [p, m] = find_repeat(tokens, {128, 8, 64, 192, 4});
    if (p == 0) return false;
    tokens.resize(m);
    log_msg(level,
            "%s: output began repeating a %d-token block; decode stopped with the repeats dropped (%d tokens kept). "
            "The transcript may be incomplete.",
            tag ? tag : "", static_cast<int>(p), static_cast<int>(m));
    return true;
}

void trim_repetition_at_budget_stop(std::vector<int32_t> & tokens, const char * tag, transcribe_log_level level) {
    if (!repetition_guard_enabled()) return;
    // Taken before the resize, since the log line reports n - m dropped tokens.
    const size_t n = tokens.size();
    const auto [p, m] = find_repeat(tokens, {256, 3, 32, 768, 3});
    if (p == 0) return;
    tokens.resize(m);
    log_msg(level, "%s: dropped %d tokens of a repeating %d-token block at the budget stop", tag ? tag : "",
            static_cast<int>(n - m), static_cast<int>(p));
}

}  // namespace transcribe
