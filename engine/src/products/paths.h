// Which fast paths a model's graphs take, chosen once when the model loads
// and kept in its back-end plan, so that two models loaded in one process may
// run the same weights through the fast products and through ggml's own
// nodes side by side.
//
// Each fast path has a plain counterpart that computes the same values
// within the fast product's rounding:
//   packed int8 product (Q8_0 weights)    ggml's Q8_0 product on the stored blocks
//   packed float product (F16 weights)    ggml's F16 product; bf16 where the
//                                         processor multiplies bfloat16, else f32
//   in-place Q8_0 product (decoders)      ggml's Q8_0 product
//   step-product nodes (CPU step graph)   ggml's products, additions and norms
//   step attention (CPU step graph)       a decoder graph built for every step
//   fixed step graph (CPU)                a decoder graph built for every step
// The defaults come from the processor and the documented environment
// switches, read at every load; tests may set the record a load takes.
#pragma once

#include "products/q8_blocks.h"
#include "products/tile_product.h"

namespace transcribe::products {

// How a graph multiplies Q8_0 weights that were not packed: in place through
// `kernels` when `on`, else through ggml's own product.
struct Q8InPlace {
    bool on = false;
    Q8Kernels kernels = Q8Kernels::plain;
};

struct Paths {
    bool int8 = true;            // Q8_0 weights (and F16 kernels that ask for it) packed for the int8 product
    bool f16 = true;             // F16 weights packed for the float product
    Kind f16_kind = Kind::f32;   // that product: bf16 or f32
    Q8InPlace q8;                // Q8_0 decoder weights read in place
    bool step_products = true;   // the CPU step graph's products as step-product nodes
    bool fixed_steps = true;     // CPU-class back ends decode through one step graph per utterance
};

// The defaults: every product on that the processor runs fast, less what
// the environment turns off. The int8 product is on only where it takes
// 8-bit activations (AVX-512 VNNI, products/int8_range.h): elsewhere its
// activations keep to 7 bits, and ggml's own product on the stored Q8_0
// blocks is the more accurate, so Q8_0 weights stay as they are (and F16
// kernels that ask for int8 take the float product).
//   TRANSCRIBE_NO_INT8       no int8 packing
//   TRANSCRIBE_NO_BF16       no float packing of F16 weights
//   TRANSCRIBE_F16_AS_F32    the f32 packed product even where bf16 is native
//   TRANSCRIBE_NO_Q8_ROWS    no in-place Q8_0 product (it is on only with
//                            byte dot products, AVX-512 VNNI)
//   TRANSCRIBE_REBUILT_STEPS a decoder graph per step on CPU-class back ends
// oneDNN's own ONEDNN_MAX_CPU_ISA, set below avx512_core_vnni, makes a VNNI
// processor choose for the int8 product as one without (the in-place Q8_0
// product is the engine's own code and still takes VNNI).
Paths default_paths();

// Everything through ggml's own nodes, and a decoder graph per step.
Paths plain_paths();

// What the next load takes: the record set for testing, else the defaults.
Paths load_paths();

namespace testing {

// Makes every load take `*paths` (copied) until it is called with null.
// For tests; not for concurrent loads.
void set_load_paths(const Paths * paths);

}  // namespace testing

}  // namespace transcribe::products
