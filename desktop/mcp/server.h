// The local agent endpoint: JSON-RPC 2.0 over HTTP POST on 127.0.0.1, for
// agents that run on this computer (Claude Code, Codex, any MCP client).
// Started once per process on demand (mcp_start, the browser view, the
// autostart, a desk or room run that needs its door), never stopped or
// moved. Paths: "/" and "/mcp" (the plain door) and "/mcp/run/<id>" (the
// door of one agent run, runs.h); the query is ignored.
//
// Threads: the accepting thread of twin::http::Server; every connection has
// a thread of its own, which reads each request and answers it. A request
// counts as in flight only for its work: from the moment its body has
// arrived until its answer is ready; the local tools and the one forward to
// the meeting service run on that thread, in parallel with other requests.
// A client that sends or reads slowly holds no place, only its connection:
// its head must be in within 10 s of its first byte, its body within 10 s,
// and its answer taken within 10 s of the answer's first byte (the
// connection is closed when one of them runs out). A small body (see
// twin/http/server.h) never waits for room behind large ones that are still
// coming.
//
// Limits and refusals, each answered with a JSON-RPC error (code -32000,
// id null) and Cache-Control: no-store:
//   a client of another user           403 "This MCP server answers only programs of the user ..."
//     (the owner of exactly the client's socket, as the kernel names it;
//     a client that already closed its socket has none and is refused too)
//   a Host other than 127.0.0.1,       403 "This MCP server answers only at its own address. ..."
//     localhost or [::1] with the port
//   an Origin header (any value)       403 "Browser origins are not allowed. ..."
//   any other path                     404 "Send MCP requests to /mcp."
//   a method other than POST           405 "Send JSON-RPC messages with POST. ..."
//   a body over 4 MiB (declared, or    413 "The request is larger than 4 MiB. ..."
//     counted while read)
//   a body not in within 10 s          408 "The request body did not arrive in time. ..."
//   a body that cannot be read         400 "The request body could not be read."
//   8 requests already in flight       503 "The Ossler is busy. Try again." (not counted)
// A head not in within 10 s of its first byte gets the HTTP layer's own 408
// (twin/http); an answer not taken within 10 s ends the connection.
// A refused client may send its whole body before it reads: the server
// reads and drops it (twin/http) so the client sees the answer.
// Answered messages: 200 or the meeting service's own status; nothing to
// answer (only notifications, an empty batch): 202 with an empty body.
// Every JSON body is compact with its object members in key order. Whole
// exchanges end by 120 s on the plain door and 45 s on a run door.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "commands/app.h"
#include "platform/result.h"

namespace mcp {

inline constexpr unsigned kMaxInFlight = 8;
inline constexpr std::size_t kMaxBody = 4194304;
inline constexpr std::chrono::seconds kHeadTime{10};
inline constexpr std::chrono::seconds kBodyTime{10};
inline constexpr std::chrono::seconds kAnswerTime{10};
inline constexpr std::chrono::seconds kPlainDeadline{120};
inline constexpr std::chrono::seconds kRunDeadline{45};

// Starts the endpoint on 127.0.0.1:`port` (0: a free port) and answers the
// port it listens on; when it already runs, its port, whatever was asked.
// "could not bind 127.0.0.1:<port>: <reason>" when the port is taken.
platform::Result<std::uint16_t> start(const commands::AppHandle & app, std::uint16_t port);

// start on the port of services.json, for a desk or room run; a failure
// reads "The Ossler could not open its local agent door: <reason>".
platform::Result<std::uint16_t> open_door(const commands::AppHandle & app);

namespace testing {
// How many requests hold a place among those in flight right now.
unsigned in_flight();
}  // namespace testing

}  // namespace mcp
