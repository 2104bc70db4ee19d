// The command lines of Claude Code and Codex. A run reaches nothing but what
// it is allowed: the run-scoped agent endpoint, the user's own MCP services
// named in its switches, web search when allowed and one folder to read; the
// user's own MCP configuration is ignored when no service of it is allowed,
// the settings of the folder a run reads (its hooks and MCP servers) never
// apply, Codex runs in a read-only sandbox, and no session is saved.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/harness.h"

namespace harness {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// One prepared run; the program path is supplied when it is started.
struct Launch {
    std::vector<std::string> args;
    std::filesystem::path folder;  // working directory
    EnvPairs env;                  // added on top of the inherited environment
};

// What a run may use.
struct Switches {
    std::vector<std::string> services;   // the user's own MCP services this run may use
    std::vector<std::string> known;      // every MCP service the harness's settings list
    std::optional<std::string> folder;   // a folder the agent may read
    bool web = false;                    // web search and fetch
};

// The MCP server name of the run-scoped agent endpoint.
inline constexpr std::string_view kRunServer = "tavelle_ossler_run";
// The file a Codex run writes its final message to, in the workspace.
inline constexpr std::string_view kAnswerFile = "last-message.txt";

Launch launch(Harness h, const std::string & run_address, const Switches & switches,
              const std::filesystem::path & workspace, const EnvPairs & env);

// An agent summary run: no tools and no MCP servers at all.
Launch summary_launch(Harness h, const std::optional<std::string> & model, const std::filesystem::path & workspace,
                      const EnvPairs & env);

// The message that refuses a run whose service names cannot be told apart
// (from each other or from the run server), or nothing.
std::optional<std::string> service_collision(Harness h, const std::vector<std::string> & allowed,
                                             const std::vector<std::string> & known);

// A service name as a key inside Claude Code's tool names.
std::string claude_key(std::string_view name);
// A service name as a key of a Codex configuration override.
std::string codex_server_key(std::string_view name);
// The text as a TOML basic string.
std::string toml_string(std::string_view text);

}  // namespace harness
