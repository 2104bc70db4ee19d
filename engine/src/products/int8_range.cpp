#include "products/int8_range.h"

#include <oneapi/dnnl/dnnl.hpp>

namespace transcribe::products {

bool int8_full_bytes() {
    static const bool full = [] {
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("avx512vnni")) return false;
        // The instruction sets oneDNN dispatches to, less what
        // ONEDNN_MAX_CPU_ISA holds back; from avx512_core_vnni on its
        // products sum bytes in 32 bits.
        const dnnl::cpu_isa isa = dnnl::get_effective_cpu_isa();
        return isa == dnnl::cpu_isa::avx512_core_vnni || isa == dnnl::cpu_isa::avx512_core_bf16 ||
               isa == dnnl::cpu_isa::avx512_core_amx;
    }();
    return full;
}

int32_t activation_top() { return int8_full_bytes() ? 255 : 127; }

bool bf16_native() {
    static const bool native = [] {
        __builtin_cpu_init();
        if (!__builtin_cpu_supports("avx512bf16")) return false;
        const dnnl::cpu_isa isa = dnnl::get_effective_cpu_isa();
        return isa == dnnl::cpu_isa::avx512_core_bf16 || isa == dnnl::cpu_isa::avx512_core_amx;
    }();
    return native;
}

}  // namespace transcribe::products
