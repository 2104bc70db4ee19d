// The tensor lists of the encoder profiles: each tensor's name, shape and
// whether it takes the plan's matrix type, written in order with the plan's
// per-tensor changes, and values drawn like trained ones where that matters.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "modelwriter.h"

namespace modelwriter {

struct ListedTensor {
    std::string name;
    std::vector<int64_t> ne;
    bool matrix;  // takes the plan's matrix type
};

enum class HannWindow { periodic, symmetric };

// A listed tensor under the plan `p`: its type (the plan's for this tensor,
// else the plan's matrix type for a matrix, else F32), its shape (the plan's
// for this tensor, else `ne`) and the plan's weight scale.
template <class Plan>
TensorSpec planned_spec(const Plan & p, const std::string & name, const std::vector<int64_t> & ne, bool matrix) {
    TensorSpec s;
    s.name = name;
    auto ty = p.types.find(name);
    s.type = ty != p.types.end() ? ty->second : matrix ? p.matrix_type : GGML_TYPE_F32;
    auto sh = p.shapes.find(name);
    s.ne = sh == p.shapes.end() ? ne : sh->second;
    s.scale = p.weight_scale;
    return s;
}

// Writes `list` in order. The plan `p` (its skip, types, shapes, values,
// matrix_type and weight_scale) leaves a tensor out or sets its type, shape
// or values. Else, from one generator seeded `seed`: "frontend.window" is a
// Hann window, "frontend.mel_filterbank" positive band weights, running
// variances lie about 1, and so do the scales of norms and batch norms.
// `other` sees any other tensor before it is written (it may change its
// scale); the builder draws what is still empty.
template <class Plan>
void write_list(GgufBuilder & b, const Plan & p, const std::vector<ListedTensor> & list, uint32_t seed,
                HannWindow window, const std::function<void(TensorSpec &)> & other = {}) {
    std::mt19937 rng(seed);
    for (const ListedTensor & t : list) {
        if (p.skip.count(t.name)) continue;
        TensorSpec s = planned_spec(p, t.name, t.ne, t.matrix);
        int64_t count = 1;
        for (int64_t v : s.ne) count *= v;
        const size_t n = static_cast<size_t>(count);
        auto uniform = [&](float lo, float hi) {
            std::uniform_real_distribution<float> u(lo, hi);
            s.values.resize(n);
            for (float & v : s.values) v = u(rng);
        };
        const bool norm_scale =
            (t.name.find("norm") != std::string::npos || t.name.find("bn.weight") != std::string::npos) &&
            t.name.find(".weight") != std::string::npos;
        if (auto v = p.values.find(t.name); v != p.values.end()) {
            s.values = v->second;
        } else if (t.name == "frontend.window") {
            s.values.resize(n);
            const size_t period = window == HannWindow::periodic ? n : n - 1;
            for (size_t i = 0; i < n; ++i) {
                s.values[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / period));
            }
        } else if (t.name == "frontend.mel_filterbank") {
            uniform(0.0f, 0.02f);
        } else if (t.name.find("running_var") != std::string::npos) {
            uniform(0.5f, 1.5f);
        } else if (norm_scale) {
            uniform(0.8f, 1.2f);
        } else if (other) {
            other(s);
        }
        b.tensor(s);
    }
}

}  // namespace modelwriter
