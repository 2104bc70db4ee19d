// agents.json: what the owner lets each agent program do, and where its
// program and its own settings folder are. Every reader loads the file
// afresh; the settings command is its only writer.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "platform/result.h"

namespace agents {

using harness::Harness;

// What an agent that takes part in an online room may do.
struct RoomSwitches {
    bool transcript = true;  // hears the discussion
    bool notes = true;       // reads notes and whiteboards, suggests edits
    bool change = false;     // changes the room without asking
    bool operator==(const RoomSwitches &) const = default;
};

struct HarnessSettings {
    bool enabled = false;
    RoomSwitches room;
    std::vector<std::string> services;     // the harness's own MCP services a room agent may use
    bool web = false;                      // runs may search the web and read pages
    bool vault = false;                    // runs may read the owner's meeting notes
    std::optional<std::string> folder;     // a folder runs may read (Claude Code only)
    std::optional<std::string> command;    // the program's absolute path; none: looked up
    std::optional<std::string> config_dir; // the harness's own settings folder
    bool operator==(const HarnessSettings &) const = default;
};

struct AgentsSettings {
    HarnessSettings claude_code;
    HarnessSettings codex;
    HarnessSettings & of(Harness h) { return h == Harness::ClaudeCode ? claude_code : codex; }
    const HarnessSettings & of(Harness h) const { return h == Harness::ClaudeCode ? claude_code : codex; }
    bool operator==(const AgentsSettings &) const = default;
};

// <data folder>/agents.json
std::filesystem::path settings_file();

// The settings of the file, or the defaults when it is missing, unreadable
// or invalid; a path that is not absolute counts as not given. Never fails;
// keeps no copy.
AgentsSettings load();

// The record of a JSON value: an object (missing members take defaults,
// unknown ones are ignored) or an array of the values in field order.
// Throws commands::TypeMismatch with the JSON reader's message.
AgentsSettings from_json(const nlohmann::ordered_json & value);
// The record in the file's form (absent optional fields left out).
nlohmann::ordered_json to_json(const AgentsSettings & settings);
// The settings of a file's text; nothing when it is invalid (including a
// member given twice in one object).
std::optional<AgentsSettings> parse(std::string_view text);

// "command" and "configDir" as stored: trimmed, empty as none, a leading
// "~/" expanded with HOME.
std::optional<std::string> cleared(const std::optional<std::string> & value);
// A services list without blank entries and repeats, order and text kept.
std::vector<std::string> checked(const std::vector<std::string> & services);

// Cleans and checks the settings, writes the file and tells the listeners
// (probe and service caches, running room agents). Answers the settings as
// stored, or the message of the first check that failed, or the system's
// error text when the file could not be written.
platform::Result<AgentsSettings> save(AgentsSettings settings);

// Called after every successful save with the stored settings (any thread).
void on_saved(std::function<void(const AgentsSettings &)> listener);

}  // namespace agents
