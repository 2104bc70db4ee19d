#include "commands/table.h"

#include <array>

namespace commands {

namespace {

constexpr Shape I = Shape::Inline, S = Shape::Sync, A = Shape::Async;

// name, shape, owning module, blocking, fault record
constexpr std::array<CommandInfo, 80> kCommands = {{
    {"open_url", I, "shell", false, false},
    {"summarize", A, "summarize", true, true},
    {"twin_port", S, "twin", false, false},
    {"mcp_start", A, "mcp", false, false},
    {"mcp_status", I, "mcp", false, false},
    {"stt_models", A, "settings", false, false},
    {"vault_path", A, "vault", false, false},
    {"vault_page", A, "vault", false, false},
    {"vault_load", A, "vault", false, false},
    {"vault_save", A, "vault", false, false},
    {"plugin_list", A, "plugins", false, false},
    {"menubar_set", I, "tray", false, false},
    {"refine_start", A, "refine", false, false},
    {"vault_delete", A, "vault", false, false},
    {"session_hold", S, "close_guard", false, false},
    {"session_quit", S, "close_guard", false, false},
    {"update_check", S, "updates", false, false},
    {"menubar_hide", S, "tray", false, false},
    {"engine_status", I, "engine", false, false},
    {"capture_alive", S, "engine", false, false},
    {"plugin_cancel", A, "plugins", false, false},
    {"plugin_remove", A, "plugins", false, false},
    {"refine_status", A, "refine", false, false},
    {"refine_cancel", A, "refine", false, false},
    {"ui_locale_get", A, "settings", false, false},
    {"ui_locale_set", A, "settings", false, false},
    {"vault_set_dir", A, "vault", false, false},
    {"service_trust", A, "trust", false, false},
    {"update_status", S, "updates", false, false},
    {"plugin_install", A, "plugins", false, false},
    {"stt_pick_model", A, "settings", false, false},
    {"llm_config_get", A, "settings", false, false},
    {"llm_config_set", A, "settings", true, false},
    {"owner_name_get", A, "settings", false, false},
    {"owner_name_set", A, "settings", false, false},
    {"deployment_get", A, "deployment", false, false},
    {"update_restart", A, "updates", true, false},
    {"vault_revision", I, "vault", false, false},
    {"export_markdown", A, "shell", true, false},
    {"open_in_browser", A, "twin", false, false},
    {"launch_settings", S, "launch", false, false},
    {"machine_profile", A, "hardware", false, false},
    {"summary_choices", A, "summarize", true, false},
    {"transcribe_chunk", A, "engine", true, false},
    {"summarize_cancel", S, "summarize", false, false},
    {"agent_bridge_set", A, "mcp", true, false},
    {"vault_save_audio", A, "vault", true, false},
    {"vault_load_audio", A, "vault", false, false},
    {"local_agent_join", A, "runner", true, false},
    {"local_agent_desk", A, "desk", false, false},
    {"local_agent_runs", S, "runner", false, false},
    {"stop_system_audio", I, "zederazi", false, false},
    {"vault_load_refine", A, "vault", false, false},
    {"vault_save_refine", A, "vault", false, false},
    {"local_agent_leave", A, "runner", false, false},
    {"start_system_audio", A, "zederazi", false, false},
    {"local_agents_check", A, "agents", true, false},
    {"service_trust_list", S, "trust", false, false},
    {"vault_append_audio", A, "vault", true, false},
    {"services_config_get", A, "services", false, false},
    {"services_config_set", A, "services", false, false},
    {"speech_model_status", A, "models", false, false},
    {"speech_model_remove", A, "models", false, false},
    {"local_agents_status", A, "agents", true, false},
    {"service_trust_forget", I, "trust", false, false},
    {"speech_model_download", A, "models", false, false},
    {"local_agents_services", A, "agents", true, false},
    {"service_trust_approve", S, "trust", false, false},
    {"local_agents_settings_get", A, "agents", false, false},
    {"local_agents_settings_set", A, "agents", false, false},
    {"service_trust_ask_in_view", S, "tray", false, false},
    // The program's own: the keychain read through the page's bridge, and the
    // agent identity, whose seed stays here (the page asks for signatures).
    {"agent_bridge_get", A, "mcp", true, false, true},
    {"agent_identity", A, "services", true, false, true},
    {"agent_sign", A, "services", true, false, true},
    {"agent_seed_forget", A, "services", true, false, true},
    // The program's own: a model file named through the window's open
    // dialog, and a deletion taken back from the Trash.
    {"stt_choose_model", A, "settings", true, false, true},
    {"vault_undelete", A, "vault", false, false, true},
    // The program's own: whether a panel shows the status item, so that the
    // page offers to hide the window only where it can come back.
    {"menubar_shown", A, "tray", false, false, true},
    // The program's own: the addresses the user sets in place of the built-in
    // ones, kept here and not in the page's storage (which whatever served
    // the browser view's port before can write).
    {"local_addresses_get", A, "settings", false, false, true},
    {"local_addresses_set", A, "settings", false, false, true},
}};

}  // namespace

std::span<const CommandInfo> all_commands() { return kCommands; }

const CommandInfo * find_command(std::string_view name) {
    if (name.size() < 8 || name.size() > 25) return nullptr;
    for (const auto & c : kCommands)
        if (c.name.size() == name.size() && c.name == name) return &c;
    return nullptr;
}

}  // namespace commands
