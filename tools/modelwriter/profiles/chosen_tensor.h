// Helpers of the profile writers whose plans can choose a tensor's type,
// shape or values by name (tests use that to write files with a planted
// fault), and that draw the rest at random.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "modelwriter.h"

namespace modelwriter {

// `field` takes the value chosen for `name`, if any.
template <class V>
void take_chosen(const std::map<std::string, V> & chosen, const std::string & name, V & field) {
    if (auto it = chosen.find(name); it != chosen.end()) field = it->second;
}

// Writes `t` with the plan's choices for its name: its type from `types`,
// its shape and values from the plan's `shapes` and `values`; nothing when
// the plan's `skip` leaves the name out.
template <class Plan>
void put_chosen(GgufBuilder & b, const Plan & p, const std::map<std::string, ggml_type> & types, TensorSpec t) {
    if (p.skip.count(t.name)) return;
    take_chosen(types, t.name, t.type);
    take_chosen(p.shapes, t.name, t.ne);
    take_chosen(p.values, t.name, t.values);
    b.tensor(t);
}

// The scale of a random weight under the fan-in rule: 1 / sqrt(fan-in).
inline float fan_in_scale(int64_t fan_in) {
    return 1.0f / std::sqrt(static_cast<float>(std::max<int64_t>(fan_in, 1)));
}

// n values drawn uniformly from [lo, hi].
inline std::vector<float> uniform_values(std::mt19937 & rng, int64_t n, float lo, float hi) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(static_cast<size_t>(n));
    for (float & x : v) x = d(rng);
    return v;
}

}  // namespace modelwriter
