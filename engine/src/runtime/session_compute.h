// The compute side of a session on the CPU: its own CPU back end driven by a
// persistent ggml thread pool, and the scheduler that puts it in place of the
// model's CPU back end.
//
// Without a pool, ggml starts and joins its worker threads for every graph;
// a long-form run computes two graphs per segment and a decoder loop one
// graph per token, so the workers are kept instead. A session's own back end
// also keeps the work buffer of one session's graphs apart from another's.
//
// The pool lives as long as the session. When the engine releases the
// session's scratch after a call the pool is paused, so its workers sleep
// instead of polling for work between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml-backend.h"

namespace transcribe {

struct BackendPlan;
struct SessionCore;

// The session's scheduler over `plan`'s back ends with every CPU back end
// replaced by the session's own one (`graph_size` nodes). Created on first
// use within a call, like the scheduler it replaces; null on failure, logged
// in one line: `failure` when the scheduler cannot be made (null: "<family>
// run: ggml_backend_sched_new failed"). Test seam: TRANSCRIBE_TEST_SCHED_FAULT
// set makes the scheduler fail to be made.
ggml_backend_sched_t ensure_session_sched(SessionCore & s, const BackendPlan & plan, size_t graph_size,
                                          const char * family, const char * failure = nullptr);

// The session's CPU back end with a pool of `n_threads` workers (n < 1: the
// engine default), created on first use; null on failure. A later call with
// more threads than the pool has replaces the pool.
ggml_backend_t session_cpu_backend(SessionCore & s, int32_t n_threads);

// Sets the thread count of the session's next graphs: n on every back end of
// its scheduler, the session's CPU back end on n workers of its pool (one
// thread: the caller alone, the workers stay asleep). Returns the n used.
int32_t configure_session_threads(SessionCore & s, int32_t n_threads);

// Frees the session's CPU back end and pool (after its scheduler is gone).
void free_session_cpu(SessionCore & s);

// Lets the pool's workers sleep until the next graph.
void pause_session_cpu(SessionCore & s);

}  // namespace transcribe
