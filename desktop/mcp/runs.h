// Agent runs at their own doors. When the program starts a local agent (a
// desk job, the harness self-test, a question in a room), it registers the
// run's scope under a fresh run id and gives the agent the run door
// "http://127.0.0.1:<port>/mcp/run/<id>" as its only tool server. Every
// message at that door passes the run's rules, judged by what it asks and
// not by its id: only initialize, tools/list, ping and calls of the run's
// listed tools pass; other methods are refused, a request whose id is null
// is invalid, and notifications and answers are not passed on. The run
// reaches only its own meeting service; in a room it writes only
// into its own session, sends only the command types its admission allows,
// only while the person who asked may still ask, and links a proposal to
// the question it answers. Once the run is ended, its door answers "This
// run has ended.".
//
// Threads: runs are registered and ended on the threads of their callers;
// doors are served on request threads, several at once for one run. The
// run registry and the trouble record each have a lock, never held together
// and never across a call to the service.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mcp/exchange.h"

namespace mcp {

struct DeskRun {};  // a desk job or the self-test

struct RoomRun {
    std::string session_id;             // the room's session; every call is sent for it
    std::vector<std::string> commands;  // command types the admission allows (empty: no changes)
    std::string asker;                  // participant id of the person who asked
    std::string agent;                  // the agent's own participant id (may be empty)
    std::optional<std::string> reply_to;  // the question's prompt id, when a host or moderator asked
    bool replied = false;               // a proposal was linked to the question
    bool is_private = false;            // the question was asked privately
};

using RunKind = std::variant<DeskRun, RoomRun>;

struct RunScope {
    std::string service;          // the run's meeting-service address
    RunKind kind;
    std::set<std::string> tools;  // the tools it may call
};

// Registers the run, replacing one with the same id.
void register_run(const std::string & run_id, RunScope scope);
// Removes the run and its trouble record; an unknown id changes nothing.
void end_run(const std::string & run_id);
// Removes every run: their doors answer as ended from now on. For a pairing
// whose token changed, before the new one is in force, so that no agent of
// the old pairing reaches the service under the new one.
void end_every_run();
// A copy of the run's scope, when it is registered.
std::optional<RunScope> run_scope(const std::string & run_id);

// The run's last failure to reach its meeting service (the self-test tells
// why a run failed with it); noted by every failed forward at its door.
std::optional<std::string> run_trouble(const std::string & run_id);
void note_run_trouble(const std::string & run_id, std::string text);

// A fresh run id: 16 bytes of the system's secure random source as 32
// lower-case hex digits.
std::string new_run_id();
// "http://127.0.0.1:<port>/mcp/run/<id>"
std::string run_door(std::uint16_t port, std::string_view run_id);

// The tools of a desk run, and of a room run (by the admission's commands,
// whether the run may search the vault and whether it may change the room).
std::set<std::string> desk_run_tools(bool vault);
std::set<std::string> room_run_tools(const std::vector<std::string> & admission_commands, bool vault, bool change);

// The plan of one message at a run door. `scope` is the request's copy: a
// reply link marks it replied for the rest of the request.
Plan plan_scoped(const BridgeConfig & pairing, const RpcJson & message, const Folders & folders, RunScope & scope,
                 const std::string & run_id, Clock::time_point deadline);

// A refused tool call: a tool result marked as an error.
RpcJson tool_refusal(const RpcJson & id, std::string_view text);

// "<run id>:<command id>", or "<run id>:<digest of the command id>" when
// longer than 120 bytes.
std::string scoped_command_id(std::string_view run_id, std::string_view command_id);

// The answers of a door whose run is not registered.
Exchanged ended_answer(std::string_view body);
// Such a door's answer to one request: a tool result for a tools/call, an
// error for any other method.
RpcJson ended_reply(const RpcJson & request);

// Claims the single reply link of a registered room run: true only for its
// first claim (false for a desk run or an unknown id).
bool claim_reply(const std::string & run_id);

}  // namespace mcp
