/*
 * Gives session code its compute resources: the scheduler, the decoder's CPU back end and the
 * compute context. They belong to the session and are made or renewed on request.
 */
#include "arch/parakeet/session_scratch.h"

#include <algorithm>
#include <vector>

#include "arch/parakeet/encoder_graph.h"
#include "arch/kit/compute_ctx.h"
#include "blocks/graph_util.h"
#include "core/log.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::parakeet {

// Unknown values fall through to the automatic choice and are not rejected.
blocks::KvCast kv_cast_for(int32_t kv_type) {
    if (kv_type == TRANSCRIBE_KV_TYPE_F32) return blocks::KvCast::None;
    if (kv_type == TRANSCRIBE_KV_TYPE_F16) return blocks::KvCast::F16;
    return blocks::KvCast::Auto;
}

transcribe_status ensure_session_scheduler(ParakeetSession & s, const ParakeetModel & m, const char * failure) {
    return ensure_session_sched(s, m.plan, kEncoderGraphNodes, "parakeet", failure) ? TRANSCRIBE_STATUS_OK
                                                                                    : TRANSCRIBE_STATUS_BACKEND_ERROR;
}

StepCompute decoder_steps(ParakeetSession & s) {
    // Resolved first, because the CPU back end is requested with this count.
    const int32_t n = configure_sched_n_threads(nullptr, s.n_threads);
    ggml_backend_t backend = session_cpu_backend(s, n);
    // The step graphs run on the workers the session's pool could start;
    // without a pool ggml would start its own for each graph.
    return StepCompute(s.cpu_pool ? std::min(n, s.cpu_pool_threads) : 1, backend);
}

bool renew_compute_context(ParakeetSession & s, size_t bytes) {
    // Must run before the context is freed, or the session would keep pointers into released
    // memory. A first use has nothing to forget.
    if (s.compute_ctx) s.on_scratch_released();
    return kit::renew_compute_ctx(s, bytes);
}

}  // namespace transcribe::parakeet
