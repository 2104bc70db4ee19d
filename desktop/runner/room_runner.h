// One local agent in one online room. A join (registry.h) creates the
// runner; its poll thread waits for the host's admission, reads the room's
// events every tick, takes the questions addressed to the agent from its
// owner (at most five waiting), and answers them one at a time, each with
// one harness run behind a run door of its own; the answer is cut to 500
// characters and whispered to the person who asked.
//
// Threads: the poll thread (for the runner's life), one dispatch thread per
// answered question (at most one at a time), end threads and a re-join
// thread; each holds a share of the runner. Four locks per runner (ended,
// state, control, run id), never two at once; the state lock only for short
// steps, never across a call to the service; a whisper holds the ended lock
// across its call, so nothing is whispered after the end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/services.h"
#include "agents/settings.h"
#include "harness/process_runner.h"
#include "runner/host.h"

namespace runner {

class Runners;

using Clock = std::chrono::steady_clock;

// Runs the work on a thread of its own; here, before returning, when no
// thread can start (a task limit, a busy machine).
void on_a_thread(std::function<void()> work);

struct JoinRequest {
    std::string session_id;             // as the caller gave it
    std::vector<std::string> topics;    // passed to join_room unchanged
    std::vector<std::string> commands;  // the command types the agent asks to send
    std::string service;                // the resolved meeting-service address
    Harness harness = Harness::ClaudeCode;
};

// The agent settings as they were when the join succeeded.
struct Snapshot {
    agents::HarnessSettings settings;
    std::vector<agents::Service> services;  // the chosen own services, in listing order
    std::vector<std::string> other_names;   // the listing's own-system names
    std::vector<std::string> deny;          // every listed name but the chosen ones
    std::optional<std::string> folder;      // Claude Code only
};

struct Prompt {
    std::string id;
    std::string asker;
    std::string text;
    bool is_private = false;
};

enum class Stage { Waiting, Admitted, Ended, Failed };
const char * stage_name(Stage stage);

struct EndReason {
    enum class Kind { Ejected, MeetingClosed, Left, Refused, Changed, Unpaired, AppExit, Replaced };
    Kind kind = Kind::Left;
    std::string text;                // Refused: the text shown
    std::optional<std::string> key;  // Changed: the message key; none: leave and join again

    static EndReason of(Kind kind) { return {kind, {}, {}}; }
    static EndReason refused(std::string text) { return {Kind::Refused, std::move(text), {}}; }
    static EndReason changed(std::optional<std::string> key) { return {Kind::Changed, {}, std::move(key)}; }

    // The name in the log line.
    std::string name() const;
    // The text on the run's row afterwards, in the active locale.
    std::optional<std::string> last_error() const;
    // Whether the runner says goodbye with leave_room.
    bool sends_leave() const { return kind != Kind::Ejected && kind != Kind::Refused; }
};

// One row of the interface's list.
struct RunView {
    std::string session_id;
    Harness harness = Harness::ClaudeCode;
    Stage stage = Stage::Waiting;
    bool running = false;
    std::size_t queued = 0;
    std::optional<std::string> last_error;
    std::optional<std::string> title;
};
Json to_json(const RunView & view);

struct State {
    std::deque<Prompt> queue;
    std::vector<Prompt> held;  // read, but not yet checked against the room
    std::string identity;
    std::optional<std::string> last_error;
    std::optional<std::string> title;
    std::optional<Clock::time_point> silent_since;
    std::set<std::string> seen;
    std::uint64_t cursor = 0;
    std::uint64_t cycles = 0;
    bool running = false;
    Stage stage = Stage::Waiting;
};

inline constexpr std::size_t kQueue = 5;
inline constexpr auto kSilence = std::chrono::seconds(300);

class RoomRunner : public std::enable_shared_from_this<RoomRunner> {
public:
    // `ends_seen`: how many times the registry had ended all runners when
    // the join that makes this runner began (its re-join keeps to it).
    RoomRunner(JoinRequest request, Snapshot snapshot, Runners & registry, std::shared_ptr<Host> host,
               std::string identity, std::uint64_t ends_seen = 0);

    const JoinRequest & request() const { return request_; }
    const Snapshot & snapshot() const { return snapshot_; }
    bool ended() const { return ended_flag_.load(); }
    RunView view() const;

    // Ends the runner once: stops the run in progress, empties the queue,
    // says goodbye unless ejected or refused, and joins again for a change
    // without key.
    void end(const EndReason & reason);
    // Waits until the end, on whichever thread it runs, has said its goodbye.
    void wait_finished();
    std::uint64_t ends_seen() const { return ends_seen_; }
    // The reason to end when the owner changed the agent's settings.
    std::optional<EndReason> switch_change();

    // A room tool for this runner's session; failures go to door_failed.
    CallResult call(std::string_view tool, Json arguments);
    // Whether a failed call ends the runner (`now` is the time of the failure).
    void door_failed(const mcp::DoorError & error, Clock::time_point now = Clock::now());
    // The room state, or none when the call failed or the meeting is closed.
    std::optional<Json> room_state();
    void check_admission();

    // The poll thread's body; returns when the runner has ended.
    void poll();
    // One poll cycle after the wait; false when the thread must stop.
    bool cycle();
    // Answers one question and clears running.
    void dispatch(const Prompt & prompt);
    void run_one(const Prompt & prompt);
    void deliver(const std::string & identity, const std::string & asker, const std::string & text);
    void whisper(const std::string & asker, const std::string & text);

    void set_last_error(std::string message);
    // For tests: a copy of the state.
    State state() const;

private:
    std::optional<std::vector<std::string>> fresh_deny();
    // room_state, asked again each tick while the room does not answer.
    std::optional<Json> patient_room_state();

    const JoinRequest request_;
    const Snapshot snapshot_;
    Runners & registry_;
    const std::shared_ptr<Host> host_;
    const std::uint64_t ends_seen_;

    std::mutex ended_m_;
    bool ended_ = false;
    std::atomic<bool> ended_flag_{false};  // mirrors ended_ for lock-free looks
    std::mutex finished_m_;
    std::condition_variable finished_cv_;
    bool finished_ = false;  // the end has run to its goodbye
    mutable std::mutex state_m_;
    State state_;
    std::mutex control_m_;
    harness::ControlRef control_;
    std::mutex run_id_m_;
    std::optional<std::string> run_id_;
};

}  // namespace runner
