// The per-run steps of a family that builds one graph at a time on its
// session: a fresh compute context, then the scheduler and the graph's
// allocation on it. Each failure is logged in the family's own words.
#pragma once

#include <cstddef>

#include "arch/kit/compute_ctx.h"
#include "arch/kit/out_of_memory.h"
#include "backend/transcribe_backend.h"
#include "core/log.h"
#include "core/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/session_compute.h"
#include "transcribe.h"

namespace transcribe::kit {

// Frees the session's compute context and makes an empty one of `bytes`
// (tensor headers only). OUT_OF_MEMORY, logging `oom_message`, when it
// cannot be had.
inline transcribe_status fresh_compute_ctx(SessionCore & s, size_t bytes, const char * oom_message) {
    return renew_compute_ctx(s, bytes) ? TRANSCRIBE_STATUS_OK : oom(oom_message);
}

// The session's scheduler (made on first use for graphs of up to
// `graph_nodes`; `sched_failure` as for ensure_session_sched), reset, with
// `graph` allocated on it; `line` names the caller in the scheduler's debug
// log. BACKEND_ERROR when no scheduler can be made; OUT_OF_MEMORY, logging
// `oom_message`, when the graph does not fit.
inline transcribe_status alloc_session_graph(SessionCore & s, const BackendPlan & plan, size_t graph_nodes,
                                             const char * tag, const char * sched_failure, ggml_cgraph * graph,
                                             int line, const char * oom_message) {
    if (!ensure_session_sched(s, plan, graph_nodes, tag, sched_failure)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, graph, tag, line, -1)) return oom(oom_message);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::kit
