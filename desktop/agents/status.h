// Finding and probing the agent programs: where each is, its version and
// whether the user signed in to it, cached for 30 seconds; the status list
// the interface shows; and what every agent run shares (its environment, the
// text that identifies its configuration, the agent workspace).
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agents/settings.h"
#include "harness/launch.h"

namespace agents {

struct Probe {
    std::optional<std::string> program;  // none: not installed
    std::optional<std::string> version;
    bool signed_in = false;
    std::chrono::steady_clock::time_point at;
};

struct AgentStatus {
    Harness harness = Harness::ClaudeCode;
    bool installed = false;
    bool signed_in = false;
    std::optional<std::string> version;
    bool enabled = false;
    bool ready = false;  // installed, signed in and enabled
};

nlohmann::ordered_json to_json(const AgentStatus & status);

// The lines of a program's output, split at "\n", a "\r" before it dropped;
// the text after the last "\n" is a line too, empty or not.
std::vector<std::string> lines_of(const std::string & text);

// The cached probe of the harness when it is under 30 s old, else a fresh
// one. Never fails.
Probe probe(Harness h);
// Empties the probe cache (after the agent settings were saved).
void forget_probes();

// Both harnesses, Claude Code first, probed in parallel.
std::vector<AgentStatus> status();
// The harnesses whose status is ready, in harness order.
std::vector<Harness> ready();

// PATH (the summary engines' search path) and, when set, the harness's
// settings-folder variable.
harness::EnvPairs env_for(Harness h, const HarnessSettings & settings);
// env_for with the settings read afresh.
harness::EnvPairs harness_env(Harness h);
// "command=<command>" and each "NAME=value" of env_for, joined by U+001E.
std::string identity(Harness h);
std::string identity(Harness h, const HarnessSettings & settings);
// <data folder>/agent-workspace, created on every call (failures ignored).
std::filesystem::path workspace();

// The login shell used to look programs up: /bin/zsh when present, else the
// user's shell.
std::string login_shell();

// The program named by a lookup's output: the last line that begins with
// "/", when it names an existing file.
std::optional<std::string> program_from_lookup(const std::string & output);
// The first word of a --version output that, without leading "v" and
// outer characters other than ASCII letters, digits and ".", begins with a
// digit and holds a ".".
std::optional<std::string> version_from(const std::string & output);
// Whether Claude Code's sign-in check printed {"loggedIn": true}.
bool claude_logged_in(const std::string & output);

}  // namespace agents
