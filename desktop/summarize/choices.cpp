#include "summarize/choices.h"

#include <future>

#include "i18n/i18n.h"
#include "summarize/cli_program.h"
#include "summarize/endpoint.h"
#include "summarize/endpoint_base.h"
#include "summarize/plan.h"
#include "summarize/values.h"

namespace summarize {

namespace {

constexpr const char * kModes[] = {"auto", "apple", "claude-code", "codex", "endpoint", "extract", "cli"};

bool asks_endpoint(const SummaryPlan & p) {
    for (const auto & e : p.engines)
        if (e.kind == Engine::Endpoint) return true;
    return false;
}

std::string statement_of(const SummaryPlan & p, const LlmConfig & c, const intelligence::Availability & apple) {
    // A copy without the on-device model never has it: only what it can use is named.
    if (!p.strict) {
        if (apple.in_this_copy()) return i18n::text("native.summaries.statement.auto");
        // A server on another computer is never asked in automatic mode: the plain extract writes.
        if (!asks_endpoint(p))
            return i18n::message("native.summaries.statement.autoExtract",
                                 {{"label", safe_endpoint_label(c.base.value_or(std::string(kDefaultBase)))}});
        return i18n::text("native.summaries.statement.autoLocal");
    }
    if (p.engines.empty()) return i18n::text("native.summaries.statement.cliNone");
    const Engine & e = p.engines.front();
    switch (e.kind) {
        case Engine::Apple: return i18n::text("native.summaries.statement.apple");
        case Engine::Agent: return i18n::message("native.summaries.statement.agent", {{"name", agent_name(e.value)}});
        case Engine::Cli: return i18n::message("native.summaries.statement.cli", {{"name", cli_name(e.value)}});
        case Engine::Endpoint: {
            const std::string base = c.base.value_or(std::string(kDefaultBase));
            const std::string label = safe_endpoint_label(base);
            return i18n::message(endpoint_is_loopback(base) ? "native.summaries.statement.endpointLocal"
                                                            : "native.summaries.statement.endpointRemote",
                                 {{"label", label}});
        }
        case Engine::Extract: return i18n::text("native.summaries.statement.extract");
    }
    return {};
}

std::string reason_or_empty(const intelligence::Availability & a) {
    return a.reason ? intelligence::reason_text(*a.reason) : std::string();
}

}  // namespace

SummaryPicker choices_from(const intelligence::Availability & apple, const std::vector<AgentSeen> & agents,
                           const LlmConfig & config, const EndpointSilence & endpoint, const CliAbsence & cli_missing) {
    SummaryPicker picker;
    picker.chosen = known_mode(config.mode);
    for (const char * mode : kModes) {
        LlmConfig copy = config;
        copy.mode = mode;
        const SummaryPlan p = plan(copy);
        SummaryChoice ch;
        ch.id = mode;
        ch.state = "ready";
        const std::string id = mode;
        if (id == "auto") {
            // What writes the summary now: the on-device model; else a model server on
            // this computer or the plain extract, or only the plain extract when the
            // server is on another computer (which automatic mode never asks). A copy
            // without the on-device model gives no reason about it.
            if (apple.available) ch.note = i18n::text("native.summaries.autoApple");
            else if (asks_endpoint(p)) {
                ch.note = i18n::message("native.summaries.autoLocal",
                                        {{"reason", apple.in_this_copy() ? reason_or_empty(apple) : std::string()}});
                while (!ch.note.empty() && ch.note.back() == ' ') ch.note.pop_back();
            } else ch.note = i18n::text("native.summaries.autoExtract");
        } else if (id == "apple") {
            // A copy built without the on-device model (every Linux build) has
            // no such engine to offer, not even as unavailable; nor has a copy
            // whose worker for it is missing, which cannot tell which it is.
            if (!apple.in_this_copy()) continue;
            if (!apple.available) {
                ch.state = "unavailable";
                ch.note = reason_or_empty(apple);
            }
        } else if (id == "endpoint" && endpoint) {
            ch.state = endpoint->refused ? "refused" : "notAnswering";
            ch.note = endpoint->message;
        } else if (id == "cli" && !config.cli) {
            ch.state = "notSet";
            ch.note = i18n::text("native.summaries.cliNotSet");
        } else if (id == "cli" && cli_missing) {
            ch.state = "notInstalled";
            ch.note = i18n::message("native.summarize.cliNotFound", {{"name", *cli_missing}});
        } else {
            for (const auto & a : agents) {
                if (a.id != id) continue;
                if (!a.installed) {
                    ch.state = "notInstalled";
                    ch.note = i18n::message("native.summarize.agentNotInstalled", {{"name", a.name}});
                } else {
                    ch.version = a.version;
                    if (!a.signed_in) {
                        ch.state = "notSignedIn";
                        ch.note = i18n::message("native.summarize.agentNotSignedIn", {{"name", a.name}});
                    }
                }
                break;
            }
        }
        ch.statement = statement_of(p, copy, apple);
        ch.sends_to = p.recipients(copy);
        if (id == "claude-code") ch.model_aliases = std::vector<std::string>{"fable", "opus", "sonnet", "haiku"};
        if (id == "codex") ch.model_aliases = std::vector<std::string>{};
        picker.choices.push_back(std::move(ch));
    }
    return picker;
}

SummaryPicker choices() {
    const LlmConfig config = llm_config();
    // The probes start child processes or wait on a server: run them side by side.
    std::future<intelligence::Availability> apple;
    std::future<EndpointSilence> endpoint;
    std::future<CliAbsence> cli;
    try {
        apple = std::async(std::launch::async, [] { return intelligence::availability(); });
        if (config.cli) cli = std::async(std::launch::async, [command = *config.cli] { return missing_program(command); });
        // Its message is written on that thread, in the language of this request.
        endpoint = std::async(std::launch::async, [config, locale = i18n::active()] {
            const i18n::ScopedLocale in(locale);
            return endpoint_probe(config);
        });
    } catch (...) {
        // A thread that cannot start leaves its future empty: the endpoint
        // probe then runs here below, the others count as not answered.
    }
    const std::vector<AgentSeen> agents = agent_statuses();
    intelligence::Availability found{false, std::nullopt, std::string("noAnswer")};
    try {
        if (apple.valid()) found = apple.get();
    } catch (...) {
        // A probe that failed gave no answer, which `found` already says.
    }
    // Without a thread of its own the probe runs here: "ready" is said only after an answer.
    const EndpointSilence silence = endpoint.valid() ? endpoint.get() : endpoint_probe(config);
    CliAbsence cli_missing;
    try {
        if (cli.valid()) cli_missing = cli.get();
    } catch (...) {
        // A look-up that failed names no missing program, as missing_program
        // does when the shell cannot run: the program's own run says more.
    }
    return choices_from(found, agents, config, silence, cli_missing);
}

commands::Json to_json(const SummaryPicker & picker) {
    commands::Json list = commands::Json::array();
    for (const auto & c : picker.choices) {
        commands::Json j = commands::Json::object();
        j["id"] = c.id;
        j["state"] = c.state;
        if (c.version) j["version"] = *c.version;
        j["note"] = c.note;
        j["statement"] = c.statement;
        j["sendsTo"] = c.sends_to;
        if (c.model_aliases) j["modelAliases"] = *c.model_aliases;
        list.push_back(std::move(j));
    }
    return commands::Json{{"chosen", picker.chosen}, {"choices", std::move(list)}};
}

}  // namespace summarize
