// The two agent programs the desktop program can drive. Data names a harness
// by its id ("claude-code", "codex"); messages use its display name.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace harness {

enum class Harness { ClaudeCode, Codex };

inline constexpr std::array<Harness, 2> kHarnesses = {Harness::ClaudeCode, Harness::Codex};

constexpr std::string_view id(Harness h) { return h == Harness::ClaudeCode ? "claude-code" : "codex"; }
constexpr std::string_view display_name(Harness h) { return h == Harness::ClaudeCode ? "Claude Code" : "Codex"; }
constexpr std::string_view program_name(Harness h) { return h == Harness::ClaudeCode ? "claude" : "codex"; }
// The variable that names the harness's own settings folder.
constexpr std::string_view config_variable(Harness h) {
    return h == Harness::ClaudeCode ? "CLAUDE_CONFIG_DIR" : "CODEX_HOME";
}
// Whether agent runs of the harness may be given a folder to read.
constexpr bool supports_folder(Harness h) { return h == Harness::ClaudeCode; }

// The harness of an id, matched exactly; nothing for any other text.
constexpr std::optional<Harness> from_id(std::string_view text) {
    for (Harness h : kHarnesses)
        if (id(h) == text) return h;
    return std::nullopt;
}

}  // namespace harness
