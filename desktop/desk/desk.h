// The assistant desk: a background thread asks the meeting service every
// 5 s for the next assistant job meant for an agent that is ready here,
// runs that agent once through the harness with its own run door as its
// only tool server, and posts the agent's answer (or an error text) back.
//
// Threads: the desk thread (started once, runs until the process exits), one
// short thread per immediate tick, the harness's own threads. ONE_RUN is
// held for a whole tick (fetch, run, post), so ticks never overlap; CURRENT
// holds the control of the job that runs now and is taken only to swap it,
// so cancel works while a tick runs. Lock order: ONE_RUN, then CURRENT.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/app.h"
#include "commands/json.h"
#include "harness/harness.h"
#include "mcp/bridge.h"
#include "platform/result.h"

namespace desk {

// Starts the desk thread once per process (later calls do nothing).
void start(const commands::AppHandle & app);

// One immediate tick for the meeting service at `service` (blank: the
// configured one), on a thread of its own; the trust check's text when the
// address is not trusted (then nothing starts).
platform::Status take_at(const commands::AppHandle & app, std::string_view service);

// Stops the running desk job, if any, and sends SIGTERM to its processes.
void cancel();
// Stops the running desk job and ends its processes (SIGTERM, up to 5 s,
// then SIGKILL) without waiting for the agent to react. For exit.
void cancel_now();

// One tick with that pairing and the ids of the ready harnesses; the caller
// holds the tick lock (tick_locked takes it).
void tick_with(const commands::AppHandle & app, const mcp::BridgeConfig & pairing,
               const std::vector<harness::Harness> & ready);
void tick_locked(const commands::AppHandle & app, const mcp::BridgeConfig & pairing,
                 const std::vector<harness::Harness> & ready);

// Whether a desk job's agent runs right now.
bool job_running();

}  // namespace desk
