// The convolution forms the engine's switches force at load, each against
// the form a family takes by default: the pointwise convolutions as matrix
// products or as convolutions, the depthwise ones through ggml's direct node
// or through im2col, and the plain graph instead of the CPU's own nodes. A
// family hands over a run of its encoder on a model loaded anew (the
// switches are read at every load); every forced form must give the default
// form's output within the rounding of the convolutions it swaps.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "ggml.h"
#include "packed_case.h"

namespace engine_test {

struct ConvForm {
    const char * what;
    std::vector<const char *> names;  // the switches that force it
};

inline const std::vector<ConvForm> & conv_forms() {
    static const std::vector<ConvForm> forms = {
        {"pointwise convolutions as matrix products", {"TRANSCRIBE_CONV_DIRECT_PW"}},
        {"pointwise convolutions as convolutions", {"TRANSCRIBE_CONV_NO_DIRECT_PW"}},
        {"depthwise convolutions by the direct node", {"TRANSCRIBE_CONV_DIRECT_DW"}},
        {"depthwise convolutions through im2col", {"TRANSCRIBE_CONV_NO_DIRECT_DW"}},
        {"the plain graph instead of the CPU's nodes", {"TRANSCRIBE_NO_CPU_KERNELS"}},
        {"every plain form at once",
         {"TRANSCRIBE_CONV_NO_DIRECT_PW", "TRANSCRIBE_CONV_NO_DIRECT_DW", "TRANSCRIBE_NO_CPU_KERNELS"}},
    };
    return forms;
}

// The convolution kernels a family's model stores, and how far a forced form
// may land from the default one, relative to the default's largest value.
// F32 kernels: the forms differ in summation order only (below 1e-6 of
// outputs of size ~1): 1e-4. F16 kernels: a convolution that unfolds its
// input in the kernel's type rounds it to 11 significant bits (a step of
// 4.9e-4 of each value) where the product form keeps floats; through two
// layers that stays below 2e-4 here: 1e-3. Reading zeros from a kernel
// given back at packing, a wrong tap, pad or scale moves the outputs by a
// tenth and more.
struct ConvKernelCase {
    const char * what;
    ggml_type kernel;
    double tol;
};

inline const std::vector<ConvKernelCase> & conv_kernel_cases() {
    static const std::vector<ConvKernelCase> cases = {
        {"f32 kernels", GGML_TYPE_F32, 1e-4},
        {"f16 kernels", GGML_TYPE_F16, 1e-3},
    };
    return cases;
}

// One encoder run of the family's model, loaded anew under the environment
// of the moment: its output.
using FreshEncoder = std::function<void(std::vector<float> & out)>;

// `encode` under the defaults (no convolution switch set), then once under
// each forced form: each output within `tol` of the default's. F16 weights
// take the f32 packed product in every run, so that the forms differ by
// their convolutions alone and not by bfloat16's rounding of the products.
inline void expect_conv_forms_match_default(const FreshEncoder & encode, double tol) {
    ScopedEnv f32("TRANSCRIBE_F16_AS_F32", "1");
    std::set<std::string> names;
    for (const ConvForm & f : conv_forms()) names.insert(f.names.begin(), f.names.end());
    std::list<ScopedEnv> cleared;
    for (const std::string & name : names) cleared.emplace_back(name.c_str(), nullptr);
    std::vector<float> plain;
    {
        SCOPED_TRACE("the default form");
        ASSERT_NO_FATAL_FAILURE(encode(plain));
    }
    ASSERT_FALSE(plain.empty());
    for (const ConvForm & f : conv_forms()) {
        SCOPED_TRACE(f.what);
        std::list<ScopedEnv> on;
        for (const char * name : f.names) on.emplace_back(name, "1");
        std::vector<float> got;
        ASSERT_NO_FATAL_FAILURE(encode(got));
        EXPECT_LT(apart_rel(plain, got), tol);
    }
}

}  // namespace engine_test
