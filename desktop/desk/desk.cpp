/*
 * Turns one job from the meeting service into one agent run and one reply. The periodic thread and
 * each `take_at` thread both go through `tick_locked` to `tick_with`, which fetches a job, and on
 * to `run_job`, which runs it and posts the result. Cancelling works through the shared `Current`:
 * its counter catches a cancel that comes before the agent's control is in place, and the control
 * stops a run under way. That is why the counter is read before the fetch and compared when the
 * control is stored.
 */
#include "desk/desk.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agents/run_log.h"
#include "agents/services.h"
#include "agents/settings.h"
#include "agents/status.h"
#include "desk/answer.h"
#include "desk/run_folder.h"
#include "harness/agent_run.h"
#include "i18n/i18n.h"
#include "mcp/calls.h"
#include "mcp/running.h"
#include "mcp/runs.h"
#include "mcp/server.h"
#include "platform/text.h"

namespace desk {

namespace {

using namespace std::chrono_literals;
using harness::Harness;

constexpr auto kPass = 5s;
constexpr auto kDeadline = 180s;

// Allocated once and never freed: the detached threads may still use the mutex while the process
// exits, after static objects are destroyed. `CURRENT` is built the same way for the same reason.
std::mutex & ONE_RUN() {
    static auto * m = new std::mutex;
    return *m;
}

struct Current {
    std::mutex m;
    harness::ControlRef control;
    std::uint64_t cancels = 0;  // rises with every cancel, running job or not
};
Current & CURRENT() {
    static auto * c = new Current;
    return *c;
}

std::uint64_t cancels_so_far() {
    auto & c = CURRENT();
    std::lock_guard lock(c.m);
    return c.cancels;
}

// Makes the control the current one, unless a cancel came since `seen`
// (then the job it belongs to must not start).
bool set_current_unless_cancelled(harness::ControlRef control, std::uint64_t seen) {
    auto & c = CURRENT();
    std::lock_guard lock(c.m);
    // The comparison and the store share one lock. If the tick saw 3 and a cancel has since made
    // it 4, the control is refused; a cancel that comes later finds the control and can close it.
    if (c.cancels != seen) return false;
    c.control = std::move(control);
    return true;
}

// Counts the cancel and takes the control under one lock, so a starting job either sees the new
// count or has its control taken. The result is null when no job runs.
harness::ControlRef cancelled_current() {
    auto & c = CURRENT();
    std::lock_guard lock(c.m);
    ++c.cancels;
    return std::exchange(c.control, nullptr);
}

// The ordinary end of a job: clears the control without counting a cancel. After a cancel the slot
// is already null and this changes nothing.
harness::ControlRef take_current() {
    auto & c = CURRENT();
    std::lock_guard lock(c.m);
    return std::exchange(c.control, nullptr);
}

std::string ids_of(const std::vector<Harness> & ready) {
    std::string out;
    for (Harness h : ready) {
        if (!out.empty()) out += ',';
        out += harness::id(h);
    }
    return out;
}

// The next job, or nothing (no pairing, a failed call, no job).
std::optional<Json> next_job_with(const mcp::BridgeConfig & pairing, const std::vector<Harness> & ready) {
    if (pairing.accountToken.empty()) return std::nullopt;
    auto got = mcp::core_call(pairing, "/api/me/assistant/jobs/next?agents=" + ids_of(ready), std::nullopt);
    // A failed call, another status and a body of the wrong shape all count as no job; the next
    // pass simply asks again.
    if (!got || got->status != 200 || !got->body.is_object()) return std::nullopt;
    const auto it = got->body.find("job");
    if (it == got->body.end() || it->is_null()) return std::nullopt;
    return *it;
}

// The job's id when it can name the job's own address: a string that stays
// one path segment ("", "." and ".." would address the job list or above).
std::optional<std::string> job_id_of(const Json & job) {
    // A job that is not an object yields its own end iterator, so the next line treats it like one
    // without an id.
    const auto it = job.is_object() ? job.find("id") : job.end();
    if (it == job.end() || !it->is_string()) return std::nullopt;
    const auto & id = it->get_ref<const std::string &>();
    if (id.empty() || id == "." || id == "..") return std::nullopt;
    return id;
}

// Posts an answer or error object; the status the service answered.
std::optional<std::uint16_t> post_with(const mcp::BridgeConfig & pairing, const std::string & job_id, const Json & body) {
    // The id is encoded so that it remains one segment: "a/b" is sent as "a%2Fb". A failed
    // delivery is logged and not tried again.
    auto sent = mcp::core_call(pairing, "/api/me/assistant/jobs/" + path_segment(job_id), body);
    if (!sent) {
        std::fprintf(stderr, "desk: the answer to job %s was not delivered: %s\n", job_id.c_str(), sent.error().c_str());
        return std::nullopt;
    }
    return sent->status;
}

Json error_object(std::string text) { return Json{{"error", std::move(text)}}; }

std::string exit_text(bool exited, int code) { return exited ? "Some(" + std::to_string(code) + ")" : "None"; }

// Runs one job; posts its answer or error unless it was cancelled.
void run_job(const commands::AppHandle &, const mcp::BridgeConfig & pairing, const Json & job, std::uint64_t cancels) {
    // Without a usable id there is no address to post even an error to, so the job is dropped
    // silently.
    const auto id = job_id_of(job);
    if (!id) return;
    const std::string job_id = *id;
    // Drops the status and returns nothing, which lets the early exits below post and leave in one
    // statement.
    const auto post_error = [&](std::string text) { post_with(pairing, job_id, error_object(std::move(text))); };

    const auto harness_it = job.find("harness");
    // A missing harness, one that is not a text and an unknown id all end as the same
    // unknown-agent error.
    const auto h = harness_it != job.end() && harness_it->is_string()
                       ? harness::from_id(harness_it->get_ref<const std::string &>())
                       : std::nullopt;
    if (!h) return post_error(i18n::text("native.desk.unknownAgent"));
    const std::string name(harness::display_name(*h));

    // The service names the agent of a job; one the owner turned off here
    // never runs for it, as in a room.
    const agents::HarnessSettings settings = agents::load().of(*h);
    if (!settings.enabled) return post_error(name + " is off. Turn on Use in Tavelle under Settings > Agents on this computer.");

    const agents::Probe probe = agents::probe(*h);
    if (!probe.program) return post_error(name + " is not installed on this computer.");

    std::optional<Listing> listing;
    if (!settings.services.empty()) listing = agents::services(*h, 0);
    auto switches = switches_for(*h, settings, listing);
    if (!switches) return post_error(switches.error());

    std::string run_id;
    try {
        run_id = mcp::new_run_id();
    } catch (const std::exception &) {
        return post_error(i18n::message("native.runner.couldNotStart", {{"name", name}}));
    }
    mcp::RunScope scope;
    scope.service = mcp::service_url(pairing);
    scope.kind = mcp::DeskRun{};
    scope.tools = mcp::desk_run_tools(settings.vault);
    // Built before the scope is moved into the registration, from the same tool set the run gets,
    // so the prompt names what the run can really use.
    const std::string tools = tools_text(scope.tools, *switches);
    mcp::register_run(run_id, std::move(scope));
    auto control = harness::Control::create();
    // A cancel since the tick began (the pairing changed, the program
    // quits) ends the job before its agent starts; it gets no post.
    if (!set_current_unless_cancelled(control, cancels)) {
        mcp::end_run(run_id);
        return;
    }

    const auto port = mcp::RUNNING.get();
    RunFolder folder(agents::workspace());
    // Both steps taken so far are undone here: the registration is ended and the control cleared.
    // Otherwise `job_running` would go on reporting a job that never started.
    if (!port || !folder.ok()) {
        mcp::end_run(run_id);
        take_current();
        return post_error(i18n::message("native.runner.couldNotStart", {{"name", name}}));
    }
    const harness::Launch launch =
        harness::launch(*h, mcp::run_door(*port, run_id), *switches, folder.path(), agents::harness_env(*h));
    const harness::RunOutcome outcome = harness::run_in(*h, *probe.program, launch, desk_prompt(name, tools, job),
                                                        kDeadline, control, harness::RUNS);
    folder.remove();
    mcp::end_run(run_id);
    take_current();

    // Exactly one of the two pointers is expected to be set; the lines below read `not_run`
    // whenever `ran` is null.
    const auto * ran = std::get_if<harness::Ran>(&outcome);
    const auto * not_run = std::get_if<harness::NotRun>(&outcome);
    const auto elapsed = ran ? ran->elapsed : not_run->elapsed;
    const bool exited = ran ? ran->exited : not_run->exited;
    const int code = ran ? ran->exit_code : not_run->exit_code;
    const auto & used = ran ? ran->tools : not_run->tools;
    std::fprintf(stderr, "desk: run %s %s in %lld ms, exit %s, tools [%s]\n", run_id.c_str(),
                 std::string(harness::id(*h)).c_str(), static_cast<long long>(elapsed.count()),
                 exit_text(exited, code).c_str(), platform::joined(used, ", ").c_str());
    if (not_run && !not_run->detail.empty()) {
        std::fprintf(stderr, "desk: run %s failed: %s\n", run_id.c_str(), not_run->detail.c_str());
        agents::log_failure("desk " + std::string(harness::id(*h)), not_run->detail);
    }

    Json body;
    if (ran) {
        // A final text without a usable answer object becomes an error post, so the person who
        // asked still gets a reply.
        auto answer = desk_answer(ran->answer);
        body = answer ? std::move(*answer) : error_object(name + " did not answer in the form Tavelle needs. Ask again.");
    } else if (not_run->kind == harness::NotRunKind::Cancelled) {
        // A cancelled job ends without a post, like one that was cancelled before its agent
        // started.
        return;
    } else if (not_run->kind == harness::NotRunKind::TimedOut) {
        body = error_object(name + " did not answer within three minutes.");
    } else {
        body = error_object(name + " stopped with an error. Try again.");
    }
    // Status 400 means the service refused the body, so a plain error text goes to the same
    // address instead. The status of that second post is ignored, so this cannot loop.
    if (post_with(pairing, job_id, body) == 400)
        post_error(name + " gave an answer that Tavelle cannot use. Ask again.");
}

}  // namespace

void tick_with(const commands::AppHandle & app, const mcp::BridgeConfig & paired, const std::vector<Harness> & ready) {
    if (ready.empty() || paired.accountToken.empty()) return;
    // One service for the whole tick: the job, its run's forwarded calls and
    // the answer stay with the service that sent the job, even when the
    // deployment record is read again meanwhile.
    const std::uint64_t cancels = cancels_so_far();
    const mcp::BridgeConfig pairing = mcp::aimed(paired);
    // The door is opened before a job is asked for, but a failure is reported only once there is a
    // job to attach it to; an idle tick stays quiet.
    auto door = mcp::open_door(app);
    auto job = next_job_with(pairing, ready);
    if (!job) return;
    if (!door) {
        if (const auto id = job_id_of(*job)) post_with(pairing, *id, error_object(door.error()));
        return;
    }
    run_job(app, pairing, *job, cancels);
}

void tick_locked(const commands::AppHandle & app, const mcp::BridgeConfig & pairing, const std::vector<Harness> & ready) {
    std::lock_guard lock(ONE_RUN());
    tick_with(app, pairing, ready);
}

void start(const commands::AppHandle & app) {
    static std::once_flag once;
    std::call_once(once, [app] {
        std::thread([app] {
            for (;;) {
                // The pause comes first and is counted from the end of the previous tick: the
                // first request follows about 5 s after the start, and a run of two minutes delays
                // the next one by as much. The ready agents and the pairing are read anew in each
                // pass, so changes take effect without a restart.
                std::this_thread::sleep_for(kPass);
                const auto ready = agents::ready();
                tick_locked(app, mcp::bridge_state().config(), ready);
            }
        }).detach();
    });
}

platform::Status take_at(const commands::AppHandle & app, std::string_view service) {
    auto resolved = mcp::service_or_configured(service);
    if (!resolved) return platform::fail(resolved.error());
    mcp::note_meeting_service(*resolved);
    // The address and the app handle are copied into the thread, because this function returns
    // while the thread may still be waiting for a running tick to finish.
    std::thread([app, address = *resolved] {
        const auto ready = agents::ready();
        tick_locked(app, mcp::bridge_state().config().for_service(address), ready);
    }).detach();
    return {};
}

void cancel() {
    // The lock on `Current` is already released here, so closing the control cannot hold up a
    // thread that wants to read or clear it.
    if (auto c = cancelled_current()) c->close(true);
}

void cancel_now() {
    if (auto c = cancelled_current()) {
        c->close(false);
        harness::end_groups({c});
    }
}

// True from the moment the control is stored until the run ends or is cancelled. After a cancel it
// is false at once, even while the tick is still winding down.
bool job_running() {
    auto & c = CURRENT();
    std::lock_guard lock(c.m);
    return c.control != nullptr;
}

}  // namespace desk
