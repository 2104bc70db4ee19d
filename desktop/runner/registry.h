// The process-wide registry of room runners and the join: one runner per
// room session (an ended one stays listed with its last error until a new
// join for the session replaces it), the rows of joins that failed before a
// runner existed, leaving, ending all at exit or when the pairing changes,
// and the reaction to changed agent settings.
//
// Locks: the join lock is held for a whole join (joins and re-joins run one
// after another) and is taken before the runners lock; the runners lock and
// the failed lock are never held together.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/app.h"
#include "platform/result.h"
#include "runner/room_runner.h"

namespace runner {

class Runners {
public:
    std::shared_ptr<RoomRunner> live(const std::string & session_id);
    // The session's listed runner, ended or not.
    std::shared_ptr<RoomRunner> listed(const std::string & session_id);
    std::vector<std::shared_ptr<RoomRunner>> all_live();
    // Replaces every registered runner of the session with this one.
    void insert(std::shared_ptr<RoomRunner> runner);
    void join_failed(const JoinRequest & request, std::string message);
    void join_tried(const std::string & session_id);
    void set_error(const std::string & session_id, std::string message);
    // After agents.json was written: ends the runners whose settings changed.
    void settings_changed();
    // The registered runners' rows, then the failed rows.
    std::vector<RunView> runs();
    // Ends every live runner with the reason, each on a thread of its own
    // (in turn when none can start), waiting at most `wait` for them; a join in flight meanwhile ends the
    // runner it makes with the same reason.
    void end_all(const EndReason & reason, std::chrono::milliseconds wait);
    // How many times all runners were ended so far, and the last reason
    // when that is more than `seen`.
    std::uint64_t ends();
    std::optional<EndReason> ended_since(std::uint64_t seen);

    std::mutex join_lock;

private:
    std::mutex runners_m_;
    std::vector<std::shared_ptr<RoomRunner>> runners_;
    std::mutex failed_m_;
    std::vector<RunView> failed_;
    std::mutex ends_m_;
    std::uint64_t ends_ = 0;
    EndReason last_end_;
};

Runners & RUNNERS();

using Joined = std::variant<std::shared_ptr<RoomRunner>, std::string>;

// The join proper: registers the agent in the room and starts its runner.
// `ends_seen` (a re-join: that of the runner it follows) is the count of
// ends of all runners the join belongs to; when all runners were ended
// since, the join does not go on.
Joined join(Runners & registry, std::shared_ptr<Host> host, JoinRequest request,
            std::optional<std::uint64_t> ends_seen = std::nullopt);

// The join the interface asks for: {"ok": true}, or the message why not.
platform::Result<Json> join_live(const commands::AppHandle & app, const std::string & session_id,
                                 const std::string & harness_id, std::vector<std::string> topics,
                                 std::vector<std::string> commands, const std::string & service);

// Ends the session's live runner with "left"; nothing when there is none.
void leave(const std::string & session_id);
std::vector<RunView> runs();

// Ends every live runner with the reason, each on a thread of its own,
// waiting at most `wait` for them.
void end_all(const EndReason & reason, std::chrono::milliseconds wait = std::chrono::seconds(8));

}  // namespace runner
