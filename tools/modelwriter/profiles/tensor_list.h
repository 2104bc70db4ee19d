// The tensor lists of the encoder profiles: each tensor's name, shape and
// whether it takes the plan's matrix type, written in order with the plan's
// per-tensor changes, and values drawn like trained ones where that matters.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "modelwriter.h"

namespace modelwriter {

// What the plan of a listed family chooses per tensor; planned_spec and
// write_list honour it.
struct ListedPlan {
    ggml_type matrix_type = GGML_TYPE_F32;               // every matrix
    float weight_scale = 0.3f;                           // random weights in [-scale, scale]
    std::map<std::string, ggml_type> types;              // per-tensor type
    std::map<std::string, std::vector<int64_t>> shapes;  // per-tensor shape
    std::map<std::string, std::vector<float>> values;    // per-tensor values
    std::set<std::string> skip;                          // tensors left out
};

struct ListedTensor {
    std::string name;
    std::vector<int64_t> ne;
    bool matrix;        // takes the plan's matrix type
    bool conv = false;  // takes the plan's conv_type instead (plans that have one)
};

enum class HannWindow { periodic, symmetric };

// The number of values of a tensor of shape `ne`.
inline int64_t element_count(const std::vector<int64_t> & ne) {
    int64_t n = 1;
    for (int64_t v : ne) n *= v;
    return n;
}

// Gives `s` one value for each of its elements, drawn from [lo, hi] by `rng`.
inline void draw_uniform(TensorSpec & s, std::mt19937 & rng, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    s.values.resize(static_cast<size_t>(element_count(s.ne)));
    for (float & v : s.values) v = u(rng);
}

// A tensor under the plan `p`: its type (the plan's for this tensor, else
// `fallback`), its shape (the plan's for this tensor, else `ne`) and `scale`,
// the bound of its random weights.
template <class Plan>
TensorSpec planned_spec(const Plan & p, const std::string & name, const std::vector<int64_t> & ne, ggml_type fallback,
                        float scale) {
    TensorSpec s;
    s.name = name;
    auto ty = p.types.find(name);
    s.type = ty != p.types.end() ? ty->second : fallback;
    auto sh = p.shapes.find(name);
    s.ne = sh == p.shapes.end() ? ne : sh->second;
    s.scale = scale;
    return s;
}

// A listed tensor under the plan `p`: the plan's matrix type is the fallback
// of a matrix, F32 of any other tensor; the plan's weight scale.
template <class Plan>
TensorSpec planned_spec(const Plan & p, const std::string & name, const std::vector<int64_t> & ne, bool matrix) {
    return planned_spec(p, name, ne, matrix ? p.matrix_type : GGML_TYPE_F32, p.weight_scale);
}

// The type a listed tensor takes under the plan `p` unless the plan chooses
// one for it.
template <class Plan>
ggml_type listed_type(const Plan & p, const ListedTensor & t) {
    if constexpr (requires { p.conv_type; }) {
        if (t.conv) return p.conv_type;
    }
    return t.matrix ? p.matrix_type : GGML_TYPE_F32;
}

// Writes `list` in order. The plan `p` (its skip, types, shapes, values,
// matrix_type, conv_type and weight_scale) leaves a tensor out or sets its
// type, shape or values. Else, from one generator seeded `seed`:
// "frontend.window" is a Hann window, "frontend.mel_filterbank" positive
// band weights, running variances lie about 1, and so do the scales of
// norms, batch norms and layer norms (".ln.").
// `other` sees any other tensor before it is written (it may change its
// scale); the builder draws what is still empty.
template <class Plan>
void write_list(GgufBuilder & b, const Plan & p, const std::vector<ListedTensor> & list, uint32_t seed,
                HannWindow window, const std::function<void(TensorSpec &)> & other = {}) {
    std::mt19937 rng(seed);
    for (const ListedTensor & t : list) {
        if (p.skip.count(t.name)) continue;
        TensorSpec s = planned_spec(p, t.name, t.ne, listed_type(p, t), p.weight_scale);
        const size_t n = static_cast<size_t>(element_count(s.ne));
        auto uniform = [&](float lo, float hi) { draw_uniform(s, rng, lo, hi); };
        const bool norm_scale = (t.name.find("norm") != std::string::npos ||
                                 t.name.find("bn.weight") != std::string::npos ||
                                 t.name.find(".ln.weight") != std::string::npos) &&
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
