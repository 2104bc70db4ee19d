// Which engines a summary asks, who receives the text, and the revision
// that condenses every setting deciding where the text goes. A caller that
// shows the user where the text goes sends the revision back; a summary
// whose text would leave the machine under another revision is refused.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "summarize/config.h"

namespace summarize {

struct Engine {
    enum Kind { Apple, Agent, Cli, Endpoint, Extract };
    Kind kind = Extract;
    std::string value;  // Agent: harness id; Cli: the command

    static Engine apple() { return {Apple, {}}; }
    static Engine agent(std::string harness) { return {Agent, std::move(harness)}; }
    static Engine cli(std::string command) { return {Cli, std::move(command)}; }
    static Engine endpoint() { return {Endpoint, {}}; }
    static Engine extract() { return {Extract, {}}; }
    bool operator==(const Engine &) const = default;
};

// The engine as log lines name it: Apple, Endpoint, Extract,
// Agent(ClaudeCode), Agent(Codex), Cli("command").
std::string debug_form(const Engine & engine);
// "Claude Code" or "Codex".
std::string agent_name(const std::string & harness);

struct SummaryPlan {
    std::vector<Engine> engines;
    bool strict = false;  // the mode names one engine: no fallback

    std::vector<std::string> recipients(const LlmConfig & config) const;
    // 16 lowercase hex digits, valid within this run of the program.
    std::string revision(const LlmConfig & config) const;
};

SummaryPlan plan(const LlmConfig & config);
std::string plan_revision(const LlmConfig & config);
std::vector<std::string> sends_text_to(const LlmConfig & config);

// The recipients list in debug form: ["Claude Code", "x.example"].
std::string debug_list(const std::vector<std::string> & items);

struct Disclosure {
    std::string handling;
    std::optional<std::string> revision;  // only when the text leaves the machine
};

Disclosure disclosure_for(const LlmConfig & config);
// How the configured summarizer handles the text, in words. Automatic mode
// names the on-device model only where this copy can have one
// (`on_device_built`; the one-argument form asks the on-device worker).
std::string data_handling_for(const LlmConfig & config, bool on_device_built);
std::string data_handling_for(const LlmConfig & config);
std::string endpoint_handling(const std::optional<std::string> & base);

}  // namespace summarize
