#include "summarize/config.h"

#include <cstdlib>

#include "intelligence/intelligence.h"
#include "platform/keychain.h"
#include "platform/text.h"
#include "settings/llm.h"
#include "summarize/agent_link.h"

namespace summarize {

std::optional<std::string> LlmConfig::of(const Pairs & pairs, std::string_view harness) {
    for (const auto & [h, v] : pairs)
        if (h == harness) return v;
    return std::nullopt;
}

LlmConfig llm_file_config(const std::filesystem::path & path) {
    const settings::LlmFile f = settings::read_llm_file(path);
    LlmConfig c;
    c.base = f.base;
    c.model = f.model;
    c.cli = f.cli;
    c.prompt = f.prompt;
    c.mode = f.mode;
    c.agent_models = f.agent_models;
    if (auto stored = platform::keychain::get(settings::summary_key_item()); stored && *stored && !(*stored)->empty())
        c.key = **stored;
    else
        c.key = f.leftover_key;
    return c;
}

LlmConfig llm_config_file_only() { return llm_file_config(settings::llm_path()); }

namespace {

// A variable that is set and valid UTF-8 supplies its value, even when empty.
void from_environment(std::optional<std::string> & value, const char * name) {
    if (value) return;
    const char * v = std::getenv(name);
    if (v && platform::valid_utf8(v)) value = v;
}

}  // namespace

LlmConfig with_environment(LlmConfig config) {
    config.identities.clear();
    for (const char * h : {"claude-code", "codex"}) config.identities.emplace_back(h, agent_identity(h));
    return config;
}

LlmConfig llm_config() {
    LlmConfig c = llm_config_file_only();
    from_environment(c.base, "LLM_BASE_URL");
    from_environment(c.model, "LLM_MODEL");
    from_environment(c.key, "LLM_API_KEY");
    from_environment(c.cli, "LLM_CLI");
    // A copy without the on-device model (built without it, or without its
    // worker) has no such engine: a settings file that names it (written by a
    // copy that had it, or by hand) is taken as the automatic choice, so the
    // engine is neither named nor asked.
    if (settings::known_mode(c.mode) == "apple" && !intelligence::availability().in_this_copy()) c.mode = "auto";
    return with_environment(std::move(c));
}

}  // namespace summarize
