// Runs that must give the same bits, on any thread count: a failure names
// how many values differ and the first of them.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace engine_test {

// The thread counts to compare, 1 first: no more than the processors this
// process may run on, since threads that wait for each other by spinning
// only crawl when they outnumber the processors.
inline std::vector<int32_t> thread_counts(std::initializer_list<int32_t> wanted) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int allowed = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    std::vector<int32_t> out;
    for (int32_t n : wanted) {
        if (n == 1 || n <= allowed) out.push_back(n);
    }
    return out;
}

// `what` names the run `want` came from, as the failure reads it.
inline void expect_same_bits(const std::vector<float> & got, const std::vector<float> & want, const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    std::size_t differ = 0, at = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0 && differ++ == 0) at = i;
    }
    EXPECT_EQ(differ, 0u) << "values differ from " << what << ", the first at " << at << ": " << got[at] << " against "
                          << want[at];
}

// The runs of one input on several thread counts, 1 first: the first run's
// output is kept, and every later one must give its bits.
class SameBitsAsTheFirstRun {
public:
    void take(const std::vector<float> & got) {
        if (first_.empty()) {
            ASSERT_FALSE(got.empty()) << "the one-thread run gave nothing";
            first_ = got;
            return;
        }
        expect_same_bits(got, first_, "the one-thread run");
    }

private:
    std::vector<float> first_;
};

}  // namespace engine_test
