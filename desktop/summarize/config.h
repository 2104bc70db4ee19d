// The summary settings of one summary (or one listing of choices), read
// afresh every time: llm.json, the API key from the keychain, and for values
// those leave unset the variables LLM_BASE_URL, LLM_MODEL, LLM_API_KEY and
// LLM_CLI.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace summarize {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct LlmConfig {
    // Per harness ("claude-code", then "codex") how the agent is started;
    // empty when read from the file alone.
    Pairs identities;
    // Per harness the model alias to pass; a harness without one is absent.
    Pairs agent_models;
    std::optional<std::string> base, model, key, cli, prompt;
    std::string mode = "auto";

    // The entry of a harness in `identities` or `agent_models`.
    static std::optional<std::string> of(const Pairs & pairs, std::string_view harness);
};

// The file's values only (and a key: the keychain's, else one an older file
// still holds); no environment, no identities. Never fails.
LlmConfig llm_file_config(const std::filesystem::path & path);
// llm_file_config of llm.json in the data folder.
LlmConfig llm_config_file_only();
// The effective settings: file, keychain, environment and identities.
LlmConfig llm_config();
// The settings with `identities` filled for both harnesses.
LlmConfig with_environment(LlmConfig config);

}  // namespace summarize
