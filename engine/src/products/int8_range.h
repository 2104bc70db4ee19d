// How wide the activation bytes of the int8 product may be on this
// processor. oneDNN multiplies the unsigned activation bytes by the signed
// weight bytes; where it may use AVX-512 VNNI, each byte product is summed
// straight into 32 bits. Without it its kernels first add pairs of byte
// products into 16-bit lanes (vpmaddubsw), which saturate once
// 2 * a * 127 > 32767: a sum past that limit is cut off, a wrong result,
// not a rounding. There the activations keep to 7 bits (0..127), so that no
// pair can reach the limit. Processors with only the 256-bit AVX-VNNI count
// as without: oneDNN 2.6 carries AVX-VNNI kernels for the integer gemm its
// matmul runs on ("gemm:jit"), but no run on such a processor has shown that
// its sums there are exact for 8-bit activations (the constant-row case of
// the Int8Product tests is the one that would show it).
#pragma once

#include <cstdint>

namespace transcribe::products {

// Whether the int8 product runs with 8-bit activations here: the processor
// has AVX-512 VNNI and oneDNN may use it (ONEDNN_MAX_CPU_ISA, when set, can
// hold it back to an older instruction set, and then this follows).
bool int8_full_bytes();

// The largest activation byte the int8 product takes: 255 with
// int8_full_bytes(), else 127.
int32_t activation_top();

// Whether the product library multiplies bfloat16 natively here: the
// processor has AVX-512 BF16 and ONEDNN_MAX_CPU_ISA, when set, does not hold
// the library below it. Held back to AVX2 or older the library has no
// bfloat16 product at all (it emulates one on plain AVX-512), so F16 weights
// then take the f32 product.
bool bf16_native();

}  // namespace transcribe::products
