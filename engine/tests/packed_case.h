// What the families' packed-product tests share: loading a model with its
// weights copied (so a product that still read the given-back bytes would see
// zeros), the largest distance between two runs, and one row of their tables.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "transcribe.h"

namespace engine_test {

inline ModelPtr load_copied(const std::string & path) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.no_mmap = true;
    transcribe_model * m = nullptr;
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &p, &m), TRANSCRIBE_STATUS_OK);
    return ModelPtr(m);
}

// Largest |a - b| over the first a.size() values.
inline double apart(const std::vector<float> & a, const float * b) {
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, double(std::fabs(a[i] - b[i])));
    return worst;
}

// Largest |want - got| over the largest |want| (the reference's scale).
template <class Want, class Got>
double apart_rel(const std::vector<Want> & want, const std::vector<Got> & got) {
    double worst = 0, scale = 1e-12;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        scale = std::max(scale, std::fabs(double(want[i])));
        worst = std::max(worst, std::fabs(double(want[i]) - double(got[i])));
    }
    return want.size() == got.size() ? worst / scale : HUGE_VAL;
}

// A scoped switch of both packed products: off for the plain run.
struct PlainPath {
    explicit PlainPath(bool plain)
        : no_int8("TRANSCRIBE_NO_INT8", plain ? "1" : nullptr), no_bf16("TRANSCRIBE_NO_BF16", plain ? "1" : nullptr) {}
    ScopedEnv no_int8, no_bf16;
};

struct PackCase {
    const char * what;
    ggml_type matrix;
    bool needs_bf16;
    double tol;  // worst distance relative to the largest value of the plain run
};

}  // namespace engine_test
