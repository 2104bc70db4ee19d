/*
 * Runs one agent once and folds what happened into a single `CheckResult`. `check` first rules out
 * whatever would make a run pointless, with a verdict of its own for each case, then registers the
 * run, launches the agent and waits for it. A final text goes to `check_verdict`, an error to
 * `failure_verdict`, and a timeout or a cancel gets its text directly. Once `register_run` has
 * been called, every path has to reach `end_run`, and the run's trouble text is read just before
 * that.
 */
#include "desk/check.h"

#include <algorithm>
#include <chrono>

#include "agents/run_log.h"
#include "agents/services.h"
#include "agents/settings.h"
#include "agents/status.h"
#include "commands/json.h"
#include "desk/answer.h"
#include "desk/run_folder.h"
#include "harness/agent_run.h"
#include "harness/launch.h"
#include "i18n/i18n.h"
#include "mcp/bridge.h"
#include "mcp/running.h"
#include "mcp/runs.h"
#include "platform/text.h"

namespace desk {

const char * const kTestPrompt =
    "This is a test from Tavelle Ossler. First, list the names of the Tavelle tools that you can call. Then call "
    "find_format once with no query, and count the formats that it returns. Answer with JSON only, in this form: "
    "{\"tools\": [\"tool names\"], \"formats\": <the number, or null if the call failed>, \"summary\": \"<one short "
    "sentence>\"}";

namespace {

using namespace std::chrono_literals;
using commands::Json;
using harness::Harness;

constexpr auto kDeadline = 60s;
// A limit in bytes, not characters, for the agent's words that a verdict carries.
constexpr std::size_t kAnswerBytes = 300;

// Entries must be lower case: `failure_verdict` lowers the detail first and then looks for each of
// them as a substring.
constexpr const char * kSignInMarkers[] = {"/login", "log in",       "logged in", "login",   "sign in",
                                           "signed in", "unauthorized", "401",       "api key", "authentication"};

std::string sign_in_command(Harness h) { return h == Harness::ClaudeCode ? "claude auth login" : "codex login"; }

// A verdict: the catalogue text of `key` with {name} and the extra pairs.
agents::CheckResult verdict(Harness h, const char * key, std::optional<std::string> part, const i18n::Pairs & extra = {}) {
    // Both {name} and {command} are supplied for every key, so a catalogue text can use either
    // without a change at the call.
    const std::string name(harness::display_name(h));
    const std::string command = sign_in_command(h);
    i18n::Pairs pairs{{"name", name}, {"command", command}};
    pairs.insert(pairs.end(), extra.begin(), extra.end());
    agents::CheckResult r;
    // A verdict starts as a failure; the counted case in `check_verdict` is the one place that
    // turns it into a success.
    r.ok = false;
    r.message = i18n::fill(i18n::text(key), pairs);
    r.part = std::move(part);
    return r;
}

// The bytes are turned into valid UTF-8 before the trim, since an agent's output may hold broken
// sequences.
std::string trimmed(std::string_view text) { return std::string(platform::trim_white_space(platform::lossy_utf8(text))); }

// The whole number a JSON value holds, when it is one written without
// fraction or exponent and not negative.
std::optional<std::uint64_t> count_of(const Json & v) {
    // The parser stores 12 as unsigned, so it passes here; -1, 12.0, "12" and null all end as no
    // count. The signed branch serves values that were built in code rather than parsed.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// Agents spell the same tool differently: "mcp__tavelle_ossler_run__find_format" and
// "tavelle_ossler_run.find_format" both become "find_format". A name with another server's prefix
// comes back whole, so it matches nothing in the run's tool set.
std::string run_tool_name(std::string_view name) {
    std::string t = trimmed(name);
    const std::string claude = "mcp__" + std::string(harness::kRunServer) + "__";
    const std::string codex = std::string(harness::kRunServer) + ".";
    if (t.starts_with(claude)) return t.substr(claude.size());
    if (t.starts_with(codex)) return t.substr(codex.size());
    return t;
}

// Separates a missing sign-in from other errors by the wording alone: "Please run /login" gives
// the part "sign-in", "exit 1" gives "cli". The copy is lowered for the search, while the verdict
// keeps the detail in its original case.
agents::CheckResult failure_verdict(Harness h, const std::string & detail) {
    std::string lower = detail;
    for (char & c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool sign_in = std::any_of(std::begin(kSignInMarkers), std::end(kSignInMarkers),
                                     [&](const char * m) { return lower.find(m) != std::string::npos; });
    auto r = sign_in ? verdict(h, "native.check.signIn", "sign-in") : verdict(h, "native.check.error", "cli");
    r.detail = detail;
    return r;
}

// The order of the cases decides the verdict: trouble without a proven count, then no known tools,
// then a proven count, and whatever is left is put down to the account. Moving a case changes
// which part the user is told to look at.
agents::CheckResult check_verdict(Harness h, std::string_view final_text, const std::vector<std::string> & called,
                                  const std::optional<std::string> & trouble, const std::set<std::string> & run_tools) {
    Json doc;
    const auto open = final_text.find('{');
    const auto close = final_text.rfind('}');
    // Takes everything from the first opening brace to the last closing one, so words around the
    // object do no harm. With "} {" the last closing brace comes first and nothing is parsed.
    if (open != std::string_view::npos && close != std::string_view::npos && close > open)
        doc = Json::parse(final_text.substr(open, close - open + 1), nullptr, false);
    // A failed parse yields a discarded value instead of an exception; replacing it with an empty
    // object lets the lookups below simply find nothing.
    if (!doc.is_object()) doc = Json::object();

    std::vector<std::string> reported;
    if (const auto t = doc.find("tools"); t != doc.end() && t->is_array())
        for (const auto & item : *t)
            if (item.is_string())
                if (std::string n = run_tool_name(item.get_ref<const std::string &>()); run_tools.count(n))
                    reported.push_back(std::move(n));
    // `unique` drops only neighbours, so the sort must come first. An agent that lists a tool both
    // with and without its prefix then counts it once.
    std::sort(reported.begin(), reported.end());
    reported.erase(std::unique(reported.begin(), reported.end()), reported.end());

    std::optional<std::string> summary;
    if (const auto s = doc.find("summary"); s != doc.end() && s->is_string())
        if (std::string cut = harness::head_within(trimmed(s->get_ref<const std::string &>()), kAnswerBytes); !cut.empty())
            summary = std::move(cut);
    // This looks at the calls recorded for the run, not at what the agent says it did, so a number
    // in the answer without a matching call proves nothing.
    const bool called_find = std::any_of(called.begin(), called.end(),
                                         [](const std::string & c) { return run_tool_name(c) == "find_format"; });
    std::optional<std::uint64_t> formats;
    if (const auto f = doc.find("formats"); f != doc.end()) formats = count_of(*f);
    const auto summary_or_text = [&] { return summary ? *summary : harness::head_within(trimmed(final_text), kAnswerBytes); };

    // Tests whether a number is present, not its value: a reported 0 after a real call still
    // counts.
    const bool counted = called_find && formats;
    // Trouble is passed over when the call demonstrably worked, for example when a problem during
    // the run was followed by a counted result.
    if (trouble && !counted) {
        auto r = verdict(h, "native.check.service", "service", {{"trouble", *trouble}});
        r.tools = reported;
        r.answer = summary_or_text();
        return r;
    }
    if (reported.empty()) {
        auto r = verdict(h, "native.check.noTools", "door");
        r.answer = summary_or_text();
        return r;
    }
    if (counted) {
        const std::string tools = std::to_string(reported.size());
        const std::string found = std::to_string(*formats);
        auto r = verdict(h, "native.check.ok", std::nullopt, {{"tools", tools}, {"formats", found}});
        r.ok = true;
        r.tools = reported;
        r.answer = summary;
        return r;
    }
    // Tools were listed and no trouble was noted, yet `find_format` was not called or gave no
    // number, as with "formats": null.
    auto r = verdict(h, "native.check.noAccount", "account");
    r.tools = reported;
    r.answer = summary;
    return r;
}

agents::CheckResult check(Harness h) {
    const agents::Probe probe = agents::probe(h);
    if (!probe.program) return verdict(h, "native.check.notInstalled", "cli");
    if (mcp::bridge_state().accountToken.empty()) return verdict(h, "native.check.notPaired", "account");

    const agents::HarnessSettings settings = agents::load().of(h);
    std::optional<Listing> listing;
    // The listing is fetched only when the settings turn a service on; otherwise it stays empty
    // and the run gets no services.
    if (!settings.services.empty()) listing = agents::services(h, 0);
    auto switches = switches_for(h, settings, listing);
    if (!switches) {
        agents::CheckResult r;
        r.message = switches.error();
        r.part = "cli";
        return r;
    }

    std::string run_id;
    try {
        run_id = mcp::new_run_id();
    } catch (const std::exception &) {
        return verdict(h, "native.check.door", "door");
    }
    mcp::RunScope scope;
    scope.kind = mcp::DeskRun{};
    scope.tools = mcp::desk_run_tools(false);
    // Copied before the scope is moved into the registration, because the verdict needs the set
    // after the run.
    const std::set<std::string> run_tools = scope.tools;
    mcp::register_run(run_id, std::move(scope));

    const auto port = mcp::RUNNING.get();
    RunFolder folder(agents::workspace());
    // The run is already registered here, so it has to be ended before returning; the folder goes
    // with its destructor.
    if (!port || !folder.ok()) {
        mcp::end_run(run_id);
        return verdict(h, "native.check.door", "door");
    }
    const harness::Launch launch =
        harness::launch(h, mcp::run_door(*port, run_id), *switches, folder.path(), agents::env_for(h, settings));
    const harness::RunOutcome outcome =
        harness::run_in(h, *probe.program, launch, kTestPrompt, kDeadline, harness::Control::create(), harness::RUNS);
    folder.remove();
    // Read while the run is still registered, since the text is looked up by the run's id.
    const auto trouble = mcp::run_trouble(run_id);
    mcp::end_run(run_id);

    agents::CheckResult result;
    if (const auto * ran = std::get_if<harness::Ran>(&outcome)) {
        result = check_verdict(h, ran->answer, ran->tools, trouble, run_tools);
    } else {
        const auto & not_run = std::get<harness::NotRun>(outcome);
        if (not_run.kind == harness::NotRunKind::TimedOut) result = verdict(h, "native.check.timeout", "cli");
        else if (not_run.kind == harness::NotRunKind::Cancelled) result = verdict(h, "native.check.stopped", "cli");
        else result = failure_verdict(h, not_run.detail);
    }
    // Of the verdicts made here, only the one from `failure_verdict` carries a detail, so timeouts
    // and cancels are not logged.
    if (result.detail) agents::log_failure("test " + std::string(harness::id(h)), *result.detail);
    return result;
}

}  // namespace desk
