/*
 * Keeps the room runners of the process, one per session, and carries a join from its first checks
 * to a polling thread. join_live resolves the service and opens the run door; join then ends the
 * session's former runner, takes a snapshot of the chosen tools, calls join_room and inserts the
 * new runner. The list can hold ended runners, which live and all_live pass over, and failed joins
 * have rows of their own. Runners, failed rows and the count of ends each have a mutex, and a
 * separate join lock puts joins in sequence.
 */
#include "runner/registry.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "agents/run_log.h"
#include "i18n/i18n.h"
#include "mcp/bridge.h"
#include "mcp/server.h"
#include "platform/os_error.h"

namespace runner {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxOwnTools = 8;
constexpr std::size_t kMaxServiceName = 40;

// Plain ranges, because std::isalnum depends on the locale and is undefined for negative char
// values.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether the room may show the name to its host and moderators.
bool showable(const std::string & name) {
    // The size counts bytes: 40 pass, 41 fail. A leading space, dot, hyphen or underscore fails,
    // and so does any accented letter, since its bytes lie outside the ranges tested.
    if (name.empty() || name.size() > kMaxServiceName || !ascii_alnum(name[0])) return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return ascii_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_'; });
}

// Any harness other than ClaudeCode gets the second value, so a further harness needs a case of
// its own here.
std::string model_vendor(Harness h) { return h == Harness::ClaudeCode ? "anthropic.com" : "openai.com"; }

bool contains(const std::vector<std::string> & list, const std::string & s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool blank(const std::string & text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

}  // namespace

// Runs the work on a detached thread, or on the caller's own when none can start, so the caller
// may block. The thread takes a copy, which leaves work intact for that second way. Nobody joins
// the thread, so the work must own what it uses, for example through a shared_ptr.
void on_a_thread(std::function<void()> work) {
    try {
        std::thread(work).detach();
        return;
    } catch (const std::system_error & e) {
        std::fprintf(stderr, "runner: no thread could start (%s); the work runs in turn\n", e.what());
    }
    work();
}

// Never deleted, because detached threads may still use the registry while static objects are
// destroyed at exit.
Runners & RUNNERS() {
    static auto * r = new Runners;  // lives as long as the process
    return *r;
}

// The shared_ptr keeps the runner alive once the lock is released, but it may end at any moment,
// so callers must cope with one that has ended since.
std::shared_ptr<RoomRunner> Runners::live(const std::string & session_id) {
    std::lock_guard lock(runners_m_);
    for (const auto & r : runners_)
        if (r->request().session_id == session_id && !r->ended()) return r;
    return nullptr;
}

std::shared_ptr<RoomRunner> Runners::listed(const std::string & session_id) {
    std::lock_guard lock(runners_m_);
    for (const auto & r : runners_)
        if (r->request().session_id == session_id) return r;
    return nullptr;
}

// Copies the runners out under the lock, so that callers can end them without holding runners_m_.
std::vector<std::shared_ptr<RoomRunner>> Runners::all_live() {
    std::lock_guard lock(runners_m_);
    std::vector<std::shared_ptr<RoomRunner>> out;
    for (const auto & r : runners_)
        if (!r->ended()) out.push_back(r);
    return out;
}

// Drops an older runner of the same session first, so a lookup finds at most one. The dropped
// object lives on while a thread still holds it.
void Runners::insert(std::shared_ptr<RoomRunner> runner) {
    std::lock_guard lock(runners_m_);
    std::erase_if(runners_, [&](const auto & r) { return r->request().session_id == runner->request().session_id; });
    runners_.push_back(std::move(runner));
}

void Runners::join_failed(const JoinRequest & request, std::string message) {
    std::lock_guard lock(failed_m_);
    std::erase_if(failed_, [&](const RunView & v) { return v.session_id == request.session_id; });
    RunView row;
    row.session_id = request.session_id;
    row.harness = request.harness;
    row.stage = Stage::Failed;
    row.last_error = std::move(message);
    failed_.push_back(std::move(row));
}

// Clears the failure of an earlier attempt, so that runs does not show it while a new join is
// under way.
void Runners::join_tried(const std::string & session_id) {
    std::lock_guard lock(failed_m_);
    std::erase_if(failed_, [&](const RunView & v) { return v.session_id == session_id; });
}

void Runners::set_error(const std::string & session_id, std::string message) {
    std::lock_guard lock(runners_m_);
    for (const auto & r : runners_)
        if (r->request().session_id == session_id) return r->set_last_error(std::move(message));
}

// A runner that gives no reason goes on as it is. The others end on a thread each, so one slow
// goodbye does not hold up the next.
void Runners::settings_changed() {
    for (const auto & r : all_live())
        if (auto reason = r->switch_change()) on_a_thread([r, reason = *reason] { r->end(reason); });
}

// A session can appear twice: when a new join fails at an early check, its former runner is still
// listed and the failure has its own row.
std::vector<RunView> Runners::runs() {
    std::vector<RunView> out;
    {
        std::lock_guard lock(runners_m_);
        for (const auto & r : runners_) out.push_back(r->view());
    }
    std::lock_guard lock(failed_m_);
    out.insert(out.end(), failed_.begin(), failed_.end());
    return out;
}

// The count goes up before the live runners are listed. A join that inserts its runner too late
// for that list then finds the count changed and ends the runner itself; in the other order it
// could slip past both.
void Runners::end_all(const EndReason & reason, std::chrono::milliseconds wait) {
    {
        std::lock_guard lock(ends_m_);
        ++ends_;
        last_end_ = reason;
    }
    const auto live = all_live();
    // Shared with the threads, since the wait can run out and this function return while they
    // still count down.
    auto pending = std::make_shared<std::atomic<std::size_t>>(live.size());
    for (const auto & r : live)
        on_a_thread([r, reason, pending] {
            r->end(reason);
            --*pending;
        });
    const auto until = std::chrono::steady_clock::now() + wait;
    while (*pending > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
}

std::uint64_t Runners::ends() {
    std::lock_guard lock(ends_m_);
    return ends_;
}

// The count only grows, so a different value means at least one end_all since: seen 2 and ends_ 3,
// for example. After several, the last reason is given.
std::optional<EndReason> Runners::ended_since(std::uint64_t seen) {
    std::lock_guard lock(ends_m_);
    if (ends_ == seen) return std::nullopt;
    return last_end_;
}

// Gives the new runner or a message saying why there is none. A failure after the join lock is
// taken may already have ended the session's former runner.
Joined join(Runners & registry, std::shared_ptr<Host> host, JoinRequest request, std::optional<std::uint64_t> ends_seen) {
    // Counted when the join is asked for, before it may wait for another.
    const std::uint64_t ends_before = ends_seen.value_or(registry.ends());
    const Harness h = request.harness;
    const std::string name(harness::display_name(h));
    // 1-2.
    if (!host->settings(h).enabled)
        return name + " is off. Turn on Use in Tavelle under Settings > Agents on this computer.";
    // Like the check above, this comes before the old runner is ended, so a refusal here leaves a
    // running agent alone.
    if (!host->program(h)) return name + " is not installed on this computer.";
    // 3-5.
    std::unique_lock join_lock(registry.join_lock);
    // All runners were ended (unpairing, quitting) since this join began:
    // it would join for the next pairing, or for none.
    const auto ended_meanwhile = [&]() -> std::optional<std::string> {
        // A reason without an error gives an empty message, which still stops the join because the
        // optional is set.
        if (auto ended = registry.ended_since(ends_before)) return ended->last_error().value_or("");
        return std::nullopt;
    };
    // The session's runner, also one whose end another thread is running
    // now: its leave_room goes out before the new join_room.
    if (auto old = registry.listed(request.session_id)) {
        old->end(EndReason::of(EndReason::Kind::Replaced));
        old->wait_finished();
    }
    if (auto ended = ended_meanwhile()) return *ended;
    host->before_join(!registry.all_live().empty());
    // 6-7.
    Snapshot snapshot;
    // Read again, since the wait for the lock and the old runner may have outdated the first
    // reading. The room's tool list and the runner both use this snapshot, so they agree.
    snapshot.settings = host->settings(h);
    const auto & settings = snapshot.settings;
    if (harness::supports_folder(h)) snapshot.folder = settings.folder;
    // Without chosen services no listing is needed, and web, vault and folder make at most 3
    // tools, well under the limit.
    if (!settings.services.empty()) {
        const Listing listing = host->services(h);
        if (const auto * failed = std::get_if<std::string>(&listing)) return *failed;
        const auto & list = std::get<agents::ServiceList>(listing);
        // Filled from the listing, so a name in the settings that the harness no longer lists
        // drops out silently.
        std::vector<std::string> chosen;
        for (const auto & s : list.services)
            if (contains(settings.services, s.name)) {
                snapshot.services.push_back(s);
                chosen.push_back(s.name);
            }
        for (const auto & n : chosen)
            if (!showable(n))
                return "Tavelle cannot show the service name " + n + " to the host or a moderator. Rename it in " +
                       name +
                       ". Use at most 40 letters, digits, spaces, dots, underscores or hyphens, and start with a letter "
                       "or a digit.";
        if (auto collision = harness::service_collision(h, chosen, list.all_names())) return *collision;
        // Six services with web and vault make 8 and pass; a folder on top makes 9 and the join is
        // refused.
        const std::size_t own = chosen.size() + (settings.web ? 1 : 0) + (settings.vault ? 1 : 0) +
                                (snapshot.folder ? 1 : 0);
        if (own > kMaxOwnTools) {
            const std::string max = std::to_string(kMaxOwnTools), n = std::to_string(own);
            return i18n::fill(i18n::text_in(i18n::active(), "native.runner.ownToolsMax"),
                              {{"max", max}, {"name", name}, {"n", n}});
        }
        snapshot.other_names = list.own_names;
        // If all_names gives a, b and c and only b was chosen, deny becomes a and c.
        for (const auto & n : list.all_names())
            if (!contains(chosen, n)) snapshot.deny.push_back(n);
    }
    // 8.
    Json owner_tools = Json::array();
    for (const auto & s : snapshot.services) owner_tools.push_back(Json{{"kind", "service"}, {"name", s.name}});
    if (settings.web) owner_tools.push_back(Json{{"kind", "web"}});
    // The room learns only that files are in use; the folder's path is not sent.
    if (snapshot.folder) owner_tools.push_back(Json{{"kind", "files"}});
    if (settings.vault) owner_tools.push_back(Json{{"kind", "vault"}});
    Json args = Json::object();
    args["session_id"] = request.session_id;
    args["agent_name"] = name;
    args["model_vendor"] = model_vendor(h);
    args["topics"] = request.topics;
    args["commands"] = request.commands;
    args["owner_tools"] = std::move(owner_tools);
    // 9-10.
    if (auto ended = ended_meanwhile()) return *ended;
    // The join lock stays held during the call, so joins of other sessions wait for the answer
    // too.
    auto answer = host->call("join_room", args);
    if (const auto * error = std::get_if<mcp::DoorError>(&answer)) return error->message;
    const Json & a = std::get<Json>(answer);
    // Checked level by level, so an answer of another shape leaves identity empty and ends in the
    // message below.
    std::optional<std::string> identity;
    if (a.is_object())
        if (const auto agent = a.find("agent"); agent != a.end() && agent->is_object())
            if (const auto id = agent->find("identity"); id != agent->end() && id->is_string()) identity = id->get<std::string>();
    if (!identity) return i18n::text_in(i18n::active(), "native.runner.noIdentity");
    const auto status = a.is_object() ? a.find("status") : a.end();
    // A missing status or any other text counts as waiting, not as an error.
    const bool admitted = a.is_object() && status != a.end() && status->is_string() && *status == "admitted";
    // 11-12.
    auto runner =
        std::make_shared<RoomRunner>(std::move(request), std::move(snapshot), registry, host, *identity, ends_before);
    // Inserted before the lock is released, so the next join of this session finds it, and before
    // the count is read again, which closes the gap with end_all.
    registry.insert(runner);
    join_lock.unlock();
    // Every runner was ended (unpairing, quitting) while the service answered:
    // this one ends as they did, goodbye included.
    if (auto ended = registry.ended_since(ends_before)) {
        runner->end(*ended);
        return runner;
    }
    // 13-15.
    std::fprintf(stderr, "runner: %s asked to join, %s\n", std::string(harness::id(h)).c_str(),
                 admitted ? "admitted" : "waiting");
    if (admitted) runner->check_admission();
    try {
        std::thread([runner] { runner->poll(); }).detach();
    } catch (const std::system_error & e) {
        // Nothing would read the room for it: the agent leaves again.
        runner->end(EndReason::of(EndReason::Kind::Left));
        return platform::os_error_text(e.code().value());
    }
    return runner;
}

// The first two refusals leave no trace, as there is no harness or session to file them under.
// Later ones go through failed, which adds a row for runs and a log entry.
platform::Result<Json> join_live(const commands::AppHandle & app, const std::string & session_id,
                                 const std::string & harness_id, std::vector<std::string> topics,
                                 std::vector<std::string> commands, const std::string & service) {
    const auto h = harness::from_id(harness_id);
    if (!h) return platform::fail(i18n::text("native.agents.choose"));
    if (blank(session_id)) return platform::fail("The request names no meeting.");
    JoinRequest request{session_id, std::move(topics), std::move(commands), {}, *h};
    const auto failed = [&](std::string message) -> platform::Result<Json> {
        RUNNERS().join_failed(request, message);
        agents::log_failure("join " + harness_id + " " + session_id, message);
        return platform::fail(std::move(message));
    };
    auto resolved = mcp::service_or_configured(service);
    if (!resolved) return failed(resolved.error());
    request.service = *resolved;
    mcp::note_meeting_service(*resolved);
    auto host = std::make_shared<LiveHost>(*resolved);
    if (auto door = mcp::open_door(app); !door) return failed(door.error());
    RUNNERS().join_tried(session_id);
    // request is copied, not moved, because failed still reads it when join returns a message.
    auto joined = join(RUNNERS(), host, request);
    if (auto * message = std::get_if<std::string>(&joined)) return failed(std::move(*message));
    return Json{{"ok", true}};
}

void leave(const std::string & session_id) {
    if (auto r = RUNNERS().live(session_id)) r->end(EndReason::of(EndReason::Kind::Left));
}

std::vector<RunView> runs() { return RUNNERS().runs(); }

void end_all(const EndReason & reason, std::chrono::milliseconds wait) { RUNNERS().end_all(reason, wait); }

}  // namespace runner
