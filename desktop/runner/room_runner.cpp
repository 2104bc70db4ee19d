/*
 * Keeps one agent in one room: a poll loop asks the room for its state and events once per tick,
 * queues the questions the agent's owner posts, and hands them one at a time to a thread that runs
 * the agent program and whispers the answer back. The poll and run threads share the stage,
 * cursor, queue and last error under one lock, while the ended mark, the current run's id and its
 * control have locks of their own; none of these is taken while another is held. Any path may end
 * the runner, and the first end stops the running program, empties the queue and stops the
 * polling.
 */
#include "runner/room_runner.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "agents/run_log.h"
#include "desk/run_folder.h"
#include "harness/agent_run.h"
#include "i18n/i18n.h"
#include "mcp/runs.h"
#include "platform/text.h"
#include "runner/asker.h"
#include "runner/registry.h"
#include "runner/words.h"

namespace runner {

namespace {

using namespace std::chrono_literals;
using Kind = EndReason::Kind;

// Longer waits are slept in slices of this size, so a waiting thread notices the end of the runner
// within about 20 ms instead of after a full tick.
constexpr auto kLook = 20ms;
// An admitted runner asks for the room's state at least on every 15th cycle, even when no event
// calls for it; that is how a closed meeting or a new title is noticed in a quiet room.
constexpr std::uint64_t kRefreshEvery = 15;

std::string harness_id(Harness h) { return std::string(harness::id(h)); }

// The pointer leads into the given object and is good only while that object lives and is not
// changed. Null stands for a missing key and for a value that is no object at all, so lookups can
// be chained on malformed answers.
const Json * member(const Json & object, const char * key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as missing, so callers handle one case instead of an exception
// from the conversion.
std::optional<std::string> text_of(const Json & object, const char * key) {
    const Json * v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Negative numbers, fractions and numbers written as text count as missing, so a cursor is either
// a valid position or absent.
std::optional<std::uint64_t> unsigned_of(const Json & object, const char * key) {
    const Json * v = member(object, key);
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
}

// Returns a reference into the answer, or to a shared empty object when the state or its
// participants are missing. The answer must outlive the reference, so do not pass a temporary and
// keep the result.
const Json & participants_of(const Json & answer) {
    static const Json none = Json::object();
    const Json * state = member(answer, "state");
    const Json * p = state ? member(*state, "participants") : nullptr;
    return p ? *p : none;
}

std::string text_now(const char * key) { return i18n::text_in(i18n::active(), key); }

bool contains(const std::vector<std::string> & list, const std::string & s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

const char * stage_name(Stage stage) {
    switch (stage) {
    case Stage::Waiting: return "waiting";
    case Stage::Admitted: return "admitted";
    case Stage::Ended: return "ended";
    case Stage::Failed: return "failed";
    }
    return "failed";
}

std::string EndReason::name() const {
    switch (kind) {
    case Kind::Ejected: return "ejected";
    case Kind::MeetingClosed: return "meeting-closed";
    case Kind::Left: return "left";
    case Kind::Refused: return "refused";
    // Without a key the change is one a new join can follow, and end() starts that join; with a
    // key the runner stays ended and shows the text for the key.
    case Kind::Changed: return key ? "changed" : "changed-rejoin";
    case Kind::Unpaired: return "unpaired";
    case Kind::AppExit: return "app-exit";
    case Kind::Replaced: return "replaced";
    }
    return "left";
}

// end() stores this over whatever error the runner had, so an empty result also clears an older
// message. That is the case for leaving, app exit, replacement and a change that leads to a new
// join.
std::optional<std::string> EndReason::last_error() const {
    switch (kind) {
    case Kind::Ejected: return text_now("native.runner.ejected");
    case Kind::MeetingClosed: return text_now("native.runner.closed");
    case Kind::Refused: return text;
    case Kind::Changed:
        if (key) return text_now(key->c_str());
        return std::nullopt;
    case Kind::Unpaired: return text_now("native.runner.unpaired");
    default: return std::nullopt;
    }
}

// The error and the title are left out when unset rather than written as null, so readers must
// test for the key.
Json to_json(const RunView & v) {
    Json j = Json::object();
    j["sessionId"] = v.session_id;
    j["harness"] = std::string(harness::id(v.harness));
    j["stage"] = stage_name(v.stage);
    j["running"] = v.running;
    j["queued"] = v.queued;
    if (v.last_error) j["lastError"] = *v.last_error;
    if (v.title) j["title"] = *v.title;
    return j;
}

// The registry is kept by reference and is also used by the thread that re-joins after an end, so
// it must outlive both the runner and that thread.
RoomRunner::RoomRunner(JoinRequest request, Snapshot snapshot, Runners & registry, std::shared_ptr<Host> host,
                       std::string identity, std::uint64_t ends_seen)
    : request_(std::move(request)),
      snapshot_(std::move(snapshot)),
      registry_(registry),
      host_(std::move(host)),
      ends_seen_(ends_seen) {
    state_.identity = std::move(identity);
}

// The running question has already left the queue, so it is not part of the queued count, and
// neither are the held ones. With one running and two waiting, the row says running and 2.
RunView RoomRunner::view() const {
    std::lock_guard lock(state_m_);
    return {request_.session_id, request_.harness, state_.stage,     state_.running,
            state_.queue.size(), state_.last_error, state_.title};
}

void RoomRunner::set_last_error(std::string message) {
    std::lock_guard lock(state_m_);
    state_.last_error = std::move(message);
}

State RoomRunner::state() const {
    std::lock_guard lock(state_m_);
    return state_;
}

// Only the first call does the work and its reason stands; a later call returns at once, possibly
// before the first is through, and wait_finished() is the way to wait for that. It takes the
// ended, control, run id and state locks one after another, so a caller holding any of them would
// deadlock.
void RoomRunner::end(const EndReason & reason) {
    {
        std::lock_guard lock(ended_m_);
        if (ended_) return;
        ended_ = true;
        ended_flag_ = true;
    }
    harness::ControlRef control;
    {
        // The control is taken out under the lock and closed outside it. A run that stores its
        // control after this point finds the runner ended right afterwards and does not start its
        // program.
        std::lock_guard lock(control_m_);
        control = std::exchange(control_, nullptr);
    }
    if (control) {
        if (reason.kind == Kind::AppExit) {
            control->close(false);
            harness::end_groups({control});
        } else {
            control->close(true);
        }
    }
    std::optional<std::string> run_id;
    {
        std::lock_guard lock(run_id_m_);
        run_id = std::exchange(run_id_, std::nullopt);
    }
    if (run_id) mcp::end_run(*run_id);
    {
        // Held questions go along with the queued ones, and the Ended stage makes the next cycle()
        // stop and keeps anything queued late from being started.
        std::lock_guard lock(state_m_);
        state_.queue.clear();
        state_.held.clear();
        state_.stage = Stage::Ended;
        state_.last_error = reason.last_error();
    }
    // Goes to the host directly and drops the answer: the runner has already ended, so a failing
    // leave has nothing left to change.
    if (reason.sends_leave()) host_->call("leave_room", Json{{"session_id", request_.session_id}});
    std::fprintf(stderr, "runner: %s ended (%s)\n", harness_id(request_.harness).c_str(), reason.name().c_str());
    {
        // Set only after the leave call has returned, so whoever waits for the end knows the room
        // has been told, as far as it could be.
        std::lock_guard lock(finished_m_);
        finished_ = true;
    }
    finished_cv_.notify_all();
    if (reason.kind == Kind::Changed && !reason.key) {
        // The new join belongs to this runner's pairing: when all runners
        // were ended since (unpairing), it does not happen.
        on_a_thread([registry = &registry_, host = host_, request = request_, seen = ends_seen_] {
            auto again = join(*registry, host, request, seen);
            // An empty message means the join did not go on but there is nothing to show for it.
            if (const auto * message = std::get_if<std::string>(&again); message && !message->empty())
                registry->set_error(request.session_id, *message);
        });
    }
}

// Has no time limit: it returns only once some end() has run through, so calling it on a runner
// that nobody ends blocks for good.
void RoomRunner::wait_finished() {
    std::unique_lock lock(finished_m_);
    finished_cv_.wait(lock, [&] { return finished_; });
}

// The order of the tests decides what happens: switched off wins over a changed room setting, and
// both end the runner for good with a message. Any other difference, such as only the web switch
// flipped, gives a change without a key, and end() then joins again with the same request.
std::optional<EndReason> RoomRunner::switch_change() {
    const agents::HarnessSettings now = host_->settings(request_.harness);
    const agents::HarnessSettings & then = snapshot_.settings;
    if (now == then) return std::nullopt;
    if (!now.enabled) return EndReason::changed("native.runner.turnedOff");
    if (now.room != then.room) return EndReason::changed("native.runner.settingsChanged");
    return EndReason::changed(std::nullopt);
}

// Every success clears the silence clock, so only an unbroken stretch of failures can end the
// runner as offline. A failure may end the runner before this returns, so no member lock may be
// held here.
CallResult RoomRunner::call(std::string_view tool, Json arguments) {
    if (!arguments.is_object()) arguments = Json::object();
    arguments["session_id"] = request_.session_id;
    auto result = host_->call(tool, arguments);
    if (const auto * error = std::get_if<mcp::DoorError>(&result)) {
        door_failed(*error);
    } else {
        std::lock_guard lock(state_m_);
        state_.silent_since.reset();
    }
    return result;
}

// Sorts a failure into three cases: a tool error ends the runner only when its status or code says
// the agent is no longer accepted, a denial ends it at once, and anything else counts as silence.
// A tool error neither starts nor clears the silence clock. Since this may call end(), no member
// lock may be held by the caller.
void RoomRunner::door_failed(const mcp::DoorError & error, Clock::time_point now) {
    using K = mcp::DoorError::Kind;
    if (error.kind == K::Tool) {
        static const char * const kRefusing[] = {"none", "left", "ended", "removed", "refused", "declined"};
        const bool refusing =
            (error.status && std::any_of(std::begin(kRefusing), std::end(kRefusing),
                                         [&](const char * s) { return *error.status == s; })) ||
            (error.code && *error.code == "auth");
        if (refusing) end(EndReason::refused(error.message));
        return;
    }
    if (error.kind == K::Denied) return end(EndReason::refused(error.message));
    bool silent_too_long = false;
    {
        std::lock_guard lock(state_m_);
        // The first failure only starts the clock, so the difference is zero and one failure alone
        // never ends the runner; a later one does when more than kSilence has passed with no
        // success between.
        if (!state_.silent_since) state_.silent_since = now;
        silent_too_long = now - *state_.silent_since > kSilence;
    }
    if (silent_too_long) end(EndReason::refused(text_now("native.runner.offline")));
}

// An empty result means either that the call failed or that the meeting is over and the runner has
// just been ended, so callers that go on must look at ended().
std::optional<Json> RoomRunner::room_state() {
    auto result = call("room_state", Json::object());
    auto * answer = std::get_if<Json>(&result);
    if (!answer) return std::nullopt;
    const Json * state = member(*answer, "state");
    const auto phase = state ? text_of(*state, "phase") : std::nullopt;
    if (phase && (*phase == "adjourned" || *phase == "ended")) {
        end(EndReason::of(Kind::MeetingClosed));
        return std::nullopt;
    }
    if (const auto title = state ? text_of(*state, "title") : std::nullopt;
        title && !platform::trim_white_space(*title).empty()) {
        std::lock_guard lock(state_m_);
        state_.title = *title;
    }
    return std::move(*answer);
}

std::optional<Json> RoomRunner::patient_room_state() {
    // A question taken from the queue, or an answer ready to go, waits for
    // the room to answer again: a closed meeting or any other end stops it,
    // and so does a room that stays silent as long as the runner waits for
    // a silent service.
    const auto first = Clock::now();
    // Asks at least once, then once per tick. An answer that came is returned even if the runner
    // ended meanwhile; run_one() looks again before starting the program, and whisper() before
    // sending.
    for (;;) {
        auto answer = room_state();
        if (answer || ended() || Clock::now() - first > kSilence) return answer;
        const auto tick = host_->tick();
        // With a tick shorter than 20 ms the slice is the tick itself, so a 5 ms tick is not
        // stretched to 20.
        const auto step = std::min<std::chrono::milliseconds>(kLook, tick);
        const auto until = Clock::now() + tick;
        while (!ended() && Clock::now() < until) std::this_thread::sleep_for(step);
    }
}

void RoomRunner::check_admission() {
    const auto answer = room_state();
    if (!answer || text_of(*answer, "status") != "admitted") return;
    std::lock_guard lock(state_m_);
    // The room was asked without the lock, so the runner may have ended since; without this test
    // it would go from Ended back to Admitted.
    if (state_.stage != Stage::Waiting) return;
    state_.stage = Stage::Admitted;
    // Reading starts at the cursor of the very answer that showed the admission, so no gap opens
    // between admission and the first events; without a cursor it starts from 0.
    state_.cursor = unsigned_of(*answer, "cursor").value_or(0);
}

void RoomRunner::poll() {
    // Keeps the runner alive for as long as the loop runs, even if the registry lets go of it.
    auto self = shared_from_this();
    for (;;) {
        const auto tick = host_->tick();
        const auto step = std::min<std::chrono::milliseconds>(kLook, tick);
        const auto until = Clock::now() + tick;
        while (!ended() && Clock::now() < until) std::this_thread::sleep_for(step);
        if (ended() || !cycle()) return;
    }
}

// False tells poll() to stop. A failed reading still gives true, so the next tick tries again.
bool RoomRunner::cycle() {
    Stage stage;
    std::uint64_t cycles;
    {
        std::lock_guard lock(state_m_);
        cycles = ++state_.cycles;
        stage = state_.stage;
    }
    if (stage == Stage::Ended || stage == Stage::Failed) return false;
    if (stage == Stage::Waiting) {
        check_admission();
    } else {
        std::string identity;
        std::uint64_t since;
        {
            std::lock_guard lock(state_m_);
            identity = state_.identity;
            since = state_.cursor;
        }
        bool refresh = cycles % kRefreshEvery == 0;
        bool read_all = true;
        // Questions of an earlier cycle whose reading or room check failed
        // come first; their ids are seen, so no page brings them again.
        std::vector<Prompt> kept;
        {
            std::lock_guard lock(state_m_);
            kept = std::exchange(state_.held, {});
        }
        // Events, page by page, while the runner lives.
        for (;;) {
            if (ended()) return false;
            const std::uint64_t asked = since;
            auto result = call("room_events", Json{{"since", since}});
            const auto * page = std::get_if<Json>(&result);
            if (!page) {
                read_all = false;
                break;
            }
            if (const Json * events = member(*page, "events"); events && events->is_array()) {
                for (const auto & e : *events) {
                    const auto type = text_of(e, "type").value_or("");
                    const Json * payload = member(e, "payload");
                    static const Json no_payload = Json::object();
                    const Json & p = payload ? *payload : no_payload;
                    if (type == "prompt.posted") {
                        const auto to = text_of(p, "to");
                        const auto id = text_of(p, "promptId");
                        const auto text = text_of(p, "text");
                        const Json * actor = member(e, "actor");
                        const auto asker = actor ? text_of(*actor, "id") : std::nullopt;
                        if (to != identity || !id || !text || !asker) continue;
                        {
                            std::lock_guard lock(state_m_);
                            // An id is marked when first read, before its asker is checked. After
                            // a failed page the cursor is not saved, so the next cycle reads the
                            // earlier pages again, and this keeps their questions from being taken
                            // twice.
                            if (!state_.seen.insert(*id).second) continue;
                        }
                        const Json * priv = member(p, "private");
                        // Only a real boolean true makes a question private; missing or of another
                        // type, it counts as public, which run_one() treats as allowing changes.
                        kept.push_back({*id, *asker, *text, priv && priv->is_boolean() && priv->get<bool>()});
                    } else if (type == "agent.ejected") {
                        if (text_of(p, "identity") == identity) {
                            end(EndReason::of(Kind::Ejected));
                            return false;
                        }
                    } else if (type.starts_with("session.")) {
                        refresh = true;
                    }
                }
            }
            // Example: asked from 10, the page gives cursor 20 and nextSince 20, so reading goes
            // on from 20. If nextSince were 10, reading would stop and 20 would be saved as the
            // cursor.
            since = unsigned_of(*page, "cursor").value_or(since);
            // A next page lies past the one just read; one that does not
            // would be read again and again.
            if (const auto next = unsigned_of(*page, "nextSince"); next && *next > asked) {
                since = *next;
                continue;
            }
            std::lock_guard lock(state_m_);
            // Saved only after the last page. If the page after 20 fails in a reading that began
            // at 10, the cursor stays 10 and the questions found so far wait in the held list.
            state_.cursor = since;
            break;
        }
        bool checked = false;
        if (read_all && (!kept.empty() || refresh)) {
            const auto answer = room_state();
            if (answer) {
                // From here each kept question is settled: dropped, queued, or refused because the
                // queue is full. Otherwise all of them are held for the next cycle.
                checked = true;
                const Json & participants = participants_of(*answer);
                for (auto & prompt : kept) {
                    const AskerStanding standing = asker_of(participants, identity, prompt.asker);
                    if (!standing.owner) {
                        std::fprintf(stderr, "runner: %s prompt dropped, the asker is not the owner\n",
                                     harness_id(request_.harness).c_str());
                        continue;
                    }
                    bool full = false;
                    {
                        std::lock_guard lock(state_m_);
                        full = state_.queue.size() >= kQueue;
                        if (!full) state_.queue.push_back(prompt);
                    }
                    // Sent after the state lock is released, because a failing whisper can end the
                    // runner, which takes that lock.
                    if (full) whisper(prompt.asker, text_now("native.runner.queueFull"));
                }
            }
        }
        if (!checked && !kept.empty()) {
            std::lock_guard lock(state_m_);
            state_.held = std::move(kept);
        }
    }
    if (auto reason = switch_change()) {
        end(*reason);
        return false;
    }
    // The question leaves the queue and the running mark is set under one lock, so at most one run
    // per runner is under way; dispatch() clears the mark, and a later cycle takes the next
    // question.
    std::optional<Prompt> next;
    {
        std::lock_guard lock(state_m_);
        if (!state_.running && state_.stage == Stage::Admitted && !state_.queue.empty()) {
            next = std::move(state_.queue.front());
            state_.queue.pop_front();
            state_.running = true;
        }
    }
    if (next) on_a_thread([self = shared_from_this(), prompt = std::move(*next)] { self->dispatch(prompt); });
    return true;
}

void RoomRunner::dispatch(const Prompt & prompt) {
    run_one(prompt);
    std::lock_guard lock(state_m_);
    state_.running = false;
}

// Builds the names the run must not use; an empty result means the runner has been ended instead.
// With other name x, mail chosen, and mail and calendar listed now, the result is x and calendar,
// so a service added after the join is denied too.
std::optional<std::vector<std::string>> RoomRunner::fresh_deny() {
    std::vector<std::string> deny = snapshot_.other_names;
    if (snapshot_.services.empty()) {
        deny.insert(deny.end(), snapshot_.deny.begin(), snapshot_.deny.end());
        return deny;
    }
    const Listing listing = host_->services(request_.harness);
    if (std::holds_alternative<std::string>(listing)) {
        end(EndReason::changed("native.runner.servicesSilent"));
        return std::nullopt;
    }
    const auto & list = std::get<agents::ServiceList>(listing);
    std::vector<std::string> chosen;
    for (const auto & s : snapshot_.services) chosen.push_back(s.name);
    // Compares whole services, not just names, so one that was altered under the same name also
    // leads to a new join.
    const bool all_there = std::all_of(snapshot_.services.begin(), snapshot_.services.end(), [&](const agents::Service & s) {
        return std::find(list.services.begin(), list.services.end(), s) != list.services.end();
    });
    if (harness::service_collision(request_.harness, chosen, list.all_names()) || !all_there) {
        end(EndReason::changed(std::nullopt));
        return std::nullopt;
    }
    for (const auto & name : list.all_names()) deny.push_back(name);
    std::erase_if(deny, [&](const std::string & name) { return contains(chosen, name); });
    return deny;
}

void RoomRunner::run_one(const Prompt & prompt) {
    const Harness h = request_.harness;
    const std::string name(harness::display_name(h));
    // 1-2.
    if (auto reason = switch_change()) return end(*reason);
    const auto deny = fresh_deny();
    if (!deny) return;
    // 3-4.
    const auto answer = patient_room_state();
    if (!answer) return;
    std::string identity;
    {
        std::lock_guard lock(state_m_);
        identity = state_.identity;
    }
    const AskerStanding standing = asker_of(participants_of(*answer), identity, prompt.asker);
    if (!standing.owner) {
        std::fprintf(stderr, "runner: %s prompt dropped, the owner left\n", harness_id(h).c_str());
        return;
    }
    // 5.
    const auto program = host_->program(h);
    if (!program) return deliver(identity, prompt.asker, name + " is not installed on this computer.");
    // 6-8.
    const bool may_change = standing.host || !prompt.is_private;
    std::string run_id;
    try {
        run_id = mcp::new_run_id();
    } catch (const std::exception &) {
        return deliver(identity, prompt.asker, i18n::fill(text_now("native.runner.couldNotStart"), {{"name", name}}));
    }
    mcp::RunScope scope;
    scope.service = request_.service;
    mcp::RoomRun room;
    room.session_id = request_.session_id;
    if (may_change) room.commands = request_.commands;
    room.asker = prompt.asker;
    room.agent = identity;
    if (standing.host) room.reply_to = prompt.id;
    room.is_private = prompt.is_private;
    scope.kind = std::move(room);
    scope.tools = mcp::room_run_tools(request_.commands, snapshot_.settings.vault, may_change);
    mcp::register_run(run_id, std::move(scope));
    // 9-10.
    auto control = harness::Control::create();
    {
        std::lock_guard lock(run_id_m_);
        run_id_ = run_id;
    }
    {
        std::lock_guard lock(control_m_);
        control_ = control;
    }
    // The id and the control are stored before this look, so an end from another thread either
    // finds them and stops the run or is seen here. Looking first would let an end slip in between
    // and leave the program running. The run is unregistered here because that end may have come
    // before the id was stored.
    if (ended()) {
        mcp::end_run(run_id);
        return;
    }
    // 11-14.
    const auto clear_run = [&] {
        mcp::end_run(run_id);
        {
            std::lock_guard lock(run_id_m_);
            run_id_.reset();
        }
        std::lock_guard lock(control_m_);
        control_.reset();
    };
    const auto url = host_->run_url(run_id);
    std::optional<desk::RunFolder> folder;
    if (url) folder.emplace(host_->workspace());
    if (!url || !folder->ok()) {
        // The run is unregistered before the message goes out, because deliver() may wait a long
        // time for a silent room.
        clear_run();
        return deliver(identity, prompt.asker, i18n::fill(text_now("native.runner.couldNotStart"), {{"name", name}}));
    }
    harness::Switches switches;
    for (const auto & s : snapshot_.services) switches.services.push_back(s.name);
    switches.known = *deny;
    if (harness::supports_folder(h)) switches.folder = snapshot_.folder;
    switches.web = snapshot_.settings.web;
    const harness::Launch launch = harness::launch(h, *url, switches, folder->path(), host_->env(h));

    RunWords words;
    words.harness = h;
    if (const Json * state = member(*answer, "state")) words.state = *state;
    words.asker = prompt.asker;
    words.host = standing.host;
    words.may_change = may_change;
    words.services = switches.services;
    words.vault = snapshot_.settings.vault;
    words.folder = switches.folder.has_value();
    words.web = switches.web;
    words.turns = thread_of(words.state, prompt.asker, identity, prompt.id);
    words.question = prompt.text;
    // Blocks until the program is done, the timeout passes or the control is closed; end() closes
    // it from another thread.
    const harness::RunOutcome outcome =
        harness::run_in(h, *program, launch, room_prompt(words), host_->timeout(), control, harness::RUNS);
    folder->remove();
    clear_run();

    // 15-16.
    const auto * ran = std::get_if<harness::Ran>(&outcome);
    const auto * not_run = std::get_if<harness::NotRun>(&outcome);
    const char * outcome_name = ran ? "answered"
                                : not_run->kind == harness::NotRunKind::TimedOut  ? "timed out"
                                : not_run->kind == harness::NotRunKind::Cancelled ? "stopped"
                                                                                 : "failed";
    const bool exited = ran ? ran->exited : not_run->exited;
    const int code = ran ? ran->exit_code : not_run->exit_code;
    std::string tools;
    for (const auto & t : ran ? ran->tools : not_run->tools) tools += (tools.empty() ? "" : ", ") + t;
    std::fprintf(stderr, "runner: run %s %s %s in %lld ms, exit %s, tools [%s]\n", run_id.c_str(), harness_id(h).c_str(),
                 outcome_name, static_cast<long long>((ran ? ran->elapsed : not_run->elapsed).count()),
                 exited ? ("Some(" + std::to_string(code) + ")").c_str() : "None", tools.c_str());
    if (not_run && !not_run->detail.empty()) {
        std::fprintf(stderr, "runner: run %s failed: %s\n", run_id.c_str(), not_run->detail.c_str());
        agents::log_failure("room " + harness_id(h), not_run->detail);
    }
    if (ran) return deliver(identity, prompt.asker, cut_answer(ran->answer));
    // A stopped run tells the asker nothing, unlike a timeout or an error.
    if (not_run->kind == harness::NotRunKind::Cancelled) return;
    if (not_run->kind == harness::NotRunKind::TimedOut)
        return deliver(identity, prompt.asker, name + " did not answer within three minutes.");
    deliver(identity, prompt.asker, name + " stopped with an error. Try again.");
}

// Checks the asker once more, because a run can last minutes and ownership may have changed
// meanwhile; the text is dropped then, and also when the room stays silent too long.
void RoomRunner::deliver(const std::string & identity, const std::string & asker, const std::string & text) {
    const auto answer = patient_room_state();
    if (!answer) return;
    if (!asker_of(participants_of(*answer), identity, asker).owner) {
        std::fprintf(stderr, "runner: %s answer dropped, the asker may no longer ask\n",
                     harness_id(request_.harness).c_str());
        return;
    }
    whisper(asker, text);
}

void RoomRunner::whisper(const std::string & asker, const std::string & text) {
    std::optional<mcp::DoorError> failed;
    {
        // The lock is held during the call, so no whisper goes out once end() has marked the
        // runner, and an end from another thread waits for the call to return. The failure is
        // handled only after the lock is released, since door_failed() may call end(), which takes
        // the same lock; call() would do that while it is still held.
        std::lock_guard lock(ended_m_);
        if (ended_) return;
        auto result = host_->call("command", Json{{"session_id", request_.session_id},
                                                  {"type", "whisper.post"},
                                                  {"payload", Json{{"to", asker}, {"text", text}}}});
        if (auto * e = std::get_if<mcp::DoorError>(&result)) failed = std::move(*e);
    }
    if (failed) door_failed(*failed);
}

}  // namespace runner
