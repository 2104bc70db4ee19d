// The compute side of a session on the CPU: its own CPU back end driven by a
// persistent ggml thread pool, and the scheduler that puts it in place of the
// model's CPU back end.
//
// Without a pool, ggml starts and joins its worker threads for every graph;
// a long-form run computes two graphs per segment and a decoder loop one
// graph per token, so the workers are kept instead. A session's own back end
// also keeps the work buffer of one session's graphs apart from another's.
//
// The pool lives as long as the session, and its workers never poll for
// work: they sleep between graphs (a decoder loop's host work runs between
// two steps) and, once the engine releases the session's scratch after a
// call, until the next call.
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
// run: ggml_backend_sched_new failed"). A test makes the scheduler fail to be
// made with testing::fail_scheduler_creation.
ggml_backend_sched_t ensure_session_sched(SessionCore & s, const BackendPlan & plan, size_t graph_size,
                                          const char * family, const char * failure = nullptr);

// The session's CPU back end with a pool of `n_threads` workers (n < 1: the
// engine default), or of as many as can be started (none: the caller
// computes alone), created on first use; null on failure. A later call with
// more threads than the pool has replaces the pool.
ggml_backend_t session_cpu_backend(SessionCore & s, int32_t n_threads);

// Sets the thread count of the session's next graphs: n on every back end of
// its scheduler, the session's CPU back end on n workers of its pool (one
// thread: the caller alone, the workers stay asleep). Returns the n used.
int32_t configure_session_threads(SessionCore & s, int32_t n_threads);

// Sets the thread count of a decoder loop's step graphs, each of `macs`
// multiply-adds: the step rule of the thread budget (cpus.h) within the
// session's count. Small steps run on the calling thread alone while the
// pool sleeps. Returns the count used.
int32_t configure_step_threads(SessionCore & s, int64_t macs);

// Multiply-adds of one step of an attention decoder whose cross-attention
// keys and values are cached: `layers` blocks of width d (self-attention q,
// k, v and output; cross-attention q and output) with `ffn_weights` weights
// in each feed-forward, and the output head over `vocab` tokens.
int64_t attention_step_macs(int64_t layers, int64_t d, int64_t ffn_weights, int64_t vocab);

// Frees the session's CPU back end and pool (after its scheduler is gone).
void free_session_cpu(SessionCore & s);

// Lets the pool's workers sleep until the next graph.
void pause_session_cpu(SessionCore & s);

namespace testing {

// While on, ensure_session_sched fails as when ggml cannot make a scheduler.
void fail_scheduler_creation(bool on);

}  // namespace testing

}  // namespace transcribe
