// Two runs that must give the same bits: a failure names how many values
// differ and the first of them.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace engine_test {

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

}  // namespace engine_test
