// GELU in its exact form, 0.5 x (1 + erf(x / sqrt 2)), for graphs that run on
// the CPU. ggml's own operation calls the C library's erff once per value,
// which is a large share of a small encoder's time; this one evaluates erf
// as a clamped odd rational function (largest error 5e-7) over whole rows
// with the widest vector unit the CPU has.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe {

// erf(x) as the fast form computes it.
float gelu_erf_approx_erf(float x);

// GELU of n values (may be in place).
void gelu_erf_rows(const float * x, float * y, int64_t n);

// The GELU of x: the fast form as a custom operation when `on_cpu` and x is a
// contiguous F32 tensor, else ggml_gelu_erf.
ggml_tensor * gelu_erf(ggml_context * ctx, ggml_tensor * x, bool on_cpu);

}  // namespace transcribe
