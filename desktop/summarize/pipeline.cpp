/*
 * Runs one summary from claim to outcome. A request claims an entry in the registry, whose control
 * lets another thread cancel the run, and the guard removes the entry when the call ends. The
 * pipeline then works out the plan, refuses when outside recipients are involved and the caller's
 * revision does not match, builds the prompt and asks the engines in order. A strict plan returns
 * its one engine's answer, fault or not; an automatic one moves on after a fault. One mutex guards
 * the registry's state.
 */
#include "summarize/pipeline.h"

#include <algorithm>
#include <cstdio>

#include "i18n/i18n.h"
#include "intelligence/intelligence.h"
#include "summarize/agent_engine.h"
#include "summarize/apple_engine.h"
#include "summarize/cli_engine.h"
#include "summarize/endpoint.h"
#include "summarize/extract.h"
#include "summarize/prompt.h"

namespace summarize {

namespace {

constexpr std::size_t kRememberedCancels = 64;

Outcome run_engine(const Engine & engine, const LlmConfig & config, const Request & rq, const std::string & prompt,
                   const Call & call) {
    // A job cancelled before its claim arrives here with its control already closed, so no engine
    // is started for it.
    if (call.control->closed()) return Outcome::of(cancelled_fault());
    Outcome out = [&] {
        switch (engine.kind) {
            case Engine::Endpoint: return via_openai(config, prompt, call);
            case Engine::Apple: return via_apple(rq.title, rq.prompt, rq.lines, config.prompt, call);
            case Engine::Cli: return via_cli(engine.value, prompt, call);
            case Engine::Agent: return via_agent(engine.value, config, prompt, call);
            case Engine::Extract: break;
        }
        return Outcome::of(heuristic(rq.lines));
    }();
    // A summary cancelled while its engine ran is cancelled, whatever the engine answered.
    if (call.control->closed()) return Outcome::of(cancelled_fault());
    // What a model wrote is kept only within the size limits; the extract
    // copies the caller's own lines.
    if (out.ok() && engine.kind != Engine::Extract)
        if (auto fault = oversized(*out.out)) return Outcome::of(std::move(*fault));
    return out;
}

// The deadline is set once per summary, so all engines of a fallback chain share the same limit.
Call new_call(harness::ControlRef control) { return Call{std::move(control), &harness::RUNS, Clock::now() + kSummaryLimit}; }

}  // namespace

// Removes by id, not by job: two running summaries may carry the same job, and some have none.
Summaries::Running::~Running() {
    std::lock_guard lock(registry_.m_);
    auto & r = registry_.jobs_.running;
    std::erase_if(r, [&](const Entry & e) { return e.id == id_; });
}

// Each remembered cancel is used up by one claim: after an early cancel of "a", the next claim of
// "a" starts closed and the one after it starts open, unless the registry was shut down.
Summaries::Running Summaries::claim(const std::optional<std::string> & job) {
    auto control = harness::Control::create();
    bool close_it = false;
    std::uint64_t id;
    {
        std::lock_guard lock(m_);
        auto & early = jobs_.cancelled_early;
        if (job) {
            for (auto it = early.begin(); it != early.end(); ++it) {
                if (*it == *job) {
                    early.erase(it);
                    close_it = true;
                    break;
                }
            }
        }
        if (!close_it && jobs_.closed) close_it = true;
        // The control is still fresh (no group, no closers): closing it here
        // only marks it, so the first engine step answers "cancelled".
        if (close_it) control->close(false);
        id = ++jobs_.next_id;
        jobs_.running.push_back({id, job, control});
    }
    // The guard is constructed directly in the caller's variable; a temporary copy would remove
    // the entry as it was destroyed.
    return Running(*this, std::move(control), id);
}

void Summaries::cancel(const std::string & job) {
    std::vector<harness::ControlRef> hit;
    {
        std::lock_guard lock(m_);
        for (const auto & e : jobs_.running)
            if (e.job && *e.job == job) hit.push_back(e.control);
        if (hit.empty()) {
            if (jobs_.cancelled_early.size() >= kRememberedCancels) jobs_.cancelled_early.pop_front();
            jobs_.cancelled_early.push_back(job);
        }
    }
    // Closing happens after the lock is released, so claims and ending guards need not wait for
    // it.
    for (const auto & c : hit) c->close(true);
}

void Summaries::shutdown() {
    std::vector<harness::ControlRef> all;
    {
        std::lock_guard lock(m_);
        // Set under the same lock as the copy below: a claim is either in that list or sees the
        // flag, with no gap between.
        jobs_.closed = true;
        for (const auto & e : jobs_.running) all.push_back(e.control);
    }
    for (const auto & c : all) c->close(true);
}

Summaries::Jobs Summaries::snapshot() const {
    std::lock_guard lock(m_);
    return jobs_;
}

Summaries & SUMMARIES() {
    static Summaries registry;
    return registry;
}

Outcome summarize_with(const LlmConfig & config, const Request & rq, const Call & call) {
    if (rq.lines.empty()) return Outcome::of(SummaryOut{"", {}, "none"});
    const SummaryPlan p = plan(config);
    const auto recipients = p.recipients(config);
    // A missing revision counts as a mismatch once there is an outside recipient. With no
    // recipients, whatever the caller sent is not compared.
    if (!recipients.empty() && (!rq.plan || *rq.plan != p.revision(config))) {
        std::fprintf(stderr, "summarize: refused, the text would go to %s under a plan the caller was not shown\n",
                     debug_list(recipients).c_str());
        return Outcome::of(SummaryFault{"planChanged", i18n::text("native.summarize.planChanged")});
    }
    const std::string prompt = build_prompt(rq.title, rq.prompt, rq.lines, config.prompt);
    if (p.strict) {
        // The cli mode without a command yields a strict plan with no engines, and front() on that
        // would be undefined.
        if (p.engines.empty()) return Outcome::of(failed(i18n::text("native.summarize.cliMissing")));
        return run_engine(p.engines.front(), config, rq, prompt, call);
    }
    // A copy built without the on-device model (or without its worker) never
    // asks it, and never names it in the log.
    const bool on_device = intelligence::availability().in_this_copy();
    for (const auto & engine : p.engines) {
        if (engine.kind == Engine::Apple && !on_device) continue;
        // The extract is exempt from the limit: if the first engine uses up the time, the endpoint
        // is skipped and the extract still answers.
        if (engine.kind != Engine::Extract && Clock::now() >= call.deadline) {
            std::fprintf(stderr, "summarize: the time limit is over; %s is not asked\n", debug_form(engine).c_str());
            continue;
        }
        Outcome out = run_engine(engine, config, rq, prompt, call);
        // Cancellation ends the chain here; it is not logged as a failure and no fallback follows.
        if (out.ok() || out.fault->code == "cancelled") return out;
        std::fprintf(stderr, "summarize: %s failed; using fallback: %s\n", debug_form(engine).c_str(),
                     out.fault->for_log().c_str());
    }
    return Outcome::of(heuristic(rq.lines));
}

Outcome summarize(const Request & rq) {
    const Summaries::Running running = SUMMARIES().claim(rq.job);
    const LlmConfig config = llm_config();
    return summarize_with(config, rq, new_call(running.control()));
}

Outcome summarize_under(const LlmConfig & config, const Request & rq, Clock::time_point not_after) {
    const Summaries::Running running = SUMMARIES().claim(std::nullopt);
    Call call = new_call(running.control());
    // The caller can shorten the limit but not extend it; the default, the largest time point,
    // leaves it unchanged.
    call.deadline = std::min(call.deadline, not_after);
    return summarize_with(config, rq, call);
}

void cancel(const std::string & job) { SUMMARIES().cancel(job); }

void shutdown() { SUMMARIES().shutdown(); }

}  // namespace summarize
