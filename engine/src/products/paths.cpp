#include "products/paths.h"

#include <mutex>
#include <optional>

#include "core/switches.h"
#include "products/int8_range.h"
#include "products/registry.h"

namespace transcribe::products {

namespace {

std::mutex g_mutex;
std::optional<Paths> g_for_loads;

}  // namespace

Paths default_paths() {
    Paths p;
    // With 7-bit activations ggml's own Q8_0 product is the more accurate.
    p.int8 = enabled() && int8_full_bytes();
    p.f16 = bf16_enabled();
    p.f16_kind = f16_kind();
    // Without byte dot products ggml's own product is the faster.
    p.q8.kernels = q8_kernels();
    p.q8.on = !switches::no_q8_rows.on() && p.q8.kernels == Q8Kernels::vnni;
    p.step_products = true;
    p.fixed_steps = !switches::rebuilt_steps.on();
    return p;
}

Paths plain_paths() {
    Paths p;
    p.int8 = false;
    p.f16 = false;
    p.f16_kind = f16_kind();
    p.q8 = Q8InPlace{};
    p.step_products = false;
    p.fixed_steps = false;
    return p;
}

Paths load_paths() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_for_loads) return *g_for_loads;
    }
    return default_paths();
}

namespace testing {

void set_load_paths(const Paths * paths) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (paths) g_for_loads = *paths;
    else g_for_loads.reset();
}

}  // namespace testing

}  // namespace transcribe::products
